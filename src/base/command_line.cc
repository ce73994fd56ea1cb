/*
 * Parses an argument vector into a program name, a switch map and a list of plain arguments, and
 * keeps one process-wide instance of the result. Init fills that instance inside a call_once and
 * then sets a flag with release order. InitializedForCurrentProcess loads the flag with acquire
 * order, so a thread that sees true also sees the parsed contents.
 */
#include "base/command_line.h"

#include <atomic>
#include <mutex>

namespace base {
namespace {

std::once_flag g_init_once;
std::atomic<bool> g_initialized{false};

// Leaked: readers may run on any thread until the process ends.
CommandLine* ProcessCommandLine() {
  static CommandLine* line = new CommandLine();
  return line;
}

}  // namespace

bool CommandLine::Init(int argc, const char* const* argv) {
  bool first = false;
  std::call_once(g_init_once, [&] {
    *ProcessCommandLine() = CommandLine(argc, argv);
    g_initialized.store(true, std::memory_order_release);
    first = true;
  });
  return first;
}

bool CommandLine::InitializedForCurrentProcess() {
  return g_initialized.load(std::memory_order_acquire);
}

CommandLine* CommandLine::ForCurrentProcess() { return ProcessCommandLine(); }

CommandLine::CommandLine(int argc, const char* const* argv) {
  if (argc <= 0 || argv == nullptr) return;
  program_ = argv[0] ? argv[0] : "";
  bool switches_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i] ? argv[i] : "";
    // A lone "-" is too short to be a switch and stays a plain argument.
    if (switches_done || arg.size() < 2 || arg[0] != '-') {
      args_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      switches_done = true;
      continue;
    }
    size_t start = arg[1] == '-' ? 2 : 1;
    size_t eq = arg.find('=', start);
    // Only the first '=' splits: "--a=b=c" has start 2 and eq 3, giving name "a" and value "b=c".
    std::string name = arg.substr(start, eq == std::string::npos ? std::string::npos : eq - start);
    std::string value = eq == std::string::npos ? std::string() : arg.substr(eq + 1);
    switches_[name] = value;  // a repeated switch: the later one wins
  }
}

std::string CommandLine::GetSwitchValueASCII(const std::string& name) const {
  auto it = switches_.find(name);
  return it == switches_.end() ? std::string() : it->second;
}

void CommandLine::AppendSwitchASCII(const std::string& name, const std::string& value) {
  switches_[name] = value;
}

}  // namespace base
