/*
 * Allocates, resizes, links and searches chains of reference-counted packet buffers. Each buffer
 * built here starts with one reference, and pbuf_free walks a chain until it meets a buffer
 * someone else still holds. Functions that change lengths or links adjust tot_len in the buffers
 * ahead of the change, since the copy and search functions check their bounds against it. When a
 * pool chain can't be completed, a flag in the shared StackState asks for the relief done by
 * pbuf_free_ooseq.
 */
#include "vpn/tcpip/core/pbuf.h"

#include <cstring>

#include "vpn/tcpip/core/stack_assert.h"
#include "vpn/tcpip/core/stack_config.h"
#include "vpn/tcpip/core/stack_state.h"
#include "vpn/tcpip/core/tcp.h"

namespace net {
namespace tcpip {

namespace {

uint8_t* after_header(pbuf* p) { return reinterpret_cast<uint8_t*>(p) + sizeof(pbuf); }

pbuf* new_header(size_t data_room) {
  auto* p = static_cast<pbuf*>(mem_malloc(sizeof(pbuf) + data_room));
  if (p) std::memset(p, 0, sizeof(pbuf));
  return p;
}

}  // namespace

// The room is cumulative: a transport payload leaves space for the TCP, IP and link headers, so
// lower layers can prepend theirs without copying.
uint16_t pbuf_headroom(pbuf_layer layer) {
  switch (layer) {
    case PBUF_TRANSPORT:
      return kLinkHeaderLength + kIpHeaderLength + kTcpHeaderLength;
    case PBUF_IP:
      return kLinkHeaderLength + kIpHeaderLength;
    case PBUF_LINK:
      return kLinkHeaderLength;
    case PBUF_RAW:
      return 0;
  }
  return 0;
}

pbuf* pbuf_alloc(pbuf_layer layer, uint16_t length, pbuf_type type) {
  const uint16_t offset = pbuf_headroom(layer);
  pbuf* p = nullptr;
  switch (type) {
    case PBUF_RAM: {
      p = new_header(static_cast<size_t>(offset) + length);
      if (!p) return nullptr;
      p->payload = after_header(p) + offset;
      p->len = p->tot_len = length;
      break;
    }
    case PBUF_ROM:
    case PBUF_REF: {
      p = new_header(0);
      if (!p) return nullptr;
      // No data memory comes with these types, yet the length is already recorded; the caller must
      // set payload before the bytes are read.
      p->payload = nullptr;
      p->len = p->tot_len = length;
      break;
    }
    case PBUF_POOL: {
      p = new_header(kPoolBufferSize);
      if (!p) return nullptr;
      p->type = PBUF_POOL;
      // Set at once rather than at the common end, because the failure path below hands the
      // partial chain to pbuf_free, which asserts ref > 0.
      p->ref = 1;
      p->payload = after_header(p) + offset;
      p->tot_len = length;
      // Only the first unit gives up space for headroom. With no headroom and units of 500 bytes,
      // 1200 bytes become buffers with len 500, 500, 200 and tot_len 1200, 700, 200.
      p->len = static_cast<uint16_t>(length < kPoolBufferSize - offset ? length
                                                                        : kPoolBufferSize - offset);
      pbuf* last = p;
      uint32_t rem = length - p->len;
      while (rem > 0) {
        pbuf* q = new_header(kPoolBufferSize);
        if (!q) {
          // The relief of the timer tick frees out-of-order data.
          stack_state().pbuf_free_ooseq_pending = true;
          pbuf_free(p);
          return nullptr;
        }
        q->type = PBUF_POOL;
        q->ref = 1;
        q->payload = after_header(q);
        q->tot_len = static_cast<uint16_t>(rem);
        q->len = static_cast<uint16_t>(rem < kPoolBufferSize ? rem : kPoolBufferSize);
        last->next = q;
        last = q;
        rem -= q->len;
      }
      return p;
    }
  }
  if (!p) return nullptr;
  p->type = type;
  p->ref = 1;
  return p;
}

pbuf* pbuf_alloced_custom(pbuf_layer layer, uint16_t length, pbuf_type type, pbuf_custom* p,
                          void* payload_mem, uint16_t payload_mem_len) {
  const uint16_t offset = pbuf_headroom(layer);
  // Headroom and data must both fit in the caller's memory. custom_free_function is not set here;
  // the caller must set it before the last reference is dropped.
  if (static_cast<uint32_t>(offset) + length > payload_mem_len) return nullptr;
  p->p.next = nullptr;
  p->p.payload = payload_mem ? static_cast<uint8_t*>(payload_mem) + offset : nullptr;
  p->p.flags = PBUF_FLAG_IS_CUSTOM;
  p->p.len = p->p.tot_len = length;
  p->p.type = type;
  p->p.ref = 1;
  return &p->p;
}

// Cuts the chain in place; a larger or equal new_len does nothing. Shrinking buffers of 500, 500
// and 200 bytes to 600 lowers the first tot_len by 600 to 600, leaves 100 bytes in the second and
// frees the third. With new_len 0 the first buffer stays, empty.
void pbuf_realloc(pbuf* p, uint16_t new_len) {
  if (new_len >= p->tot_len) return;
  const uint16_t shrink = static_cast<uint16_t>(p->tot_len - new_len);
  uint16_t rem = new_len;
  pbuf* q = p;
  while (rem > q->len) {
    rem = static_cast<uint16_t>(rem - q->len);
    q->tot_len = static_cast<uint16_t>(q->tot_len - shrink);
    q = q->next;
  }
  q->len = rem;
  q->tot_len = rem;
  if (q->next) pbuf_free(q->next);
  q->next = nullptr;
}

uint8_t pbuf_header(pbuf* p, int16_t increment) {
  if (p == nullptr || increment == 0) return p == nullptr;
  if (increment < 0) {
    const uint16_t drop = static_cast<uint16_t>(-increment);
    // Only the first buffer is adjusted, so a header that continues into the next one can't be
    // stripped in one call.
    if (drop > p->len) return 1;
    p->payload = static_cast<uint8_t*>(p->payload) + drop;
    p->len = static_cast<uint16_t>(p->len - drop);
    p->tot_len = static_cast<uint16_t>(p->tot_len - drop);
    return 0;
  }
  // Growing needs headroom in the same allocation as the pbuf. The payload of other buffers may
  // lie in memory whose start isn't known here, so they can only shrink.
  const bool own_memory =
      (p->type == PBUF_RAM || p->type == PBUF_POOL) && !(p->flags & PBUF_FLAG_IS_CUSTOM);
  if (!own_memory) return 1;
  uint8_t* moved = static_cast<uint8_t*>(p->payload) - increment;
  if (moved < after_header(p)) return 1;
  if (static_cast<uint32_t>(p->tot_len) + increment > 0xFFFF) return 1;
  p->payload = moved;
  p->len = static_cast<uint16_t>(p->len + increment);
  p->tot_len = static_cast<uint16_t>(p->tot_len + increment);
  return 0;
}

void pbuf_ref(pbuf* p) {
  if (p == nullptr) return;
  // A wrap to 0 would lose count of the holders.
  STACK_ASSERT("pbuf ref overflow", p->ref < 0xFFFF);
  ++p->ref;
}

uint8_t pbuf_free(pbuf* p) {
  uint8_t count = 0;
  while (p) {
    STACK_ASSERT("pbuf_free: p->ref > 0", p->ref > 0);
    // A buffer that is still referenced keeps everything after it alive, so the walk ends here.
    // With counts 1, 2, 1 the first buffer is freed, the second drops to 1, the third is untouched
    // and the result is 1.
    if (--p->ref != 0) break;
    pbuf* next = p->next;
    if (p->flags & PBUF_FLAG_IS_CUSTOM) {
      // The cast holds because the pbuf is the first member of pbuf_custom.
      reinterpret_cast<pbuf_custom*>(p)->custom_free_function(p);
    } else {
      mem_free(p);
    }
    ++count;
    p = next;
  }
  return count;
}

uint16_t pbuf_clen(const pbuf* p) {
  uint16_t n = 0;
  for (; p; p = p->next) ++n;
  return n;
}

void pbuf_cat(pbuf* h, pbuf* t) {
  STACK_ASSERT("pbuf_cat: h != NULL && t != NULL", h && t);
  pbuf* p = h;
  // Stops at the last buffer of h, which still needs its own tot_len raised before t is linked.
  // The sums are 16 bits wide, so both chains together must stay within 65535 bytes.
  for (; p->next; p = p->next) p->tot_len = static_cast<uint16_t>(p->tot_len + t->tot_len);
  p->tot_len = static_cast<uint16_t>(p->tot_len + t->tot_len);
  p->next = t;
}

void pbuf_chain(pbuf* h, pbuf* t) {
  pbuf_cat(h, t);
  // With its own reference kept, the caller can free h and still use t.
  pbuf_ref(t);
}

// No count changes: the reference p held on the rest passes to the caller, who must free it.
pbuf* pbuf_dechain(pbuf* p) {
  pbuf* q = p->next;
  if (q) {
    STACK_ASSERT("p->tot_len == p->len + q->tot_len", p->tot_len == p->len + q->tot_len);
    p->next = nullptr;
    p->tot_len = p->len;
  }
  return q;
}

err_t pbuf_copy(pbuf* to, const pbuf* from) {
  if (!to || !from || to->tot_len < from->tot_len) return ERR_ARG;
  uint16_t to_off = 0;
  for (const pbuf* f = from; f; f = f->next) {
    uint16_t from_off = 0;
    while (from_off < f->len) {
      // Moves on only when more bytes are waiting, so the size check above keeps it from running
      // off the end. Copying 300+300 bytes into 400+200 takes steps of 300, 100 and 200.
      while (to_off == to->len) {
        to = to->next;
        to_off = 0;
      }
      uint16_t n = static_cast<uint16_t>(f->len - from_off);
      if (n > to->len - to_off) n = static_cast<uint16_t>(to->len - to_off);
      std::memcpy(static_cast<uint8_t*>(to->payload) + to_off,
                  static_cast<const uint8_t*>(f->payload) + from_off, n);
      to_off = static_cast<uint16_t>(to_off + n);
      from_off = static_cast<uint16_t>(from_off + n);
    }
  }
  return ERR_OK;
}

uint16_t pbuf_copy_partial(const pbuf* p, void* dataptr, uint16_t len, uint16_t offset) {
  uint16_t copied = 0;
  auto* out = static_cast<uint8_t*>(dataptr);
  for (; p && copied < len; p = p->next) {
    // Whole buffers are skipped until the offset falls inside one. For two buffers of 100 bytes,
    // offset 150 and len 80, the first is skipped, 50 bytes are copied from the second and 50 is
    // returned.
    if (offset >= p->len) {
      offset = static_cast<uint16_t>(offset - p->len);
      continue;
    }
    uint16_t n = static_cast<uint16_t>(p->len - offset);
    if (n > len - copied) n = static_cast<uint16_t>(len - copied);
    std::memcpy(out + copied, static_cast<const uint8_t*>(p->payload) + offset, n);
    copied = static_cast<uint16_t>(copied + n);
    offset = 0;
  }
  return copied;
}

// Overwrites existing bytes only; the chain's lengths stay as they are.
err_t pbuf_take(pbuf* buf, const void* dataptr, uint16_t len) {
  if (!buf || buf->tot_len < len) return ERR_ARG;
  auto* in = static_cast<const uint8_t*>(dataptr);
  uint16_t done = 0;
  for (pbuf* p = buf; p && done < len; p = p->next) {
    uint16_t n = p->len < len - done ? p->len : static_cast<uint16_t>(len - done);
    std::memcpy(p->payload, in + done, n);
    done = static_cast<uint16_t>(done + n);
  }
  return ERR_OK;
}

pbuf* pbuf_coalesce(pbuf* p, pbuf_layer layer) {
  if (p->next == nullptr) return p;
  pbuf* q = pbuf_alloc(layer, p->tot_len, PBUF_RAM);
  // A caller that needs contiguous bytes must check next on the result, as a failed allocation
  // returns the chain unchanged.
  if (!q) return p;
  pbuf_copy(q, p);
  pbuf_free(p);
  return q;
}

uint8_t pbuf_get_at(const pbuf* p, uint16_t offset) {
  for (; p; p = p->next) {
    if (offset < p->len) return static_cast<const uint8_t*>(p->payload)[offset];
    offset = static_cast<uint16_t>(offset - p->len);
  }
  return 0;
}

uint16_t pbuf_memcmp(const pbuf* p, uint16_t offset, const void* s2, uint16_t n) {
  if (static_cast<uint32_t>(offset) + n > (p ? p->tot_len : 0)) return 0xFFFF;
  auto* s = static_cast<const uint8_t*>(s2);
  for (uint16_t i = 0; i < n; ++i) {
    // Reading through pbuf_get_at lets the range cross buffers, at the price of a walk from the
    // head for each byte. "GET" against "GOT" differs at index 1 and returns 2.
    if (pbuf_get_at(p, static_cast<uint16_t>(offset + i)) != s[i])
      return static_cast<uint16_t>(i + 1);
  }
  return 0;
}

uint16_t pbuf_memfind(const pbuf* p, const void* mem, uint16_t mem_len, uint16_t start_offset) {
  if (p == nullptr || mem_len == 0 || p->tot_len < mem_len) return 0xFFFF;
  // The last start where a full match fits: 10 bytes and a pattern of 4 give 6. A start_offset
  // beyond it finds nothing.
  const uint16_t last = static_cast<uint16_t>(p->tot_len - mem_len);
  for (uint32_t i = start_offset; i <= last; ++i) {
    if (pbuf_memcmp(p, static_cast<uint16_t>(i), mem, mem_len) == 0)
      return static_cast<uint16_t>(i);
  }
  return 0xFFFF;
}

uint16_t pbuf_strstr(const pbuf* p, const char* substr) {
  if (substr == nullptr || substr[0] == 0) return 0xFFFF;
  size_t n = std::strlen(substr);
  // Keeps the 16-bit cast below from truncating the length.
  if (n >= 0xFFFF) return 0xFFFF;
  return pbuf_memfind(p, substr, static_cast<uint16_t>(n), 0);
}

void pbuf_free_ooseq() {
  StackState& s = stack_state();
  // Cleared even if no connection has such data; a later failed pool allocation sets it again.
  s.pbuf_free_ooseq_pending = false;
  for (tcp_pcb* pcb = s.tcp_active_pcbs; pcb; pcb = pcb->next) {
    if (pcb->ooseq) {
      tcp_free_ooseq(pcb);
      return;
    }
  }
}

}  // namespace tcpip
}  // namespace net
