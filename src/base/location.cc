#include "base/location.h"

#include <cstring>

namespace base {

std::string Location::ToString() const {
  std::string text = function_name_;
  if (file_name_ && *file_name_) {
    const char* slash = std::strrchr(file_name_, '/');
    text += '@';
    text += slash ? slash + 1 : file_name_;
    text += ':';
    text += std::to_string(line_number_);
  }
  return text;
}

}  // namespace base
