// The provisioning (OTAP) exchange as texts: the request body with the PIN
// hash, the reading of the answer, and the built-in sample answer. Bodies,
// keys, the PIN, its hash and the EAP PIN id are never logged.
#ifndef DEVICE_PROVISION_PROVISION_MESSAGES_H_
#define DEVICE_PROVISION_PROVISION_MESSAGES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace oxa {

class TolmEndpointConfig;

// Appended to the username before hashing; the provisioning service holds
// the same text. 25 printable ASCII characters. Never logged.
inline constexpr char kOtapPinHashSuffix[] = "Kv7#pQ2!xR9@mW4$zT6&nB3*d";
static_assert(sizeof(kOtapPinHashSuffix) == 26, "the suffix is 25 characters");

// The fields of a provisioning answer; everything but |result| is set only
// when |result| is 0.
struct OtapAnswer {
  int32_t result = 0;
  uint32_t host_id = 0;
  std::string host_key;  // "km"
  std::string kt;
  std::string ka;
  std::string gateway_addr;
  std::string eap_pin_id;
  std::string stun_server_host;
  int32_t stun_server_port = 0;
  std::vector<uint32_t> appserver_ids;
};

// HMAC-SHA-256 keyed with |pin_code| over |username| + kOtapPinHashSuffix, as
// 64 lowercase hex characters; empty when hashing failed.
std::string CaculateOtapPinHash(const std::string& pin_code, const std::string& username);

// The compact JSON request body, members in the fixed order. Missing
// description items are added to |config| with the empty text.
std::string CreateDeviceInfoJson(TolmEndpointConfig& config, const std::string& username,
                                 const std::string& pin_code, const std::string& application_id);

// Reads an answer: a non-zero |transport_result| is the result as it is;
// an unparsable or invalid answer, or a host id of 0, gives -1; a non-zero
// "result" of the service is the result. Fields are filled only on 0.
OtapAnswer ParseOtapAnswer(int32_t transport_result, const std::string& text);

// The sample answer that stands in for the service ("used_provision" 0):
// fresh random keys and EAP PIN id on every call, loopback names only.
// Always 0; |out| holds at most 1023 bytes.
int32_t MockOtapResponse(TolmEndpointConfig& config, const std::string& url,
                         const std::string& body, std::string* out);

}  // namespace oxa

#endif  // DEVICE_PROVISION_PROVISION_MESSAGES_H_
