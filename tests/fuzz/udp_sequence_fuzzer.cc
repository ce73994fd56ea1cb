// Framed records in blocks cut where the input says, through the record
// parser. Every delivered record must be exactly the bytes of the stream at
// the place the parser reached, with the length its head gave.
//
// Input: repeated [n][n * 6 + 1 bytes]; what is left after the last whole
// block is the final block.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "quiet_logging.h"
#include "tolm/udp_sequence.h"

namespace {

class CheckingSink : public net::UdpPacketSinkIf {
 public:
  explicit CheckingSink(const std::string* stream) : stream_(stream) {}

  void AcceptParsedPacket(uint32_t, std::unique_ptr<net::udpPacket> packet) override {
    const size_t total = packet->framed_length;
    if (packet->payload != packet->data ||
        static_cast<size_t>(packet->length) + net::UDP_PACKET_HEADSIZE != total ||
        offset_ + total > stream_->size() ||
        memcmp(stream_->data() + offset_, packet->header, net::UDP_PACKET_HEADSIZE) != 0 ||
        memcmp(stream_->data() + offset_ + net::UDP_PACKET_HEADSIZE, packet->payload,
               packet->length) != 0) {
      __builtin_trap();
    }
    offset_ += total;
  }
  // After a framing error parsing starts again at the next block.
  void Resynchronise() { offset_ = stream_->size(); }

 private:
  const std::string* stream_;
  size_t offset_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oxa_fuzz::QuietLogging();
  std::string stream;
  CheckingSink sink(&stream);
  net::udpSequence sequence(2, 3, &sink);
  size_t at = 0;
  while (at < size) {
    size_t n = static_cast<size_t>(data[at]) * 6 + 1;
    ++at;
    if (n > size - at) n = size - at;
    if (n == 0) break;
    // Exactly the block's bytes, so a read past it is caught.
    auto block = std::make_unique<char[]>(n);
    memcpy(block.get(), data + at, n);
    stream.append(reinterpret_cast<const char*>(data + at), n);
    sequence.put_data_in(std::move(block), n);
    at += n;
    for (;;) {
      net::UdpParseResult result = sequence.doParse(0x10000000000ull);
      if (result == net::UdpParseResult::kError) sink.Resynchronise();
      if (result != net::UdpParseResult::kPacket) break;
    }
  }
  return 0;
}
