// RapidJSON parses, edits and writes compact JSON.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

namespace {

// Parses a small object, reads values of several kinds, appends a member and writes the result
// without whitespace, then checks that truncated input is reported.
TEST(RapidjsonTest, ParsesEditsAndWritesCompactJson) {
  rapidjson::Document doc;
  doc.Parse(R"({ "result": 0, "host_keys": { "km": "a" }, "fgw_urls": ["x", "y"] })");
  ASSERT_FALSE(doc.HasParseError());
  EXPECT_EQ(doc["result"].GetInt(), 0);
  EXPECT_STREQ(doc["host_keys"]["km"].GetString(), "a");
  EXPECT_EQ(doc["fgw_urls"].Size(), 2u);
  // Member memory comes from the document's own allocator. The new member goes last, which the
  // exact text comparison below relies on.
  doc.AddMember("version", "1", doc.GetAllocator());

  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> writer(out);
  doc.Accept(writer);
  EXPECT_EQ(std::string(out.GetString()),
            R"({"result":0,"host_keys":{"km":"a"},"fgw_urls":["x","y"],"version":"1"})");

  rapidjson::Document broken;
  broken.Parse("{\"a\":");
  EXPECT_TRUE(broken.HasParseError());
}

}  // namespace
