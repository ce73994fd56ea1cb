/*
 * Writes the version and feature slots of outgoing handshake options, parses the same slots from a
 * peer, and keeps a process-wide record of peer software versions. To report, a reporter first
 * gets its bits through AddFeatureBits. UpdateVersionCapbilityInfor overwrites groups_ and
 * feature_ with the peer's data, so an object that has parsed a report no longer holds its own
 * bits. The record is separate from the reporters: it changes only through
 * SavePeerSoftwareVersion.
 */
#include "quic/core/ryl_quic_version.h"

#include <cstring>
#include <mutex>

#include "base/logging.h"
#include "base/ryl_version.h"

namespace net {

namespace {

const char* const kGroupLabels[kInferfaceGroupMax] = {
    "", "kSoftWareVersion=", "kIndicationFormat=", "kSimuUdpPakcetFormat=",
    "kTransferMsgPacketFormat="};

// Written by the client objects of both layers on different loop threads.
struct PeerVersions {
  // Guards both arrays and is held for the whole copy; otherwise a reader could get parts of two
  // versions.
  std::mutex lock;
  char layer_one[kSoftwareVersionSize] = {0};
  char layer_two[kSoftwareVersionSize] = {0};
};

// Never destroyed: loop threads may still report while the process exits.
PeerVersions& GetPeerVersions() {
  static PeerVersions* versions = new PeerVersions;
  return *versions;
}

// strncpy zero-fills after a short text, so nothing of a longer earlier version remains. From 127
// characters on it writes no terminator, hence the explicit one.
void CopyTruncated(char* dest, const char* src) {
  std::strncpy(dest, src, kSoftwareVersionSize - 1);
  dest[kSoftwareVersionSize - 1] = '\0';
}

}  // namespace

CapbilityReporter::CapbilityReporter() : feature_(0) {}
CapbilityReporter::~CapbilityReporter() = default;

void CapbilityReporter::ReportVersionToPeer(RylConnectionOption* options) {
  const std::string version = std::string(base::GetRylVersion()) + ":v1.0.0:v1.0.0:v1.0.0";
  LOG(INFO) << "CapbilityReporter::ReportVersionToPeer" << " version=" << version;
  options->SetString(RYL_TAG_VERSION_INFO, version);
}

void CapbilityReporter::ReportFeatureToPeer(RylConnectionOption* options) {
  LOG(INFO) << "CapbilityReporter::ReportFeatureToPeer";
  LogReportedCapbility();
  options->SetValue32(RYL_TAG_FEATURE_BASE, feature_);
  options->SetValue32(RYL_TAG_FEATURE_COUNT, 1);
}

void CapbilityReporter::UpdateVersionCapbilityInfor(RylConnectionOption* options) {
  // Without a version slot the feature slots are not read either.
  if (options == nullptr || !options->IsSetting(RYL_TAG_VERSION_INFO)) return;

  char buffer[256];
  if (!options->GetString(RYL_TAG_VERSION_INFO, buffer, sizeof(buffer))) {
    LOG(INFO) << "CapbilityReporter::UpdateVersionCapbilityInfor" << " get version infor error";
  } else {
    const std::string text(buffer);
    LOG(INFO) << "CapbilityReporter::UpdateVersionCapbilityInfor" << " get version str: " << text;
    size_t start = 0;
    for (int i = 1;; ++i) {
      const size_t colon = text.find(':', start);
      // For "ab:cd" the first pass takes 2 characters from 0, the second everything from 3. A text
      // with fewer than four pieces leaves the remaining groups as they were.
      const std::string piece = text.substr(start, colon == std::string::npos ? colon : colon - start);
      if (i < kInferfaceGroupMax) {
        groups_[i] = piece;
        LOG(INFO) << kGroupLabels[i] << piece;
      } else if (i > kInferfaceGroupMax) {
        // A fifth piece has no group; a sixth or later is worth a line.
        LOG(ERROR) << "CapbilityReporter::UpdateVersionCapbilityInfor failed: i < kInferfaceGroupMax";
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }

  if (!options->IsSetting(RYL_TAG_FEATURE_COUNT)) return;
  // Cleared once a count is present, so a count of 0 or a missing feature word gives no features
  // instead of earlier bits. A report without a count keeps feature_.
  feature_ = 0;
  // The reporter holds one feature word, whatever count the peer gives.
  const uint32_t count = options->GetValue32(RYL_TAG_FEATURE_COUNT);
  if (count >= 1 && options->IsSetting(RYL_TAG_FEATURE_BASE)) {
    feature_ = options->GetValue32(RYL_TAG_FEATURE_BASE);
  }
  LogReportedCapbility();
}

std::string CapbilityReporter::GetGroupString(int index) const {
  if (index < 0 || index >= kInferfaceGroupMax) return std::string();
  return groups_[index];
}

void CapbilityReporter::LogReportedCapbility() const {
  std::string bits;
  // A feature word of 0x5003E logs bits 1 to 5, 16 and 18.
  for (int bit = 0; bit < 32; ++bit) {
    if (feature_ & (uint32_t{1} << bit)) bits += " bit" + std::to_string(bit);
  }
  LOG(INFO) << "CapbilityReporter::LogReportedCapbility" << " group " << 0 << bits;
}

void SavePeerSoftwareVersion(bool is_layer_one, const std::string& version) {
  PeerVersions& versions = GetPeerVersions();
  std::lock_guard<std::mutex> hold(versions.lock);
  CopyTruncated(is_layer_one ? versions.layer_one : versions.layer_two, version.c_str());
}

// Each destination must hold kSoftwareVersionSize bytes, because the whole field is copied
// whatever the text's length.
void GetSoftwareVersions(char* build_version, char* layer_one_peer, char* layer_two_peer) {
  CopyTruncated(build_version, base::GetRylVersion());
  PeerVersions& versions = GetPeerVersions();
  std::lock_guard<std::mutex> hold(versions.lock);
  std::memcpy(layer_one_peer, versions.layer_one, kSoftwareVersionSize);
  std::memcpy(layer_two_peer, versions.layer_two, kSoftwareVersionSize);
}

}  // namespace net
