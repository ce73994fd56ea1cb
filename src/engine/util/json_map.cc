/*
 * Converts between string maps and JSON objects with rapidjson. json2map flattens one level and
 * keeps nested values as JSON text made by json_to_text. map2json writes strings only, so types do
 * not survive a round trip: the number 5 is read as the text 5 and written back in quotes.
 */
#include "engine/util/json_map.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/logging.h"
#include "engine/util/json_reader.h"

namespace oxa {

std::string json_to_text(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  // Accept recurses once per nesting level; values parsed by ParseJsonText stay within its depth
  // limit.
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string StringifyJsonObject(const rapidjson::Value& value) {
  if (value.IsString()) return std::string(value.GetString(), value.GetStringLength());
  std::string text = json_to_text(value);
  // The values of provisioning answers include the host keys: the length
  // only, never the text.
  LOG(INFO) << "oxa::StringifyJsonObject" << " return value: " << text.size() << " bytes";
  return text;
}

void json2map(const std::string& text, StringMap* out) {
  out->clear();
  rapidjson::Document doc;
  if (ParseJsonText(text, &doc).IsError() || !doc.IsObject()) return;
  // Assignment lets the last of several equal names win: {"a":1,"a":2} leaves "2".
  for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
    std::string key(it->name.GetString(), it->name.GetStringLength());
    const rapidjson::Value& value = it->value;
    (*out)[key] = value.IsString() ? std::string(value.GetString(), value.GetStringLength())
                                   : json_to_text(value);
  }
}

std::string map2json(const StringMap& map) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  for (const auto& [key, value] : map) {
    // Lengths are passed explicitly so that a NUL inside a key or value does not cut it short.
    writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  }
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Nothing is escaped, so the text cannot be split back reliably.
std::string map_to_text(const StringMap& map) {
  std::string text = "{";
  for (const auto& [key, value] : map) text += "{" + key + "," + value + "}, ";
  return text + "}";
}

}  // namespace oxa
