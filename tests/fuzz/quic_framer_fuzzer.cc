// Fuzz target over QuicFramer::ProcessPacket.
//
// Input: byte 0 chooses the set-up, byte 1 the visitor callback that answers
// false, the rest is split into packets fed to one framer (so that packet
// number inference and ACK timestamp epochs carry over):
//
//   byte 0: bit 0 perspective (client), bit 1 version 24, bits 2-3 the
//           decrypters (0 null; 1 AES-128-GCM with a fixed test key;
//           2 a failing primary and a null alternative with the latch;
//           3 the same without the latch)
//   byte 1: the refused slot (RecordingFramerVisitor::Slot, modulo)
//   then:   (2-byte little-endian length, packet bytes)..., the last packet
//           taking whatever is left
//
// The visitor reads every byte of every view it is given, so a view past its
// buffer shows under AddressSanitizer, and the target checks what the framer
// promises: no abort; OnPacket first; OnPacketComplete at most once per
// packet and never after an error; every false result comes with an OnError
// during that packet, except after an OnUnauthenticatedHeader refusal.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "quic/core/quic_framer.h"
#include "quic/core/quic_framer_test_util.h"
#include "quic/crypto/crypto_tags.h"
#include "quic/crypto/quic_decrypter.h"
#include "quiet_logging.h"

namespace {

using net::test::RecordingFramerVisitor;

// Inputs up to 3000 bytes, so that oversized packets are covered.
constexpr size_t kMaxInput = 3000;

[[noreturn]] void Violation(const char* what) {
  fprintf(stderr, "framer promise broken: %s\n", what);
  abort();
}

std::unique_ptr<net::QuicDecrypter> AesDecrypter() {
  std::unique_ptr<net::QuicDecrypter> decrypter = net::QuicDecrypter::Create(net::kAESG);
  decrypter->SetKey(std::string(16, '\x42'));
  decrypter->SetNoncePrefix(std::string(4, '\x24'));
  return decrypter;
}

void CheckPacket(const RecordingFramerVisitor& visitor, bool result,
                 RecordingFramerVisitor::Slot refused) {
  if (visitor.events.empty() || visitor.events.front() != "OnPacket") {
    Violation("OnPacket is not first");
  }
  bool error_seen = false;
  int completes = 0;
  for (const std::string& event : visitor.events) {
    if (event == "OnError") error_seen = true;
    if (event == "OnPacketComplete") {
      if (error_seen) Violation("OnPacketComplete after an error");
      ++completes;
    }
  }
  if (completes > 1) Violation("OnPacketComplete twice");
  if (!result && !error_seen) {
    const bool refused_unauthenticated =
        refused == RecordingFramerVisitor::kUnauthenticatedHeader &&
        visitor.events.back() == "OnUnauthenticatedHeader";
    if (!refused_unauthenticated) Violation("false without OnError");
  }
  if (result && error_seen) Violation("true after OnError");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Forged packets are refused with a warning or an error line each.
  oxa_fuzz::QuietLogging();
  if (size < 2 || size > kMaxInput) return 0;
  const uint8_t setup = data[0];
  const auto refused = static_cast<RecordingFramerVisitor::Slot>(
      data[1] % RecordingFramerVisitor::kNumSlots);

  const net::Perspective perspective = (setup & 0x01) ? net::IS_CLIENT : net::IS_SERVER;
  net::QuicFramer framer(net::QuicSupportedVersions(),
                         net::QuicTime::Zero().Add(net::QuicTime::Delta::FromSeconds(1)),
                         perspective);
  if (setup & 0x02) framer.set_version(net::QUIC_VERSION_24);
  switch ((setup >> 2) & 0x03) {
    case 1:
      framer.SetDecrypter(net::ENCRYPTION_FORWARD_SECURE, AesDecrypter());
      break;
    case 2:
    case 3: {
      auto failing = std::make_unique<net::test::SelectiveDecrypter>(
          net::QuicDecrypter::Create(net::kNULN), 1);
      failing->FailAll();
      framer.SetDecrypter(net::ENCRYPTION_INITIAL, std::move(failing));
      framer.SetAlternativeDecrypter(net::ENCRYPTION_FORWARD_SECURE,
                                     net::QuicDecrypter::Create(net::kNULN),
                                     ((setup >> 2) & 0x03) == 2);
      break;
    }
    default:
      break;
  }
  net::test::TestEntropyCalculator entropy;
  framer.set_received_entropy_calculator(&entropy);
  RecordingFramerVisitor visitor;
  visitor.set_touch_views(true);
  visitor.RefuseAt(refused);
  framer.set_visitor(&visitor);

  size_t pos = 2;
  while (pos < size) {
    size_t length = size - pos;
    if (length >= 2) {
      const size_t prefix = data[pos] | (size_t{data[pos + 1]} << 8);
      if (prefix <= length - 2) {
        length = prefix;
        pos += 2;
      }
    }
    // An exactly sized copy, so that a read past the packet is caught.
    std::unique_ptr<char[]> bytes(new char[length > 0 ? length : 1]);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(data[pos + i]);
    pos += length;
    visitor.Clear();
    const bool result = framer.ProcessPacket(net::QuicEncryptedPacket(bytes.get(), length));
    CheckPacket(visitor, result, refused);
    if (length == 0) break;
  }
  return 0;
}
