// Flat JSON objects to string maps and back (provisioning and device
// information messages). Nothing here logs the texts: they carry PIN hashes
// and keys.
#ifndef ENGINE_UTIL_JSON_MAP_H_
#define ENGINE_UTIL_JSON_MAP_H_

#include <map>
#include <string>

#include <rapidjson/document.h>

namespace oxa {

using StringMap = std::map<std::string, std::string>;

// Clears |out|; each member of a JSON object becomes one entry: strings as
// they are, any other value as its compact JSON text. Anything that is not
// a JSON object leaves the map empty.
void json2map(const std::string& text, StringMap* out);
// One string member per entry, in key order, compact; numbers are written
// as strings too.
std::string map2json(const StringMap& map);
// Compact JSON text of a value.
std::string json_to_text(const rapidjson::Value& value);
// A string value as it is; any other value as its compact JSON text (whose
// length alone is logged).
std::string StringifyJsonObject(const rapidjson::Value& value);
// "{{k,v}, {k,v}, }" for log lines of maps that hold no secrets.
std::string map_to_text(const StringMap& map);

}  // namespace oxa

#endif  // ENGINE_UTIL_JSON_MAP_H_
