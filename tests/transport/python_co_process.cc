/*
 * Starts a child program with its stdin and stdout joined to two pipes and talks to it in whole
 * lines, with a hex codec for carrying raw bytes in them. The constructor keeps one end of each
 * pipe, Send and Ask share those streams under one mutex, and the destructor closes them before it
 * reaps the child.
 */
#include "transport/python_co_process.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern char** environ;

namespace transport_test {

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& text) {
  std::string out;
  // A last odd digit is dropped: "abc" gives the single byte 0xab.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  }
  return out;
}

PythonCoProcess::PythonCoProcess(std::vector<std::string> argv) {
  int to_child[2];
  int from_child[2];
  EXPECT_EQ(pipe(to_child), 0);
  EXPECT_EQ(pipe(from_child), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  // Unless the child drops its copy of the write end, its stdin would not reach end-of-file when
  // the parent closes.
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  EXPECT_EQ(posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  close(from_child[1]);
  to_ = fdopen(to_child[1], "w");
  from_ = fdopen(from_child[0], "r");
}

PythonCoProcess::~PythonCoProcess() {
  fclose(to_);
  fclose(from_);
  int status = 0;
  waitpid(pid_, &status, 0);
}

void PythonCoProcess::Send(const std::string& line) {
  std::lock_guard<std::mutex> lock(lock_);
  fprintf(to_, "%s\n", line.c_str());
  fflush(to_);
}

std::string PythonCoProcess::Ask(const std::string& command) {
  // The lock spans the write and the read, so a reply cannot go to another thread's command.
  std::lock_guard<std::mutex> lock(lock_);
  fprintf(to_, "%s\n", command.c_str());
  fflush(to_);
  char* line = nullptr;
  size_t size = 0;
  std::string reply;
  if (getline(&line, &size, from_) > 0) reply = line;
  free(line);
  while (!reply.empty() && reply.back() == '\n') reply.pop_back();
  return reply;
}

}  // namespace transport_test
