/*
 * Converts between the provisioning exchange and its JSON texts. CreateDeviceInfoJson gathers the
 * device description from configuration and adds the account data with a PIN hash; ParseOtapAnswer
 * turns the reply into an OtapAnswer, checking transport, syntax, service result and host id in
 * that order before ReadAnswerFields takes the remaining members. MockOtapResponse writes a reply
 * in the shape that parser reads. The texts are built and read without shared state, apart from
 * the configuration object passed in.
 */
#include "device/provision/provision_messages.h"

#include <arpa/inet.h>

#include <cstdio>
#include <limits>

#include "base/rand_util.h"
#include "client/ryl_quic_encrypter_if.h"
#include "device/provision/provision_log.h"
#include "engine/registered_parameters.h"
#include "engine/test_hooks.h"
#include "engine/tolm_endpoint_config.h"
#include "engine/util/json_reader.h"
#include "rapidjson/document.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace oxa {
namespace {

constexpr char kParseOp[] = "oxa::DeviceProvisionHandler::CreateOtapAuthenticateResp";

// The device description: JSON member, configuration item.
constexpr const char* kDeviceInfoMembers[][2] = {
    {"serial", "dev_prov_dev_serial"},
    {"os_type", "dev_prov_dev_os_type"},
    {"os_version", "dev_prov_dev_os_ver"},
    {"device_name", "dev_prov_dev_name"},
    {"device_model", "dev_prov_dev_model"},
    {"device_brand", "dev_prov_dev_brand"},
    {"device_manufacture", "dev_prov_dev_manufacture"},
    {"device_type", "dev_prov_dev_type"},
    {"software_version", "dev_prov_dev_soft_ver"},
    {"wifi_mac", "dev_prov_dev_wifi_mac"},
    {"blue_tooth_mac", "dev_prov_dev_blue_tooth_mac"},
    {"imei", "dev_prov_dev_imei"},
};

// Passing the length keeps NUL bytes inside the text, which the writer then escapes; a plain C
// string would end at the first one.
void WriteString(rapidjson::Writer<rapidjson::StringBuffer>& writer, const std::string& text) {
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// Reads an optional string member: false when present with another type.
bool ReadOptionalString(const rapidjson::Value& object, const char* name, std::string* out) {
  // An absent member is a success that leaves *out as it was, so a value set earlier acts as the
  // default.
  auto it = object.FindMember(name);
  if (it == object.MemberEnd()) return true;
  if (!it->value.IsString()) return false;
  out->assign(it->value.GetString(), it->value.GetStringLength());
  return true;
}

// A missing member and one of another type both fail and leave *out unchanged. An empty string
// passes.
bool ReadRequiredString(const rapidjson::Value& object, const char* name, std::string* out) {
  auto it = object.FindMember(name);
  if (it == object.MemberEnd() || !it->value.IsString()) return false;
  out->assign(it->value.GetString(), it->value.GetStringLength());
  return true;
}

// Letters and digits drawn from the system generator.
std::string RandomText(size_t length, bool digits) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Both bounds of RandInt are inclusive: 0 to 51 covers the 52 letters, 0 to 61 adds the ten
  // digits that follow them. Reordering the alphabet would break this cut.
  const int last = digits ? 61 : 51;
  std::string text;
  text.reserve(length);
  for (size_t i = 0; i < length; ++i) text.push_back(kAlphabet[base::RandInt(0, last)]);
  return text;
}

// Fills |answer| from a parsed service answer whose "result" is 0 and whose
// "host_id" is valid; false when a member has the wrong shape.
bool ReadAnswerFields(const rapidjson::Value& doc, OtapAnswer* answer) {
  auto keys = doc.FindMember("host_keys");
  if (keys == doc.MemberEnd() || !keys->value.IsObject()) return false;
  if (!ReadRequiredString(keys->value, "km", &answer->host_key) ||
      !ReadRequiredString(keys->value, "kt", &answer->kt) ||
      !ReadRequiredString(keys->value, "ka", &answer->ka))
    return false;
  if (!ReadRequiredString(doc, "fgw_url", &answer->gateway_addr)) return false;
  // Writes to the same field as "fgw_url" just above, so the order matters: with "fgw_url" "a" and
  // "fgw_urls" "b, c" the result is "b, c", and without "fgw_urls" it stays "a".
  if (!ReadOptionalString(doc, "fgw_urls", &answer->gateway_addr)) return false;
  if (!ReadRequiredString(doc, "eap_pin_id", &answer->eap_pin_id)) return false;
  if (!ReadOptionalString(doc, "stun_server_host", &answer->stun_server_host)) return false;
  auto port = doc.FindMember("stun_server_port");
  if (port != doc.MemberEnd()) {
    if (!port->value.IsInt()) return false;
    answer->stun_server_port = port->value.GetInt();
  }
  auto endpoints = doc.FindMember("endpoints");
  if (endpoints != doc.MemberEnd()) {
    if (!endpoints->value.IsArray()) return false;
    for (const auto& element : endpoints->value.GetArray()) {
      if (!element.IsObject()) return false;
      // An endpoint without "server_host_id" adds 0, so appserver_ids keeps one entry per endpoint
      // in the order of the answer.
      uint32_t id = 0;
      auto server = element.FindMember("server_host_id");
      if (server != element.MemberEnd()) {
        if (!server->value.IsUint()) return false;
        id = server->value.GetUint();
      }
      answer->appserver_ids.push_back(id);
    }
  }
  return true;
}

}  // namespace

