/*
 * Holds stored bytes as one contiguous run in a single block, with size_ equal to write_offset_
 * minus read_offset_. Filling moves the write end and draining moves the read end; the gap left in
 * front is regained when the buffer empties or is reallocated. Pointers into the block do not
 * survive growth or a send that shrinks it.
 */
#include "vpn/connection/nw_tcp_stream_buffer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "engine/util/tolm_socket_calls.h"
#include "vpn/connection/nw_tcp_log.h"

namespace net {

namespace {

// The least room gained when a read starts with no space left; if more than this is stored, growth
// matches the stored size instead.
constexpr size_t kFirstReadReserve = 16384;

// The Tolm calls take an int length.
int ClampToInt(uint64_t n) { return static_cast<int>(std::min<uint64_t>(n, INT_MAX)); }

}  // namespace

void NWTCPStreamBuffer::Append(const char* data, size_t length) {
  NW_DEBUG_LOG << "NWTCPStreamBuffer::Append, len=" << length;
  if (length == 0) return;
  EnsureWriteCapacity(length);
  memcpy(block_.get() + write_offset_, data, length);
  write_offset_ += length;
  size_ += length;
}

// Growing by at least the stored size keeps repeated appends from copying each time. With 100
// bytes stored and room for 20, asking for 30 gives a 200-byte block, while asking for 300 gives
// 400.
void NWTCPStreamBuffer::EnsureWriteCapacity(size_t length) {
  NW_DEBUG_LOG << "NWTCPStreamBuffer::EnsureWriteCapacity, len=" << length;
  if (capacity_ - write_offset_ < length) Expand(std::max<size_t>(size_, length));
}

void NWTCPStreamBuffer::Expand(size_t n) {
  NW_DEBUG_LOG << "begin NWTCPStreamBuffer::Expand, size=" << n << " size_=" << size_
               << " read_offset_=" << read_offset_;
  Reallocate(size_ + n);
}

void NWTCPStreamBuffer::Reallocate(size_t n) {
  std::unique_ptr<char[]> block(new char[n]());
  if (size_ > 0) memcpy(block.get(), block_.get() + read_offset_, size_);
  block_ = std::move(block);
  read_offset_ = 0;
  write_offset_ = size_;
  capacity_ = n;
}

bool NWTCPStreamBuffer::DirectAppendFromFd(int fd) {
  NW_DEBUG_LOG << "NWTCPStreamBuffer::DirectAppendFromFd, fd = " << fd;
  // A receive into zero bytes of room could return 0 and pass for end of stream, so there must be
  // room before each call; the loop grows the block again whenever it fills.
  if (capacity_ == write_offset_) EnsureWriteCapacity(kFirstReadReserve);
  int n;
  for (;;) {
    n = tolm_recv(fd, block_.get() + write_offset_, ClampToInt(capacity_ - write_offset_), 0);
    if (n < 1) break;
    NW_DEBUG_LOG << "NWTCPStreamBuffer::DirectAppendFromFd, nread = " << n;
    write_offset_ += n;
    size_ += n;
    if (write_offset_ == capacity_) EnsureWriteCapacity(size_);
  }
  if (n == 0) {
    NW_DEBUG_LOG << "NWTCPStreamBuffer::DirectAppendFromFd, nread == 0";
    return false;
  }
  // Copied first, since logging may change errno.
  const int error = errno;
  NW_DEBUG_LOG << "NWTCPStreamBuffer::DirectAppendFromFd, nread=" << n << ", errno=" << error
               << ", error=" << strerror(error);
  if (error == EAGAIN || error == EINTR || error == EWOULDBLOCK) return true;
  NW_PLAIN_LOG << "NWTCPStreamBuffer::DirectAppendFromFd failed, nread=" << n
               << ", errno=" << error << ", error=" << strerror(error);
  return false;
}

bool NWTCPStreamBuffer::DirectRetrieveToFd(int fd, size_t length) {
  if (length == 0 || length > size_) length = size_;
  VLOG(1) << "NWTCPStreamBuffer::DirectRetrieveToFd, fd = " << fd << ", len = " << length;
  while (length > 0) {
    const int c = tolm_send(fd, block_.get() + read_offset_, ClampToInt(length), 0);
    if (c > 0) {
      read_offset_ += c;
      size_ -= c;
      length -= c;
      continue;
    }
    if (c == 0) {
      NW_DEBUG_LOG << "NWTCPStreamBuffer::DirectRetrieveToFd failed, nsent=0, fd=" << fd
                   << ", len=" << length;
      return false;
    }
    const int error = errno;
    NW_DEBUG_LOG << "errno: " << error << ", EAGAIN: " << EAGAIN << ", EINTR: " << EINTR;
    // A partial send still counts as success; the caller sees from size() that bytes remain.
    if (error == EAGAIN || error == EINTR) break;
    NW_DEBUG_LOG << "NWTCPStreamBuffer::DirectRetrieveToFd failed, errno=" << error
                 << ",  fd=" << fd << ", len=" << length;
    return false;
  }
  if (size_ == 0) {
    read_offset_ = write_offset_ = 0;
  } else if (size_ < (capacity_ - write_offset_) / 2) {
    Reallocate(size_);
  }
  return true;
}

std::string NWTCPStreamBuffer::RetrieveAllAsString() {
  // No block exists before the first fill; size_ is then 0 and the literal stands in for a null
  // pointer.
  std::string out(block_ ? block_.get() + read_offset_ : "", size_);
  read_offset_ = write_offset_ = size_ = 0;
  return out;
}

std::string NWTCPStreamBuffer::RetrieveAsString(size_t n) {
  if (size_ < n || n == 0) return n == 0 ? std::string() : RetrieveAllAsString();
  std::string out(block_.get() + read_offset_, n);
  read_offset_ += n;
  size_ -= n;
  return out;
}

}  // namespace net
