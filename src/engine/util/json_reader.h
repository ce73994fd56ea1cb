// The one reader for JSON text of outside origin (peers, servers, stored
// rule parameters).
#ifndef ENGINE_UTIL_JSON_READER_H_
#define ENGINE_UTIL_JSON_READER_H_

#include <cstddef>
#include <string>

#include <rapidjson/document.h>

namespace oxa {

// Deepest nesting of arrays and objects a text may have. The service's texts
// stay far below it (a policy set nests five levels, an OTAP answer three).
constexpr size_t kMaxJsonNestingDepth = 64;

// Parses |text| into |doc| without recursion that grows with the input (the
// module threads have small stacks). A text that nests arrays and objects
// deeper than kMaxJsonNestingDepth is refused as a parse error
// (kParseErrorTermination at the bracket that went too deep), so no value in
// |doc| is deeper than that when it is written back. On failure |doc| is null.
rapidjson::ParseResult ParseJsonText(const std::string& text, rapidjson::Document* doc);

}  // namespace oxa

#endif  // ENGINE_UTIL_JSON_READER_H_