std::string CaculateOtapPinHash(const std::string& pin_code, const std::string& username) {
  std::string hash;
  RylQuicEncrypterIF::CaculatePinHashForOTAP(hash, pin_code, username + kOtapPinHashSuffix);
  return hash;
}

std::string CreateDeviceInfoJson(TolmEndpointConfig& config, const std::string& username,
                                 const std::string& pin_code, const std::string& application_id) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("device_info");
  writer.StartObject();
  for (const auto& member : kDeviceInfoMembers) {
    writer.Key(member[0]);
    WriteString(writer, config.GetString(member[1], true, ""));
  }
  writer.Key("is_jailbreak");
  // Asking HasConfig first means an absent item counts as false without being read, unlike the
  // description items above.
  const bool jailbreak = config.HasConfig("dev_prov_dev_is_jailbreak") &&
                         config.GetBool("dev_prov_dev_is_jailbreak", false, false);
  writer.Bool(jailbreak);
  writer.EndObject();
  writer.Key("email");
  WriteString(writer, username);
  // The body carries the hash, not the PIN. The hash also covers the username, so it matches only
  // together with the "email" sent beside it.
  writer.Key("pin_hash");
  WriteString(writer, CaculateOtapPinHash(pin_code, username));
  writer.Key("requirements");
  // The configured text goes in whole as a single element: "a,b" gives ["a,b"], and an empty text
  // gives [""].
  writer.StartArray();
  WriteString(writer, config.GetString("dev_prov_requirements", true, ""));
  writer.EndArray();
  writer.Key("application_id");
  WriteString(writer, application_id);
  writer.Key("version");
  // Sent as a JSON string, not as a number.
  writer.String("1");
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

