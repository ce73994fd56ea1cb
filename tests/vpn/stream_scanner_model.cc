/*
 * Reads a byte script as a run of appends, targets and scans, and applies it to the real buffer
 * and scanner. Beside them it keeps one string of all bytes not yet delivered, from which Expected
 * works out what the next scan must return. A scan that differs from this, or after which the byte
 * counts don't add up, ends the run with the step number. A delivery removes its bytes from the
 * string and clears the target, and only then can a new target be set.
 */
#include "vpn/stream_scanner_model.h"

#include <algorithm>
#include <optional>

#include "vpn/connection/nw_tcp_log.h"
#include "vpn/connection/nw_tcp_stream_buffer.h"
#include "vpn/connection/nw_tcp_stream_scanner.h"

namespace net {
namespace testing_model {

namespace {

// Past the end Next returns 0 instead of failing, so a script cut off in the middle of a step
// still finishes that step, and any byte sequence is a valid script.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

struct Target {
  enum Kind { kBypass, kLength, kPattern, kPatternLimit } kind;
  size_t length = 0;
  std::string pattern;
  bool include = false;
};

// What the scanner must deliver from |stream| for |t|; none: wait.
std::optional<std::string> Expected(const std::string& stream, const Target& t, size_t limit) {
  auto by_length = [&]() -> std::optional<std::string> {
    // A length of 0 is met at once, even by an empty stream, and yields an empty string rather
    // than a wait.
    if (stream.size() < t.length) return std::nullopt;
    return stream.substr(0, t.length);
  };
  switch (t.kind) {
    case Target::kBypass:
      if (stream.empty()) return std::nullopt;
      // A limit of 0 means no cap: everything in the stream is expected.
      return stream.substr(0, limit > 0 ? std::min(limit, stream.size()) : stream.size());
    case Target::kLength:
      return by_length();
    case Target::kPattern: {
      const size_t at = stream.find(t.pattern);
      if (at == std::string::npos) return std::nullopt;
      // For "ab\r\nc" and the pattern "\r\n" this gives "ab\r\n" with include and "ab" without; in
      // the second case the pattern stays in the stream. An empty pattern matches at 0.
      return stream.substr(0, t.include ? at + t.pattern.size() : at);
    }
    case Target::kPatternLimit: {
      const size_t at = stream.find(t.pattern);
      // The pattern counts only if the delivery it would give fits in the length. With length 5
      // and a two-byte pattern at 4, include needs 6 bytes, so 5 are cut by length; without
      // include the 4 bytes before it are delivered.
      const bool length_rule = at == std::string::npos ||
                               (t.include ? at + t.pattern.size() > t.length : at > t.length);
      if (length_rule) return by_length();
      return stream.substr(0, t.include ? at + t.pattern.size() : at);
    }
  }
  return std::nullopt;
}

}  // namespace

bool RunScannerScript(const uint8_t* script, size_t size, std::string* failure) {
  Reader in(script, size);
  NWTCPStreamBuffer buffer;
  NWTCPStreamScanner scanner;
  std::string stream;  // every byte appended and not yet delivered
  std::optional<Target> target;
  // A negative parameter is raised to 0 before the cast, which would otherwise turn it into a huge
  // limit.
  const size_t limit = static_cast<size_t>(
      std::max(0, oxa::param::nwtcp_ios_nw_read_max_len().value()));
  int step = 0;
  while (!in.done()) {
    // Ignored steps count too, so the number in a failure is the position among all operations
    // read.
    ++step;
    const uint8_t op = in.Next();
    switch (op % 3) {
      case 0: {  // append: a small alphabet makes patterns meet often
        const size_t n = in.Next() % 64;
        std::string bytes;
        // The index stays within 0 to 4, so the literal's terminating NUL is never picked.
        for (size_t i = 0; i < n; ++i) bytes.push_back("abc\r\n"[in.Next() % 5]);
        buffer.Append(bytes.data(), bytes.size());
        stream += bytes;
        break;
      }
      case 1: {  // a new target, only between scans
        // Leaving here consumes no operands; the bytes that follow are read as the next
        // operations.
        if (!scanner.finished() || target) break;
        Target t;
        // The remainder 0 to 3 maps onto the four kinds in their declared order.
        t.kind = static_cast<Target::Kind>(in.Next() % 4);
        t.length = in.Next() % 48;
        const size_t pattern_length = in.Next() % 4;
        for (size_t i = 0; i < pattern_length; ++i) t.pattern.push_back("abc\r\n"[in.Next() % 5]);
        t.include = in.Next() & 1;
        switch (t.kind) {
          case Target::kBypass: scanner.SetByPassScanner(); break;
          case Target::kLength: scanner.SetScanLength(t.length); break;
          case Target::kPattern: scanner.SetScanPattern(t.pattern, t.include); break;
          case Target::kPatternLimit:
            scanner.SetScanPatternWithLengthLimit(t.pattern, t.length, t.include);
            break;
        }
        target = t;
        break;
      }
      case 2: {  // scan
        if (!target) break;
        std::string out;
        const std::optional<std::string> expected = Expected(stream, *target, limit);
        const bool delivered = scanner.ScanBufferForData(buffer, &out);
        if (delivered != expected.has_value() || (delivered && out != *expected)) {
          *failure = "step " + std::to_string(step) + ": delivered=" + std::to_string(delivered) +
                     " out=" + std::to_string(out.size()) + " bytes, expected " +
                     (expected ? std::to_string(expected->size()) + " bytes" : "none");
          return false;
        }
        // The scanner may hold bytes it has already taken from the buffer, so both sizes count.
        // With 10 bytes in the model and 4 delivered, 6 must remain between the two.
        if (scanner.pending_size() + buffer.size() != stream.size() - out.size()) {
          *failure = "step " + std::to_string(step) + ": bytes lost or invented";
          return false;
        }
        if (delivered) {
          stream.erase(0, out.size());
          target.reset();
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace testing_model
}  // namespace net
