// Packet buffers: a header and its payload, chained into packets.
//
// tot_len of a buffer counts its own bytes and those of every buffer after
// it; a buffer is freed when its reference count reaches 0.
#ifndef VPN_TCPIP_CORE_PBUF_H_
#define VPN_TCPIP_CORE_PBUF_H_

#include <cstdint>

#include "vpn/tcpip/core/err.h"

namespace net {
namespace tcpip {

enum pbuf_layer { PBUF_TRANSPORT, PBUF_IP, PBUF_LINK, PBUF_RAW };

enum pbuf_type : uint8_t { PBUF_RAM = 0, PBUF_ROM = 1, PBUF_REF = 2, PBUF_POOL = 3 };

// The segment had PSH.
constexpr uint8_t PBUF_FLAG_PUSH = 0x01;
// Freed by its own function (pbuf_custom).
constexpr uint8_t PBUF_FLAG_IS_CUSTOM = 0x02;
// A TCP FIN follows the data.
constexpr uint8_t PBUF_FLAG_TCP_FIN = 0x20;

struct pbuf {
  pbuf* next;
  void* payload;
  uint16_t tot_len;
  uint16_t len;
  uint8_t type;
  uint8_t flags;
  uint16_t ref;
};

struct pbuf_custom {
  pbuf p;
  void (*custom_free_function)(struct pbuf* p);
};

// Headroom reserved in front of the payload for |layer|.
uint16_t pbuf_headroom(pbuf_layer layer);

// Null when memory is short. RAM: one allocation; ROM and REF: payload null,
// to be pointed at caller memory; POOL: a chain of kPoolBufferSize units.
pbuf* pbuf_alloc(pbuf_layer layer, uint16_t length, pbuf_type type);
// A custom buffer over caller memory of |payload_mem_len| bytes, |length| of
// them used after the layer's headroom.
pbuf* pbuf_alloced_custom(pbuf_layer layer, uint16_t length, pbuf_type type, pbuf_custom* p,
                          void* payload_mem, uint16_t payload_mem_len);
// Shrinks a chain to |new_len| bytes, freeing buffers past the end.
void pbuf_realloc(pbuf* p, uint16_t new_len);
// Moves the payload by |header_size_increment| bytes (positive: towards the
// headroom). Non-zero, changing nothing, when the move leaves the buffer.
uint8_t pbuf_header(pbuf* p, int16_t header_size_increment);
void pbuf_ref(pbuf* p);
// Returns how many buffers were freed.
uint8_t pbuf_free(pbuf* p);
// Buffers in the chain.
uint16_t pbuf_clen(const pbuf* p);
// Appends |t| to |h|; |h| takes over the caller's reference to |t|.
void pbuf_cat(pbuf* h, pbuf* t);
// Appends |t| to |h| and adds a reference to |t|.
void pbuf_chain(pbuf* h, pbuf* t);
// Unlinks the rest of the chain after |p|; returns it (or null).
pbuf* pbuf_dechain(pbuf* p);
// Copies the bytes of |from| into |to| (to->tot_len >= from->tot_len).
err_t pbuf_copy(pbuf* to, const pbuf* from);
uint16_t pbuf_copy_partial(const pbuf* p, void* dataptr, uint16_t len, uint16_t offset);
// Copies |len| bytes into the chain from its start.
err_t pbuf_take(pbuf* buf, const void* dataptr, uint16_t len);
// One RAM buffer with the chain's bytes (|p| freed), or |p| itself when it is
// a single buffer or memory is short.
pbuf* pbuf_coalesce(pbuf* p, pbuf_layer layer);
// The byte at |offset|, 0 past the end.
uint8_t pbuf_get_at(const pbuf* p, uint16_t offset);
// 0 when equal; otherwise 1 + the offset of the first difference (0xFFFF past
// the end).
uint16_t pbuf_memcmp(const pbuf* p, uint16_t offset, const void* s2, uint16_t n);
// The offset of |mem| at or after |start_offset|, 0xFFFF when absent.
uint16_t pbuf_memfind(const pbuf* p, const void* mem, uint16_t mem_len, uint16_t start_offset);
uint16_t pbuf_strstr(const pbuf* p, const char* substr);
// The out-of-order memory relief: frees the out-of-order segments of the
// first TCP connection that has any.
void pbuf_free_ooseq();

}  // namespace tcpip
}  // namespace net

#endif  // VPN_TCPIP_CORE_PBUF_H_