OtapAnswer ParseOtapAnswer(int32_t transport_result, const std::string& text) {
  OtapAnswer answer;
  // The text is not looked at when transport failed, so it may be empty or partial here.
  if (transport_result != 0) {
    answer.result = transport_result;
    return answer;
  }
  rapidjson::Document doc;
  if (ParseJsonText(text, &doc).IsError()) {
    PROV_ERROR("%s, parse resp error", kParseOp);
    answer.result = -1;
    return answer;
  }
  if (!doc.IsObject()) {
    PROV_ERROR("%s, invalid resp", kParseOp);
    answer.result = -1;
    return answer;
  }
  int32_t op_result = 0;
  auto result = doc.FindMember("result");
  // An answer without "result" counts as 0 and goes on to the host id check.
  if (result != doc.MemberEnd()) {
    if (!result->value.IsInt()) {
      PROV_ERROR("%s, invalid resp", kParseOp);
      answer.result = -1;
      return answer;
    }
    op_result = result->value.GetInt();
  }
  // Tested before the host id and keys are required, so a refusal that carries only "result" still
  // reports the service's own code instead of -1.
  if (op_result != 0) {
    PROV_ERROR("%s, op_res: %d", kParseOp, op_result);
    answer.result = op_result;
    return answer;
  }
  // A host id is a JSON integer in 1..0xFFFFFFFE; 0xFFFFFFFF is no host.
  uint32_t host_id = 0;
  auto host = doc.FindMember("host_id");
  if (host != doc.MemberEnd()) {
    // IsUint turns down strings, negative numbers, fractions and values above 32 bits; 5 passes,
    // while -5 and 5.0 do not. An absent member leaves host_id at 0 for the next check.
    if (!host->value.IsUint() || host->value.GetUint() == 0xFFFFFFFFu) {
      PROV_ERROR("%s, invalid resp", kParseOp);
      answer.result = -1;
      return answer;
    }
    host_id = host->value.GetUint();
  }
  if (host_id == 0) {
    PROV_ERROR("%s, host_id is 0", kParseOp);
    answer.result = -1;
    return answer;
  }
  // Filled apart from answer because ReadAnswerFields can fail after storing some keys: the error
  // path then returns an object holding only the result. On success, filled.result is still its
  // initial 0.
  OtapAnswer filled;
  filled.host_id = host_id;
  if (!ReadAnswerFields(doc, &filled)) {
    PROV_ERROR("%s, invalid resp", kParseOp);
    answer.result = -1;
    return answer;
  }
  PROV_INFO("%s, host_id: %u, gateway_addr: %s", kParseOp, filled.host_id,
            filled.gateway_addr.c_str());
  return filled;
}

int32_t MockOtapResponse(TolmEndpointConfig& config, const std::string& /*url*/,
                         const std::string& /*body*/, std::string* out) {
  // This value goes into the "result" member while the function itself returns 0, so a non-zero
  // setting reaches ParseOtapAnswer as a service refusal, not as a transport failure.
  const int32_t result = param::test_param_provision_otap_mock_ret().value();
  // Without a configured id the answer carries host id 0, which ParseOtapAnswer reports as -1.
  const uint32_t host_id = config.GetUint32("used_host_id", true, 0);
  in_addr server{};
  uint32_t server_host_id = 0;
  if (inet_pton(AF_INET, GetTestHostId().c_str(), &server) == 1)
    server_host_id = ntohl(server.s_addr);
  // Letters only, in groups of 3, 4, 4 and 3: 17 characters with the dashes.
  const std::string pin_id = RandomText(3, false) + "-" + RandomText(4, false) + "-" +
                             RandomText(4, false) + "-" + RandomText(3, false);
  char buffer[1024];
  const int length = std::snprintf(
      buffer, sizeof(buffer),
      "{\"host_keys\":{\"ka\":\"%s\",\"km\":\"%s\",\"kt\":\"%s\"},"
      "\"encryption_mode\":\"TOLM_ECDH_PSK_WITH_AES_256_CTR_SHA256\","
      "\"eap_pin_id\":\"%s\",\"result\":%d,\"host_id\":%u,\"result_desc\":\"xxx\","
      "\"endpoints\":[{\"server_app_id\":\"com.vadrok.service.proxy\",\"server_host_id\":%u}],"
      "\"fgw_url\":\"localhost\",\"fgw_urls\":\"localhost, localhost\","
      "\"stun_server_host\":\"localhost, ip6-localhost\",\"stun_server_port\":0}",
      RandomText(16, true).c_str(), RandomText(16, true).c_str(), RandomText(16, true).c_str(),
      pin_id.c_str(), result, host_id, server_host_id);
  // snprintf returns the length the full text would need, which can exceed the buffer. For 1100
  // the copy stops at 1023 bytes, leaving out the closing NUL; a negative return gives an empty
  // text.
  out->assign(buffer, length < 0 ? 0 : std::min<size_t>(length, sizeof(buffer) - 1));
  return 0;
}

}  // namespace oxa
