// Peer bytes through every decoder of the QUIC core that reads them:
// handshake messages (one-shot and streamed at an input-chosen split), their
// text dump, the configuration and option-set readers, the capability
// report, the CADR socket address coder and the IPv4 literal parser (checked
// against inet_pton).
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/logging.h"
#include "quic/core/crypto_framer.h"
#include "quic/core/ip_address_number.h"
#include "quic/core/quic_config.h"
#include "quic/core/quic_socket_address_coder.h"
#include "quic/core/ryl_connection_option.h"
#include "quic/core/ryl_quic_version.h"

namespace net {
namespace {

class CountingVisitor : public CryptoFramerVisitorInterface {
 public:
  void OnError(CryptoFramer*) override { ++errors; }
  void OnHandshakeMessage(const CryptoHandshakeMessage& message) override {
    ++messages;
    (void)message.DebugString();
  }
  int errors = 0;
  int messages = 0;
};

void ExerciseMessage(const CryptoHandshakeMessage& message) {
  (void)message.DebugString();

  for (const auto& [tag, value] : message.tag_value_map()) {
    QuicTagVector tags;
    uint32_t v32;
    uint64_t v64;
    std::string_view item;
    message.GetTaglist(tag, &tags);
    message.GetUint32(tag, &v32);
    message.GetUint64(tag, &v64);
    for (unsigned i = 0; i < 4; ++i) message.GetLengthPrefixedItem(tag, i, &item);
  }

  for (HelloType type : {CLIENT, SERVER}) {
    QuicConfig config;
    std::string details;
    config.ProcessPeerHello(message, type, &details);
  }

  // Conversions stick, so each kind of read gets its own fresh set.
  char buffer[256];
  auto as32 = RylConnectionOption::FromHandshakeMessage(message);
  auto as64 = RylConnectionOption::FromHandshakeMessage(message);
  auto as_text = RylConnectionOption::FromHandshakeMessage(message);
  RylConnectionOption copy(*as_text);
  for (int slot = 0; slot < RYL_TAG_TYPE_MAX; ++slot) {
    as32->IsSetting(slot);
    as32->GetValue32(slot);
    as64->GetValue64(slot);
    as_text->GetStringPiece(slot, buffer, sizeof(buffer));
    as_text->GetString(slot, buffer, sizeof(buffer));
    as_text->GetString(slot, buffer, 8);
  }
  as32->GetHloTypeName();

  CapbilityReporter reporter;
  reporter.UpdateVersionCapbilityInfor(RylConnectionOption::FromHandshakeMessage(message).get());
  for (int i = 0; i < kInferfaceGroupMax; ++i) (void)reporter.GetGroupString(i);

  CryptoHandshakeMessage echo;
  copy.ToHandshakeMessage(&echo);
  (void)echo.GetSerialized();
  (void)message.GetSerialized();
}

void CheckIPLiteral(std::string_view input) {
  IPAddressNumber number;
  const bool ours = ParseIPLiteralToNumber(input, &number);
  // Literals with a colon (IPv6, ports) or a NUL are always refused; the
  // rest must agree with the C library.
  if (input.find(':') != std::string_view::npos || input.find('\0') != std::string_view::npos) {
    if (ours) std::abort();
    return;
  }
  const std::string text(input);
  in_addr addr;
  const bool theirs = inet_pton(AF_INET, text.c_str(), &addr) == 1;
  if (ours != theirs) std::abort();
  if (ours && (number.size() != 4 || std::memcmp(number.data(), &addr, 4) != 0)) std::abort();
}

}  // namespace
}  // namespace net

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Refusals are logged at error level; keep the run quiet and fast.
  static const bool quiet = (base::SetMinLogLevel(base::LOG_FATAL), true);
  (void)quiet;

  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::unique_ptr<net::CryptoHandshakeMessage> message = net::CryptoFramer::ParseMessage(input);
  if (message) net::ExerciseMessage(*message);

  // The same bytes streamed in two calls, then an empty one for a second
  // buffered message.
  const size_t split = size == 0 ? 0 : static_cast<size_t>(data[0]) * size / 256;
  net::CountingVisitor visitor;
  net::CryptoFramer framer;
  framer.SetVisitor(&visitor);
  framer.ProcessInput(input.substr(0, split));
  framer.ProcessInput(input.substr(split));
  framer.ProcessInput(std::string_view());
  if (visitor.errors > 1) std::abort();  // the error sticks and is reported once

  net::QuicSocketAddressCoder coder;
  if (coder.Decode(input.data(), input.size())) {
    if (net::QuicSocketAddressCoder(coder.address()).Encode() != input) std::abort();
  }

  net::CheckIPLiteral(input);
  return 0;
}
