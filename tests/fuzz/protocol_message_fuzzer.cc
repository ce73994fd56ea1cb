// Stream-10 bytes in blocks cut where the input says, through the reader's
// block intake and parser, and every delivered message on to the production
// decoders and both renewal machines.
//
// Input: repeated [n][n bytes], n in 1..64 (a 0 byte counts as 64); what
// is left after the last whole block is the final block.
#include <cstddef>
#include <cstdint>

#include "input_cuts.h"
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
  oxa_fuzz::ForEachCut(data, size, 1, [&](std::string_view read) {
    sequence.put_data_in(read.data(), read.size());
    while (sequence.doParse() == net::ProtocolMessageSequence::ParseResult::kDelivered) {
    }
  });
  return 0;
}
