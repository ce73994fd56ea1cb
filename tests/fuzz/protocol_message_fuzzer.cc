// Stream-10 bytes in blocks cut where the input says, through the reader's
// block intake and parser, and every delivered message on to the production
// decoders and both renewal machines.
//
// Input: repeated [n][n bytes], n in 1..64 (a 0 byte counts as 64); what
// is left after the last whole block is the final block.
#include <cstddef>
#include <cstdint>

#include "key_exchange_fuzz_support.h"
#include "quiet_logging.h"
#include "tolm/protocol_message_transfer.h"

namespace {

class MachineHandler : public net::ProtocolMessageHandler {
 public:
  void HandleTransferMessage(uint8_t type, const char* payload, uint32_t length) override {
    owners_.ToClient(type, payload, length);
    owners_.ToServer(type, payload, length);
    if (type == net::kKeyExchangeResp) {
      // Once more against a client that waits for it.
      owners_.ClientAwaitsResponse();
      owners_.ToClient(type, payload, length);
    }
  }

 private:
  oxa_fuzz::FuzzOwners owners_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oxa_fuzz::QuietLogging();
  net::ProtocolMessageSequence sequence;
  MachineHandler handler;
  sequence.RegisterProtocolMessageHandler(&handler);
  size_t at = 0;
  while (at < size) {
    size_t n = data[at] == 0 ? 64 : data[at] % 65;
    if (n == 0) n = 1;
    ++at;
    if (n > size - at) n = size - at;
    sequence.put_data_in(reinterpret_cast<const char*>(data + at), n);
    at += n;
    while (sequence.doParse() == net::ProtocolMessageSequence::ParseResult::kDelivered) {
    }
  }
  return 0;
}
