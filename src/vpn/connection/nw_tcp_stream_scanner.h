// Cuts a connection's incoming bytes into the pieces its read requests ask
// for: whatever is there, an exact length, up to or through a pattern, or a
// pattern within a length limit. Bytes taken out of the stream buffer but
// not yet delivered wait in pending(). Not locked, like the buffer.
#ifndef VPN_CONNECTION_NW_TCP_STREAM_SCANNER_H_
#define VPN_CONNECTION_NW_TCP_STREAM_SCANNER_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace net {

class NWTCPStreamBuffer;

class NWTCPStreamScanner {
 public:
  NWTCPStreamScanner() = default;

  // The three fixed targets may be set only while no scan waits for data
  // (a fatal check otherwise); the bypass target at any time.
  void SetByPassScanner();
  void SetScanLength(size_t n);
  void SetScanPattern(const std::string& pattern, bool include);
  void SetScanPatternWithLengthLimit(const std::string& pattern, size_t limit, bool include);

  // True when a piece was delivered into |out|; false keeps the target and
  // waits for more bytes.
  bool ScanBufferForData(NWTCPStreamBuffer& buffer, std::string* out);

  size_t pending_size() const { return pending_.size(); }
  bool finished() const { return finished_; }

 private:
  void CheckCanSetTarget() const;
  bool GetAllDataWithoutScan(NWTCPStreamBuffer& buffer, std::string* out, int limit);
  bool ScanLength(NWTCPStreamBuffer& buffer, std::string* out);
  bool ScanPattern(NWTCPStreamBuffer& buffer, std::string* out);
  bool ScanPatternWithLengthLimit(NWTCPStreamBuffer& buffer, std::string* out);
  bool CheckLength(const NWTCPStreamBuffer& buffer, size_t minimum) const;
  // Cuts the first |n| bytes of pending_ into |out|.
  void TakePending(size_t n, std::string* out);
  void ResetScanner();

  std::string pending_;
  bool bypass_ = false;
  bool has_pattern_ = false;
  std::string pattern_;
  bool include_pattern_ = false;
  bool has_length_ = false;
  uint64_t length_ = 0;
  bool finished_ = true;
};

}  // namespace net

#endif  // VPN_CONNECTION_NW_TCP_STREAM_SCANNER_H_
