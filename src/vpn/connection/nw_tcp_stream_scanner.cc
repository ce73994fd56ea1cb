/*
 * Turns a byte stream into pieces, one target at a time: a setter records the target,
 * ScanBufferForData tries it, and a delivery clears it through ResetScanner. A failed scan keeps
 * the target, so the same call can be repeated as bytes arrive. Bytes pulled from the stream
 * buffer but not delivered stay in pending_, which precedes the buffer's content in stream order
 * and must be consumed first.
 */
#include "vpn/connection/nw_tcp_stream_scanner.h"

#include "vpn/connection/nw_tcp_log.h"
#include "vpn/connection/nw_tcp_stream_buffer.h"

namespace net {

void NWTCPStreamScanner::CheckCanSetTarget() const {
  CHECK(finished_ && "Cannot re-set scanner before finish");
}

void NWTCPStreamScanner::SetByPassScanner() {
  NW_DEBUG_LOG << "NWTCPStreamScanner::SetByPassScanner";
  // Skips the check the other setters make, so it can overtake a waiting target: the next scan
  // that finds a byte delivers it, and the reset then drops the old target too.
  bypass_ = true;
}

void NWTCPStreamScanner::SetScanLength(size_t n) {
  NW_DEBUG_LOG << "NWTCPStreamScanner::SetScanLength, len=" << n;
  CheckCanSetTarget();
  length_ = n;
  has_length_ = true;
}

void NWTCPStreamScanner::SetScanPattern(const std::string& pattern, bool include) {
  NW_DEBUG_LOG << "NWTCPStreamScanner::SetScanPattern, pattern=" << pattern;
  CheckCanSetTarget();
  pattern_ = pattern;
  has_pattern_ = true;
  include_pattern_ = include;
}

void NWTCPStreamScanner::SetScanPatternWithLengthLimit(const std::string& pattern, size_t limit,
                                                       bool include) {
  NW_DEBUG_LOG << "NWTCPStreamScanner::SetScanPatternWithLengthLimit, pattern=" << pattern
               << ", len=" << limit;
  CheckCanSetTarget();
  pattern_ = pattern;
  length_ = limit;
  has_pattern_ = has_length_ = true;
  include_pattern_ = include;
}

void NWTCPStreamScanner::ResetScanner() {
  NW_DEBUG_LOG << "NWTCPStreamScanner::ResetScanner";
  // pending_ is left alone because it holds surplus bytes that belong to the next request.
  bypass_ = has_pattern_ = include_pattern_ = has_length_ = false;
  length_ = 0;
  finished_ = true;
}

bool NWTCPStreamScanner::CheckLength(const NWTCPStreamBuffer& buffer, size_t minimum) const {
  const bool ret = pending_.size() + buffer.size() >= minimum;
  NW_DEBUG_LOG << "NWTCPStreamScanner::CheckLength, min=" << minimum
               << ", buffer_size=" << pending_.size() << ", data_size=" << buffer.size()
               << ", ret=" << ret;
  return ret;
}

void NWTCPStreamScanner::TakePending(size_t n, std::string* out) {
  out->assign(pending_, 0, n);
  pending_.erase(0, n);
}

bool NWTCPStreamScanner::ScanBufferForData(NWTCPStreamBuffer& buffer, std::string* out) {
  NW_DEBUG_LOG << "NWTCPStreamScanner::ScanBufferForData";
  // Stays false until a delivery resets it, which is what makes setting a fixed target during a
  // wait fatal.
  finished_ = false;
  if (bypass_) {
    return GetAllDataWithoutScan(buffer, out, oxa::param::nwtcp_ios_nw_read_max_len().value());
  }
  if (has_length_ && !has_pattern_) return ScanLength(buffer, out);
  if (has_pattern_ && !has_length_) return ScanPattern(buffer, out);
  if (has_pattern_ && has_length_) return ScanPatternWithLengthLimit(buffer, out);
  CHECK(0 && "Haven't Set Scan targetfor stream scanner");
  return false;
}

bool NWTCPStreamScanner::GetAllDataWithoutScan(NWTCPStreamBuffer& buffer, std::string* out,
                                               int limit) {
  NW_DEBUG_LOG << "NWTCPStreamScanner::GetAllDataWithoutScan";
  if (!CheckLength(buffer, 1)) return false;
  // A limit of 0 or less means no limit. With a limit of 10, 4 bytes pending and 20 in the buffer,
  // the piece is those 4 plus 6 from the buffer, and 14 stay there.
  const size_t max = limit > 0 ? static_cast<size_t>(limit) : 0;
  if (max > 0 && pending_.size() >= max) {
    TakePending(max, out);
  } else {
    *out = std::move(pending_);
    out->append(max > 0 ? buffer.RetrieveAsString(max - out->size())
                        : buffer.RetrieveAllAsString());
    pending_.clear();
  }
  ResetScanner();
  return true;
}

bool NWTCPStreamScanner::ScanLength(NWTCPStreamBuffer& buffer, std::string* out) {
  NW_DEBUG_LOG << "NWTCPStreamScanner::ScanLength, length_=" << length_;
  if (!CheckLength(buffer, length_)) return false;
  // Takes the whole buffer, not just the shortfall. For a length of 10 with 4 pending and 20
  // buffered, pending_ grows to 24, 10 are delivered and 14 wait.
  if (pending_.size() < length_) pending_.append(buffer.RetrieveAllAsString());
  TakePending(length_, out);
  ResetScanner();
  return true;
}

bool NWTCPStreamScanner::ScanPattern(NWTCPStreamBuffer& buffer, std::string* out) {
  NW_DEBUG_LOG << "NWTCPStreamScanner::ScanPattern";
  size_t at = pending_.find(pattern_);
  if (at == std::string::npos) {
    // Joining the new bytes to the old ones before searching finds a pattern split between two
    // arrivals.
    pending_.append(buffer.RetrieveAllAsString());
    at = pending_.find(pattern_);
    if (at == std::string::npos) return false;
  }
  TakePending(include_pattern_ ? at + pattern_.size() : at, out);
  ResetScanner();
  return true;
}

bool NWTCPStreamScanner::ScanPatternWithLengthLimit(NWTCPStreamBuffer& buffer, std::string* out) {
  NW_DEBUG_LOG << "NWTCPStreamScanner::ScanPatternWithLengthLimit";
  pending_.append(buffer.RetrieveAllAsString());
  const size_t at = pending_.find(pattern_);
  // The limit applies to the piece as delivered. With a limit of 10 and a 2-byte pattern included,
  // a match at 8 ends at 10 and is accepted, while one at 9 would end at 11, so the first 10 bytes
  // are delivered instead. With no match and fewer than 10 bytes, ScanLength returns false and the
  // wait goes on.
  const bool by_length = at == std::string::npos ||
                         (include_pattern_ ? at + pattern_.size() > length_ : at > length_);
  if (by_length) return ScanLength(buffer, out);
  const bool ret = ScanPattern(buffer, out);
  CHECK(ret && "ScanPattern shouldn't faile after pre checked");
  return ret;
}

}  // namespace net
