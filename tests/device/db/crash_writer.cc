// Writer for the crash-consistency test: loops grouped saves on a keyed file
// and reports each commit on stdout ("<group> <i>"), until it is killed.
// Usage: device_db_crash_writer <file> <key> <first i>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/logging.h"
#include "device/db/database_service.h"

namespace {

constexpr uint64_t kConnection = 0x1234ull << 32;
constexpr uint32_t kHostId = 0xFFFFFFF0u;

void Report(const char* group, long i) {
  std::printf("%s %ld\n", group, i);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  base::LoggingSettings settings;
  settings.logging_dest = base::LOG_TO_FILE;
  settings.log_file = "writer.log";
  base::InitLogging(settings);
  oxa::DatabaseService service(argv[1], argv[2]);
  if (!service.IsAvailable()) return 3;
  const long first = std::strtol(argv[3], nullptr, 10);
  // Bounded so that a writer whose test went away cannot run on for ever.
  for (long i = first; i < first + 100000; ++i) {
    const std::string tag = std::to_string(i);
    if (service.SaveAllKey(kConnection, "T_" + tag, "A_" + tag) != 0) return 4;
    Report("k", i);
    oxa::HostInfo host;
    host.host_id = kHostId;
    host.gateway_addr = "gw_" + tag;
    host.l1_crypt_key = "l1_" + tag;
    host.l2_crypt_key = "l2_" + tag;
    for (long j = 0; j < i; ++j) {
      host.L2_target_host_list.push_back({"", static_cast<uint32_t>(i * 1000 + j)});
    }
    if (service.SaveHostInfo(host) != 0) return 5;
    Report("h", i);
    std::vector<oxa::PolicyRuleRecord> rules;
    for (long j = 0; j < i; ++j) {
      oxa::PolicyRuleRecord rule;
      rule.name = "rule_" + std::to_string(j);
      rule.params = "set_" + tag;
      rules.push_back(rule);
    }
    if (service.ReplacePolicySetInDb(rules, 1, i) != 0) return 6;
    Report("p", i);
  }
  return 0;
}
