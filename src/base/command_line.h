// The process command line: "--name=value" / "-name=value" switches and the
// remaining arguments. The engine initialises it with no arguments
// (CommandLine::Init(0, nullptr)); readers then find no switches.
#ifndef BASE_COMMAND_LINE_H_
#define BASE_COMMAND_LINE_H_

#include <map>
#include <string>
#include <vector>

namespace base {

class CommandLine {
 public:
  using SwitchMap = std::map<std::string, std::string>;  // in name order

  // Builds the process-wide command line once; later calls are ignored and
  // return false.
  static bool Init(int argc, const char* const* argv);
  static bool InitializedForCurrentProcess();
  // The process-wide instance (an empty one before Init).
  static CommandLine* ForCurrentProcess();

  CommandLine() = default;
  CommandLine(int argc, const char* const* argv);

  const std::string& GetProgram() const { return program_; }
  bool HasSwitch(const std::string& name) const { return switches_.count(name) != 0; }
  // Empty when absent.
  std::string GetSwitchValueASCII(const std::string& name) const;
  const SwitchMap& GetSwitches() const { return switches_; }
  const std::vector<std::string>& GetArgs() const { return args_; }
  void AppendSwitchASCII(const std::string& name, const std::string& value);

 private:
  std::string program_;
  SwitchMap switches_;
  std::vector<std::string> args_;
};

}  // namespace base

#endif  // BASE_COMMAND_LINE_H_
