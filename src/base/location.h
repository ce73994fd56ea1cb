// Where a task was posted from: a function name (or any fixed text naming the
// posting place, such as "oxa::OXAEventHandlerBase::HandleOXAEvent"), the
// source file and the line. Holds pointers to static strings only, so passing
// one around never allocates.
#ifndef BASE_LOCATION_H_
#define BASE_LOCATION_H_

#include <string>

namespace base {

class Location {
 public:
  constexpr Location() = default;
  // |function_name| and |file_name| must outlive every copy (string literals).
  constexpr Location(const char* function_name, const char* file_name, int line_number)
      : function_name_(function_name), file_name_(file_name), line_number_(line_number) {}
  // A posting place given by name only.
  constexpr explicit Location(const char* function_name) : function_name_(function_name) {}

  constexpr const char* function_name() const { return function_name_; }
  constexpr const char* file_name() const { return file_name_; }
  constexpr int line_number() const { return line_number_; }

  // "function@file:line", or just the function name when no file is known.
  std::string ToString() const;

 private:
  const char* function_name_ = "";
  const char* file_name_ = "";
  int line_number_ = 0;
};

}  // namespace base

// The posting place in the calling function.
#define FROM_HERE ::base::Location(__func__, __FILE__, __LINE__)
// The posting place under an explicit name (a string literal).
#define FROM_HERE_WITH_EXPLICIT_FUNCTION(function_name) \
  ::base::Location(function_name, __FILE__, __LINE__)

#endif  // BASE_LOCATION_H_
