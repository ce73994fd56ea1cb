// The capability and version report each side sends in its handshake
// options: slot 32 the version text (groups 1 to 4 joined by ':'), slot 33
// the number of feature words, slot 34 the feature word.
#ifndef NET_QUIC_RYL_QUIC_VERSION_H_
#define NET_QUIC_RYL_QUIC_VERSION_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "quic/core/ryl_connection_option.h"

namespace net {

// Interface groups of the version text; group 0 carries nothing.
constexpr int kInferfaceGroupMax = 5;

// The feature bits the client and the gateway report for themselves.
constexpr uint32_t kOwnFeatureBits = 0x5003E;

// Size of each process-wide version field, terminator included.
constexpr size_t kSoftwareVersionSize = 128;

class CapbilityReporter {
 public:
  CapbilityReporter();
  virtual ~CapbilityReporter();

  // Slot 32: GetRylVersion() + ":v1.0.0:v1.0.0:v1.0.0".
  void ReportVersionToPeer(RylConnectionOption* options);
  // Slot 34: the feature word; slot 33: 1.
  void ReportFeatureToPeer(RylConnectionOption* options);
  // Reads a peer's report. Extra version pieces and feature words are
  // ignored; nothing a peer sends here ends the process.
  void UpdateVersionCapbilityInfor(RylConnectionOption* options);

  // Index 0 to 4; empty for any other index.
  std::string GetGroupString(int index) const;
  void LogReportedCapbility() const;

  uint32_t feature() const { return feature_; }
  void AddFeatureBits(uint32_t bits) { feature_ |= bits; }

 private:
  std::string groups_[kInferfaceGroupMax];
  uint32_t feature_;
};

// The software version last reported by a layer-one or a layer-two peer.
// A longer text keeps its first 127 characters. Thread-safe.
void SavePeerSoftwareVersion(bool is_layer_one, const std::string& version);
// Copies the build version text and the two peer versions, each
// kSoftwareVersionSize bytes with a terminator.
void GetSoftwareVersions(char* build_version, char* layer_one_peer, char* layer_two_peer);

}  // namespace net

#endif  // NET_QUIC_RYL_QUIC_VERSION_H_
