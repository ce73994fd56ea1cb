// Outside JSON through every reader of the device that takes it: the policy
// set (and each rule it gives, written out and read back as the database
// does), the policy datagram with its content, the OTAP answer and the flat
// maps of the delegation answer. The readers run on a thread with the module
// threads' stack size, so that a stack fault shows at the depth the engine
// meets it.
//
// UBSan's pointer-overflow check is left out for this target (and the
// libraries it reads JSON with): RapidJSON 1.1 adds an offset to its null
// stack pointer on its first push, a known report in that third-party code.
// Every other check stays on.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "device/policy/device_policy_synchronizer.h"
#include "device/policy/policy_rule.h"
#include "device/policy/policy_set.h"
#include "device/provision/provision_messages.h"
#include "engine/deep_json.h"
#include "engine/util/json_map.h"
#include "quiet_logging.h"

namespace {

[[noreturn]] void Violation(const char* what) {
  std::fprintf(stderr, "JSON reader promise broken: %s\n", what);
  std::abort();
}

void ReadPolicySet(const std::string& content) {
  bool usable = false;
  for (const auto& [name, rule] : oxa::ParsePolicySetContent(content, &usable)) {
    if (name != rule->name()) Violation("rule stored under another name");
    // What the database keeps must read back as the same rule.
    const std::string params = rule->Serialize();
    auto stored = oxa::PolicyRuleFactory::CreatePolicyRuleFromRecord(
        rule->name(), rule->target_type(), rule->is_enabled(), rule->description(),
        rule->created(), rule->updated(), params);
    if (!stored) Violation("stored rule not recreated");
    if (stored->Serialize() != params) Violation("stored rule reads back differently");
  }
}

void ReadAll(const std::string& text) {
  ReadPolicySet(text);

  oxa::PolicySetDatagram datagram;
  if (oxa::DevicePolicySynchronizer::Deserialize(reinterpret_cast<const uint8_t*>(text.data()),
                                                 text.size(), &datagram))
    ReadPolicySet(datagram.content);

  const oxa::OtapAnswer answer = oxa::ParseOtapAnswer(0, text);
  if (answer.result == 0 && answer.host_id == 0) Violation("OTAP answer without a host id");

  oxa::StringMap map;
  oxa::json2map(text, &map);
  // Every value comes back as a string member, so the map reads back whole.
  oxa::StringMap again;
  oxa::json2map(oxa::map2json(map), &again);
  if (again != map) Violation("map does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Refused texts are logged, on channels too.
  oxa_fuzz::QuietLogging();
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!oxa_test::RunOnModuleThreadStack([&text] { ReadAll(text); }))
    Violation("no thread for the readers");
  return 0;
}
