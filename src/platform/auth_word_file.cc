/*
 * Opens the word's file once and makes every check on that descriptor, so swapping the path
 * afterwards cannot change what was checked. Type, owner and mode are tested before any content is
 * read, and the first broken rule ends the call.
 */
#include "platform/auth_word_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/local_service_protocol.h"

namespace platform {

bool ReadAuthWordFile(const std::string& path, const std::vector<uid_t>& owners, std::string* word,
                      std::string* why) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the S_ISREG test then rejects
  // it.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = std::string("cannot be opened without following a link: ") + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *why = "not a regular file";
    return false;
  }
  if (std::find(owners.begin(), owners.end(), st.st_uid) == owners.end()) {
    close(fd);
    *why = "owned by another user";
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    close(fd);
    *why = "group or other permissions set";
    return false;
  }
  // Larger than the longest valid file, so excess shows: 9 letters and a newline read as 10 and
  // trim to 9, while 11 bytes fail.
  char buffer[16] = {};
  const ssize_t n = read(fd, buffer, sizeof(buffer));
  close(fd);
  size_t length = n < 0 ? 0 : static_cast<size_t>(n);
  if (length == kAuthWordLength + 1 && buffer[kAuthWordLength] == '\n') --length;
  bool letters = length == kAuthWordLength;
  for (size_t i = 0; letters && i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(buffer[i]);
    letters = c < 0x80 && std::isalpha(c);
  }
  if (letters) word->assign(buffer, length);
  // The stack copy of the word does not outlive the call.
  explicit_bzero(buffer, sizeof(buffer));
  if (!letters) *why = "not exactly 9 ASCII letters";
  return letters;
}

}  // namespace platform
