// A script run as a co-process over two pipes, one line per command: what
// the tests write goes to its stdin, each answer is one line of its stdout.
#ifndef TESTS_TRANSPORT_PYTHON_CO_PROCESS_H_
#define TESTS_TRANSPORT_PYTHON_CO_PROCESS_H_

#include <sys/types.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace transport_test {

// The bytes as lower-case hexadecimal digits, two per byte, and back (the
// lines' encoding).
std::string Hex(std::string_view bytes);
std::string Unhex(const std::string& text);

class PythonCoProcess {
 public:
  // Starts |argv| (the interpreter first); a start that fails fails the
  // running test.
  explicit PythonCoProcess(std::vector<std::string> argv);
  // Closes its stdin and waits for it to end.
  ~PythonCoProcess();
  PythonCoProcess(const PythonCoProcess&) = delete;
  PythonCoProcess& operator=(const PythonCoProcess&) = delete;

  // Writes |line| and a newline.
  void Send(const std::string& line);
  // Sends |command| and returns the next line it prints, without its
  // newline; empty once it is gone. Any thread, one command at a time.
  std::string Ask(const std::string& command);

 private:
  std::mutex lock_;
  pid_t pid_ = 0;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace transport_test

#endif  // TESTS_TRANSPORT_PYTHON_CO_PROCESS_H_
