// The authorisation word shared by the engine and the local route service,
// read from a protected file: regular (not followed through a symlink),
// owned by one of the allowed uids, no group or other permission bits, and
// exactly 9 ASCII letters with an optional newline. Only the path and the
// rule broken are ever reported, never the content.
#ifndef PLATFORM_AUTH_WORD_FILE_H_
#define PLATFORM_AUTH_WORD_FILE_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// True with the word in |*word|; false with the rule broken in |*why|.
bool ReadAuthWordFile(const std::string& path, const std::vector<uid_t>& owners, std::string* word,
                      std::string* why);

}  // namespace platform

#endif  // PLATFORM_AUTH_WORD_FILE_H_
