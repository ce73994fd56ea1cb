// RFC 4648 Base64 (standard alphabet, "=" padding): the one codec of the tree.
#ifndef BASE_BASE64_H_
#define BASE_BASE64_H_

#include <string>
#include <string_view>

namespace base {

// Encodes any bytes; the output length is always a multiple of four.
std::string Base64Encode(std::string_view bytes);

// Decodes |text| into |bytes|. Decoding stops at the first "=", so padding and
// anything after it are ignored; bits of an incomplete final group are
// dropped. A character outside the alphabet before that point fails the
// decode: returns false and leaves |bytes| empty.
bool Base64Decode(std::string_view text, std::string* bytes);

}  // namespace base

#endif  // BASE_BASE64_H_
