// The wire form of handshake messages (all integers little-endian):
//
//   message tag (4) | N (2, <= 128, PAD included) | 0 (2, ignored on read) |
//   N x (tag (4), end offset (4))  -- tags strictly ascending, end offsets
//                                     cumulative from the value area start
//   values, back to back
//
// Serialization pads a message below its minimum size with a PAD entry of
// '-' bytes. Parsing takes a byte stream and hands each complete message to
// a visitor; the first error sticks.
#ifndef NET_QUIC_CRYPTO_FRAMER_H_
#define NET_QUIC_CRYPTO_FRAMER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quic/core/crypto_handshake_message.h"
#include "quic/core/quic_protocol.h"

namespace net {

class CryptoFramer;

class CryptoFramerVisitorInterface {
 public:
  virtual ~CryptoFramerVisitorInterface() {}
  // Called once, after a parse error; the error is framer->Error().
  virtual void OnError(CryptoFramer* framer) = 0;
  // Called for each complete message; |message| is valid only during the
  // call.
  virtual void OnHandshakeMessage(const CryptoHandshakeMessage& message) = 0;
};

class CryptoFramer {
 public:
  CryptoFramer();
  virtual ~CryptoFramer();

  CryptoFramer(const CryptoFramer&) = delete;
  CryptoFramer& operator=(const CryptoFramer&) = delete;

  // Exactly one whole message, nothing before or after it; else null.
  static std::unique_ptr<CryptoHandshakeMessage> ParseMessage(std::string_view in);

  // Null when the message has more than kMaxHandshakeEntries entries
  // (padding included) or needs padding but already holds a PAD entry.
  static std::unique_ptr<QuicData> SerializeMessage(const CryptoHandshakeMessage& message);

  // Not owned.
  void SetVisitor(CryptoFramerVisitorInterface* visitor) { visitor_ = visitor; }
  QuicErrorCode Error() const { return error_; }
  size_t BufferedBytes() const { return buffer_.size(); }

  // Parses as much as |input| and the buffered bytes allow, completing at
  // most one message per call: the bytes of a following message wait for
  // the next call (an empty one is enough). False once an error is set.
  bool ProcessInput(std::string_view input);

 private:
  enum CryptoFramerState {
    PARSE_MESSAGE_TAG = 0,
    PARSE_ENTRY_COUNT = 1,
    PARSE_ENTRY_TABLE = 2,
    PARSE_VALUES = 3,
  };

  void Clear();
  QuicErrorCode ParseBuffered(std::string_view input);

  CryptoFramerVisitorInterface* visitor_;
  QuicErrorCode error_;
  std::string buffer_;
  CryptoFramerState state_;
  CryptoHandshakeMessage message_;
  uint16_t num_entries_;
  // Tags and value lengths read from the table.
  std::vector<std::pair<QuicTag, size_t>> tags_and_lengths_;
  size_t values_len_;
};

}  // namespace net

#endif  // NET_QUIC_CRYPTO_FRAMER_H_
