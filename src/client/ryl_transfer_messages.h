// The bodies of transfer messages 0 to 4 (the key renewal's messages on
// stream 10): one encoder and one decoder per layout, at fixed offsets,
// integers unsigned 32-bit little-endian. Text, nonce and key items are
// 32-byte fields after their own length word: the sender copies at most 32
// bytes, the word keeps the item's full length.
//
// A decoder reads only the body it is given. A body shorter than its fixed
// part, one whose auth data runs past its end, or one longer than its
// layout's size is dropped with a log line (type, length, expected length).
#ifndef CLIENT_RYL_TRANSFER_MESSAGES_H_
#define CLIENT_RYL_TRANSFER_MESSAGES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace net {

enum TransferMessageType : uint8_t {
  kKeyExpiredInd = 0,
  kKePing = 1,
  kKeyExchangeReq = 2,
  kKeyExchangeResp = 3,
  kClientSaveDbOkInd = 4,
  // NAT-traversal messages the client takes, with their exact sizes.
  kNatCheckRsp = 11,
  kNatHoleTestRsp = 13,
};

inline constexpr size_t kTransferItemSize = 32;
inline constexpr size_t kKeyExpiredIndSize = 4;
inline constexpr size_t kKePingSize = 40;
inline constexpr size_t kKeyExchangeReqFixedSize = 260;
inline constexpr size_t kKeyExchangeRespFixedSize = 228;
inline constexpr size_t kNatCheckRspSize = 28;
inline constexpr size_t kNatHoleTestRspSize = 16;

// One length-prefixed item. |value| holds what the field carries: at most
// 32 bytes. |length| is the word as sent (an item's full length).
struct TransferItem {
  uint32_t length = 0;
  std::string value;

  static TransferItem Of(std::string_view text);
};

struct KeyExpiredIndMsg {
  uint32_t host_id = 0;
};

// Ping (type 1) and ClientSaveDbOkInd (type 4).
struct KePingMsg {
  uint32_t host_id = 0;
  TransferItem client_nonce;
};

struct KeyExchangeReqMsg {
  uint32_t host_id = 0;
  TransferItem version;
  TransferItem mode;
  TransferItem client_nonce;
  TransferItem kt_nonce;
  TransferItem ka_nonce;
  TransferItem algorithm;
  TransferItem public_key;
  std::string auth_data;
};

struct KeyExchangeRespMsg {
  uint32_t host_id = 0;
  uint32_t result = 0;
  TransferItem version;
  TransferItem mode;
  TransferItem client_nonce;
  TransferItem server_nonce;
  TransferItem algorithm;
  TransferItem public_key;
  std::string auth_data;
};

std::string EncodeKeyExpiredInd(const KeyExpiredIndMsg& message);
std::string EncodeKePing(const KePingMsg& message);
std::string EncodeKeyExchangeReq(const KeyExchangeReqMsg& message);
// A non-zero result keeps the size of an accepting response (auth data of
// 32 bytes) and carries zeros from offset 116 on.
std::string EncodeKeyExchangeResp(const KeyExchangeRespMsg& message);

bool DecodeKeyExpiredInd(const char* body, size_t length, KeyExpiredIndMsg* out);
// |type| is 1 or 4 (for the log line).
bool DecodeKePing(uint8_t type, const char* body, size_t length, KePingMsg* out);
bool DecodeKeyExchangeReq(const char* body, size_t length, KeyExchangeReqMsg* out);
bool DecodeKeyExchangeResp(const char* body, size_t length, KeyExchangeRespMsg* out);

// The exact size check of the NAT-traversal messages the client takes
// (types 11 and 13); false, with a log line, for any other length.
bool CheckByPassMessageLength(uint8_t type, size_t length);

// The key-exchange event a received transfer message raises on each end
// (client: 0, 1, 3; server: 1, 2, 4), or 0 for a type that end's key
// exchange does not take.
int ClientKeyExchangeEventOf(uint8_t type);
int ServerKeyExchangeEventOf(uint8_t type);

// The test filter of a connection's sending side: types listed here are
// dropped instead of sent. Nothing in the library fills it; tests do.
class TransferMessageFilter {
 public:
  // Appends the type; consecutive repeats collapse into one entry.
  void TestAddMsgToFilter(uint8_t type);
  // Removes the first entry equal to the type.
  void TestDelMsgInFilter(uint8_t type);
  void TestClearMsgFilter();
  // True (with the " is dropped!" line) when a message of this type is not
  // to be sent.
  bool Drops(uint8_t type) const;

 private:
  std::vector<uint8_t> types_;
};

}  // namespace net

#endif  // CLIENT_RYL_TRANSFER_MESSAGES_H_
