#include "engine/util/json_reader.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/reader.h>

namespace oxa {
namespace {

// Hands every event on to the document and refuses an array or object that
// opens past the depth limit.
class DepthLimitedHandler {
 public:
  explicit DepthLimitedHandler(rapidjson::Document* doc) : doc_(doc) {}

  bool Null() { return doc_->Null(); }
  bool Bool(bool b) { return doc_->Bool(b); }
  bool Int(int i) { return doc_->Int(i); }
  bool Uint(unsigned i) { return doc_->Uint(i); }
  bool Int64(int64_t i) { return doc_->Int64(i); }
  bool Uint64(uint64_t i) { return doc_->Uint64(i); }
  bool Double(double d) { return doc_->Double(d); }
  bool RawNumber(const char* str, rapidjson::SizeType length, bool copy) {
    return doc_->RawNumber(str, length, copy);
  }
  bool String(const char* str, rapidjson::SizeType length, bool copy) {
    return doc_->String(str, length, copy);
  }
  bool Key(const char* str, rapidjson::SizeType length, bool copy) {
    return doc_->Key(str, length, copy);
  }
  bool StartObject() { return Open() && doc_->StartObject(); }
  bool EndObject(rapidjson::SizeType members) {
    --depth_;
    return doc_->EndObject(members);
  }
  bool StartArray() { return Open() && doc_->StartArray(); }
  bool EndArray(rapidjson::SizeType elements) {
    --depth_;
    return doc_->EndArray(elements);
  }

 private:
  bool Open() { return ++depth_ <= kMaxJsonNestingDepth; }

  rapidjson::Document* doc_;
  size_t depth_ = 0;
};

}  // namespace

rapidjson::ParseResult ParseJsonText(const std::string& text, rapidjson::Document* doc) {
  rapidjson::ParseResult result;
  // Populate moves the one finished root value into |doc| when the generator
  // reports success and drops the partial values otherwise.
  auto generate = [&text, &result](rapidjson::Document& target) {
    rapidjson::MemoryStream memory(text.data(), text.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(memory);
    DepthLimitedHandler handler(&target);
    rapidjson::Reader reader;
    result = reader.Parse<rapidjson::kParseIterativeFlag>(input, handler);
    return !result.IsError();
  };
  doc->SetNull();
  doc->Populate(generate);
  return result;
}

}  // namespace oxa
