// A growable byte buffer with a read end and a write end, filled straight
// from a Tolm socket and emptied straight into one. Not locked: its owner
// (one connection) serialises every use.
#ifndef VPN_CONNECTION_NW_TCP_STREAM_BUFFER_H_
#define VPN_CONNECTION_NW_TCP_STREAM_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace net {

class NWTCPStreamBuffer {
 public:
  NWTCPStreamBuffer() = default;
  NWTCPStreamBuffer(const NWTCPStreamBuffer&) = delete;
  NWTCPStreamBuffer& operator=(const NWTCPStreamBuffer&) = delete;

  void Append(const char* data, size_t length);
  // Room for |length| bytes at the write end; growth compacts.
  void EnsureWriteCapacity(size_t length);
  // Reallocates to size() + n bytes, stored bytes first.
  void Expand(size_t n);

  // Reads everything the socket has. False on end of stream or a hard
  // error; true when the socket would block (or was interrupted).
  bool DirectAppendFromFd(int fd);
  // Sends |length| stored bytes (0: all) until done or the socket would
  // block. False when a send fails or returns 0.
  bool DirectRetrieveToFd(int fd, size_t length);

  std::string RetrieveAllAsString();
  // The first |n| stored bytes (all when fewer are stored).
  std::string RetrieveAsString(size_t n);

  uint64_t size() const { return size_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t read_offset() const { return read_offset_; }
  uint64_t write_offset() const { return write_offset_; }

 private:
  // A zero-filled block of |n| bytes receiving the stored bytes.
  void Reallocate(size_t n);

  std::unique_ptr<char[]> block_;
  uint64_t read_offset_ = 0;
  uint64_t write_offset_ = 0;
  uint64_t size_ = 0;
  uint64_t capacity_ = 0;
};

}  // namespace net

#endif  // VPN_CONNECTION_NW_TCP_STREAM_BUFFER_H_
