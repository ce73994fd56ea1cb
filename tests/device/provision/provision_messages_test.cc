// The provisioning request and answer against outside oracles: python3's
// json (member order through object_pairs_hook) and hmac, and the openssl
// command-line tool.
#include "device/provision/provision_messages.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "device/provision/device_info.h"
#include "engine/deep_json.h"
#include "engine/util/json_reader.h"
#include "engine/registered_parameters.h"
#include "engine/tolm_endpoint_config.h"

namespace oxa {
namespace {

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// a command reads it.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs a shell command and returns its standard output.
std::string Run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // An empty result then fails the caller's comparison instead of crashing the test.
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The body as python3 reads it, one "path=value" per line in document order
// (objects flattened with "."), so that the order of members is checked too.
std::string PythonFlatten(const std::string& body) {
  WriteBytes("body.json", body);
  // The hook turns each JSON object into a list of (key, value) tuples, which is how walk tells an
  // object from an array. For example {"a":{"b":1}} prints a.b=1, while {"r":["q"]} prints
  // r=["q"].
  WriteBytes("flatten.py", R"PY(
import json, sys
def walk(prefix, pairs_or_value):
    if isinstance(pairs_or_value, list) and all(isinstance(p, tuple) for p in pairs_or_value) and pairs_or_value:
        for k, v in pairs_or_value:
            walk(prefix + "." + k if prefix else k, v)
    else:
        print(prefix + "=" + json.dumps(pairs_or_value if not isinstance(pairs_or_value, list) else
              [x for x in pairs_or_value], ensure_ascii=True))
doc = json.load(open("body.json", "rb"), object_pairs_hook=lambda pairs: list(pairs))
walk("", doc)
)PY");
  return Run("python3 flatten.py");
}

// The PIN is the HMAC key and the username followed by the suffix is the message. Both go through
// files so that quotes and non-ASCII bytes need no shell escaping, and end='' leaves no newline to
// strip.
std::string PythonPinHash(const std::string& pin, const std::string& username) {
  WriteBytes("pin.bin", pin);
  WriteBytes("msg.bin", username + kOtapPinHashSuffix);
  return Run("python3 -c \"import hmac,hashlib;print(hmac.new(open('pin.bin','rb').read(),"
             "open('msg.bin','rb').read(),hashlib.sha256).hexdigest(),end='')\"");
}

std::string OpensslPinHash(const std::string& pin, const std::string& username) {
  WriteBytes("pin.bin", pin);
  WriteBytes("msg.bin", username + kOtapPinHashSuffix);
  // The key goes through hexkey so that no byte of it meets the shell.
  std::string hex;
  char pair[3];
  // The unsigned type matters: a byte such as 0xc3 must print as "c3". As a negative char it would
  // be widened to ffffffc3 and cut to "ff".
  for (unsigned char c : pin) {
    std::snprintf(pair, sizeof(pair), "%02x", c);
    hex += pair;
  }
  std::string out = Run("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hex + " msg.bin");
  // openssl puts a label before the digest, so the 64 hex digits after the last "= " are taken and
  // the newline dropped. Without that mark the whole output is returned and shows up in the failed
  // comparison.
  auto pos = out.rfind("= ");
  return pos == std::string::npos ? out : out.substr(pos + 2, 64);
}

class ProvisionMessagesTest : public ::testing::Test {
 protected:
  TolmEndpointConfig config_;
};

TEST_F(ProvisionMessagesTest, BodyHasFixedMemberOrderAndStandardEscaping) {
  config_.AddConfigItemsFromStringMap({{"dev_prov_dev_serial", "SN1"},
                                       {"dev_prov_dev_os_type", "linux"},
                                       {"dev_prov_requirements", "req"}});
  // The literal is split because "\x01d" would be read as one hex escape.
  const std::string username = "a\"b\\c\x01" "d";
  const std::string body = CreateDeviceInfoJson(config_, username, "1234", "app.id");
  // No input contains a space, so finding one would mean the writer put whitespace between tokens.
  EXPECT_EQ(body.find(' '), std::string::npos);
  // Items that were not configured appear as empty text, except is_jailbreak, which is a JSON
  // boolean. The requirements text is wrapped in an array, and version is a string, not a number.
  const std::string expected =
      "device_info.serial=\"SN1\"\n"
      "device_info.os_type=\"linux\"\n"
      "device_info.os_version=\"\"\n"
      "device_info.device_name=\"\"\n"
      "device_info.device_model=\"\"\n"
      "device_info.device_brand=\"\"\n"
      "device_info.device_manufacture=\"\"\n"
      "device_info.device_type=\"\"\n"
      "device_info.software_version=\"\"\n"
      "device_info.wifi_mac=\"\"\n"
      "device_info.blue_tooth_mac=\"\"\n"
      "device_info.imei=\"\"\n"
      "device_info.is_jailbreak=false\n"
      "email=\"a\\\"b\\\\c\\u0001d\"\n"
      "pin_hash=\"" + PythonPinHash("1234", username) + "\"\n"
      "requirements=[\"req\"]\n"
      "application_id=\"app.id\"\n"
      "version=\"1\"\n";
  EXPECT_EQ(PythonFlatten(body), expected);
  // A missing description item is added with the empty text.
  EXPECT_TRUE(config_.HasConfig("dev_prov_dev_imei"));
  // The default "x" would come back for a missing item, so "" shows that the item is really there.
  EXPECT_EQ(config_.GetString("dev_prov_dev_imei", false, "x"), "");
}

TEST_F(ProvisionMessagesTest, JailbreakIsTrueOnlyForAPositiveNumber) {
  const struct {
    const char* value;  // null: item missing
    const char* json;
  } cases[] = {{"1", "true"}, {"0", "false"}, {"true", "false"}, {nullptr, "false"}};
  for (const auto& c : cases) {
    TolmEndpointConfig config;
    if (c.value != nullptr) config.AddConfigItemsFromStringMap({{"dev_prov_dev_is_jailbreak", c.value}});
    const std::string body = CreateDeviceInfoJson(config, "u", "p", "a");
    // The closing brace also pins the flag as the last member of device_info.
    EXPECT_NE(body.find(std::string("\"is_jailbreak\":") + c.json + "}"), std::string::npos)
        << (c.value ? c.value : "(missing)");
  }
}

TEST_F(ProvisionMessagesTest, PinHashMatchesPythonAndOpenssl) {
  // Besides a plain pair, the rows cover an empty username, where the message is the suffix alone,
  // multi-byte UTF-8 in both parts, and an empty key.
  const struct {
    std::string username, pin;
  } cases[] = {{"alice@example.com", "1234"},
               {"", "0000"},
               {"\xc3\xa9l\xc3\xa8ve@\xe4\xbe\x8b.cn", "\xe5\xaf\x86\xe7\xa0\x81"},
               {"bob", ""}};
  for (const auto& c : cases) {
    const std::string hash = CaculateOtapPinHash(c.pin, c.username);
    // SHA-256 gives 32 bytes, two hex digits each.
    EXPECT_EQ(hash.size(), 64u);
    EXPECT_EQ(hash, PythonPinHash(c.pin, c.username)) << c.username;
    // An empty PIN would leave hexkey: without digits, so that row is checked against Python only.
    if (!c.pin.empty()) {
      EXPECT_EQ(hash, OpensslPinHash(c.pin, c.username)) << c.username;
    }
  }
}

// The fields are read at raw byte offsets, so this test pins the struct's layout: model at 0 to
// 255, serial at 256 to 319, OS type at 320 to 335. A reordered or resized field breaks it.
TEST_F(ProvisionMessagesTest, DeviceInfoFieldsAreFixedWidthWithoutTerminator) {
  config_.AddConfigItemsFromStringMap({{"dev_prov_dev_serial", std::string(70, 'S')},
                                       {"dev_prov_dev_os_type", "os"},
                                       {"dev_prov_dev_model", "model"}});
  auto info = CreateDeviceInfo(config_);
  const auto* bytes = reinterpret_cast<const char*>(info.get());
  // The 70-character serial is cut to the field's 64 bytes, with no room kept for a terminating
  // zero.
  EXPECT_EQ(std::string(bytes + 256, 64), std::string(64, 'S'));
  // Shorter values are padded with zeros to the full width: 2 + 14 = 16 here, 5 + 251 = 256 for
  // the model below.
  EXPECT_EQ(std::string(bytes + 320, 16), std::string("os") + std::string(14, '\0'));
  EXPECT_EQ(std::string(bytes, 256), std::string("model") + std::string(251, '\0'));
  EXPECT_EQ(std::string(bytes + 336, 96), std::string(96, '\0'));
  EXPECT_FALSE(config_.HasConfig("dev_prov_dev_os_ver"));  // read without adding
}

// A fragment without outer braces, so that cases can build an answer with or without the keys.
constexpr char kKeys[] = R"("host_keys":{"km":"K1","kt":"K2","ka":"K3"})";

// The extra members must be empty or start with a comma. There is no host_id in the base, so a
// case that should succeed has to add one.
std::string Answer(const std::string& members) {
  return std::string("{") + kKeys + R"(,"fgw_url":"gw","eap_pin_id":"pid")" + members + "}";
}

// A transport failure gives -1 even when the body is good. A non-zero result from the server is
// passed on without the other members being required. Otherwise host_id must be an integer from 1
// to 4294967294, the keys, gateway and PIN id must be present, and a wrongly typed optional member
// still spoils the whole answer. A missing result counts as 0.
TEST(OtapAnswerTest, ResultsOfTheAnswerTable) {
  const struct {
    int32_t transport;
    std::string text;
    int32_t result;
  } cases[] = {
      {-1, Answer(R"(,"host_id":5)"), -1},
      {0, "not json", -1},
      {0, "[1,2]", -1},
      {0, Answer(R"(,"result":3,"host_id":0)"), 3},
      {0, R"({"result":3})", 3},
      {0, Answer(R"(,"host_id":0)"), -1},
      {0, Answer(""), -1},  // host_id missing reads 0
      {0, Answer(R"(,"host_id":-1)"), -1},
      {0, Answer(R"(,"host_id":4294967295)"), -1},
      {0, Answer(R"(,"host_id":"7")"), -1},
      {0, Answer(R"(,"host_id":7.5)"), -1},
      {0, Answer(R"(,"host_id":4294967294)"), 0},
      {0, Answer(R"(,"result":"0","host_id":7)"), -1},
      {0, std::string("{") + R"("host_id":7,"fgw_url":"gw","eap_pin_id":"p"})", -1},
      {0, std::string("{") + kKeys + R"(,"host_id":7,"eap_pin_id":"p"})", -1},
      {0, std::string("{") + kKeys + R"(,"host_id":7,"fgw_url":"gw"})", -1},
      {0, Answer(R"(,"host_id":7,"stun_server_port":"x")"), -1},
      {0, Answer(R"(,"host_id":7,"endpoints":[{"server_host_id":2},3])"), -1},
      {0, Answer(R"(,"host_id":7,"endpoints":{})"), -1},
      {0, Answer(R"(,"host_id":7,"fgw_urls":5)"), -1},
  };
  for (const auto& c : cases) {
    OtapAnswer answer = ParseOtapAnswer(c.transport, c.text);
    EXPECT_EQ(answer.result, c.result) << c.text;
    // A failed answer must not carry a host id or key that a caller could pick up.
    if (answer.result != 0) {
      EXPECT_EQ(answer.host_id, 0u);
      EXPECT_TRUE(answer.host_key.empty());
    }
  }
}

TEST(OtapAnswerTest, FieldsOfAGoodAnswer) {
  OtapAnswer a;
  // The host id lies above 2^31, so a signed 32-bit read would fail here. "fgw_urls" wins over the
  // "gw" in "fgw_url", and the empty endpoint object still yields an entry, with id 0.
  a = ParseOtapAnswer(0, Answer(R"(,"host_id":4294967294,"fgw_urls":"g1, g2",)"
                                R"("stun_server_host":"s","endpoints":[{"server_host_id":9},{}])"));
  ASSERT_EQ(a.result, 0);
  EXPECT_EQ(a.host_id, 4294967294u);
  EXPECT_EQ(a.host_key, "K1");
  EXPECT_EQ(a.kt, "K2");
  EXPECT_EQ(a.ka, "K3");
  EXPECT_EQ(a.gateway_addr, "g1, g2");
  EXPECT_EQ(a.eap_pin_id, "pid");
  EXPECT_EQ(a.stun_server_host, "s");
  EXPECT_EQ(a.stun_server_port, 0);
  EXPECT_EQ(a.appserver_ids, (std::vector<uint32_t>{9, 0}));
  // Without "fgw_urls" the gateway falls back to "fgw_url".
  a = ParseOtapAnswer(0, Answer(R"(,"host_id":1)"));
  ASSERT_EQ(a.result, 0);
  EXPECT_EQ(a.gateway_addr, "gw");
  EXPECT_TRUE(a.appserver_ids.empty());
}

// An OTAP answer is up to 16 MiB from the server, read on the provisioning
// module thread: nesting past the limit reads as a parse error.
TEST(OtapAnswerTest, NestingPastTheLimitIsAParseErrorOnAModuleThreadStack) {
  // The last two rows sit on the edge: the answer's own object takes one level, so limit - 1
  // arrays inside it reach exactly the limit and pass, while limit arrays go one past it.
  const size_t limit = oxa::kMaxJsonNestingDepth;
  // Used below inside a JSON string, where brackets are text and must not count as nesting.
  const std::string brackets(10000, '[');
  const struct {
    std::string text;
    int32_t result;
  } cases[] = {
      {std::string(2000, '['), -1},
      {std::string(16 << 20, '['), -1},
      {oxa_test::MemberA(oxa_test::NestedArrays(5000)), -1},
      {oxa_test::NestedObjects(200000), -1},
      {Answer(R"(,"host_id":7,"x":)" + oxa_test::NestedArrays(limit)), -1},
      {Answer(R"(,"host_id":7,"x":)" + oxa_test::NestedArrays(limit - 1)), 0},
  };
  for (const auto& c : cases) {
    OtapAnswer answer;
    ASSERT_TRUE(oxa_test::RunOnModuleThreadStack([&] { answer = ParseOtapAnswer(0, c.text); }));
    // The text can be 16 MiB long, so only its start goes into a failure message.
    EXPECT_EQ(answer.result, c.result) << c.text.substr(0, 80);
  }
  OtapAnswer in_string;
  ASSERT_TRUE(oxa_test::RunOnModuleThreadStack([&] {
    in_string = ParseOtapAnswer(0, Answer(R"(,"host_id":7,"stun_server_host":")" + brackets + "\""));
  }));
  EXPECT_EQ(in_string.result, 0);
  EXPECT_EQ(in_string.stun_server_host, brackets);
}

TEST_F(ProvisionMessagesTest, SampleAnswerIsFreshReadableAndNamesNoRealServer) {
  // This parameter lives outside the fixture and is not reset with config_, so the test sets it
  // first and puts it back to 0 at the end.
  param::test_param_provision_otap_mock_ret().set_value(0);
  std::string first, second;
  EXPECT_EQ(MockOtapResponse(config_, "https://x", "body", &first), 0);
  // The first call found no "used_host_id" and added it as "0", which is why the first sample is
  // rejected further down and the second, with 1234, is accepted.
  EXPECT_EQ(config_.GetString("used_host_id", false, "unset"), "0");
  config_.AddConfigItemsFromStringMap({{"used_host_id", "1234"}});
  EXPECT_EQ(MockOtapResponse(config_, "", "", &second), 0);
  EXPECT_LE(first.size(), 1023u);
  EXPECT_NE(first, second);

  const OtapAnswer zero = ParseOtapAnswer(0, first);
  EXPECT_EQ(zero.result, -1);  // host id 0
  const OtapAnswer a = ParseOtapAnswer(0, second);
  ASSERT_EQ(a.result, 0) << second.size();
  EXPECT_EQ(a.host_id, 1234u);
  EXPECT_EQ(a.appserver_ids, (std::vector<uint32_t>{2}));
  EXPECT_EQ(a.gateway_addr, "localhost, localhost");
  EXPECT_EQ(a.stun_server_host, "localhost, ip6-localhost");
  const std::regex key("[A-Za-z0-9]{16}");
  for (const auto* k : {&a.host_key, &a.kt, &a.ka}) EXPECT_TRUE(std::regex_match(*k, key));
  EXPECT_NE(a.host_key, a.kt);
  // Letter groups of 3, 4, 4 and 3, as in abc-defg-hijk-lmn.
  EXPECT_TRUE(std::regex_match(a.eap_pin_id, std::regex("[A-Za-z]{3}-[A-Za-z]{4}-[A-Za-z]{4}-[A-Za-z]{3}")));
  std::string third;
  MockOtapResponse(config_, "", "", &third);
  // The configuration has not changed since the second sample, so a differing key can only come
  // from fresh generation.
  EXPECT_NE(ParseOtapAnswer(0, third).host_key, a.host_key);

  param::test_param_provision_otap_mock_ret().set_value(3);
  MockOtapResponse(config_, "", "", &third);
  // The parameter becomes the sample's "result", and the parser passes it on although the host id
  // is still 1234.
  EXPECT_EQ(ParseOtapAnswer(0, third).result, 3);
  param::test_param_provision_otap_mock_ret().set_value(0);
}

}  // namespace
}  // namespace oxa
