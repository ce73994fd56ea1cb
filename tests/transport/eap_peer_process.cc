#include "transport/eap_peer_process.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "quic/crypto/ryl_nonce_prefix.h"

extern char** environ;

namespace transport_test {

std::string Hex(const std::string& bytes) {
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
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  }
  return out;
}

EapPeerProcess::EapPeerProcess(const EapPeerExpectations& expect) {
  int to_child[2];
  int from_child[2];
  EXPECT_EQ(pipe(to_child), 0);
  EXPECT_EQ(pipe(from_child), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  std::vector<std::string> args = {
      OXA_PYTHON, OXA_EAP_PEER, "--pin", expect.pin, "--host", std::to_string(expect.host),
      "--prefix", Hex(std::string(net::kEngineNoncePrefix)), "--app-id", expect.app_id,
      "--pin-id", expect.pin_id, "--user", expect.user, "--record", Hex(expect.record),
      "--info-json", Hex(expect.info_json)};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  EXPECT_EQ(posix_spawn(&pid_, OXA_PYTHON, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  close(from_child[1]);
  to_ = fdopen(to_child[1], "w");
  from_ = fdopen(from_child[0], "r");
}

EapPeerProcess::~EapPeerProcess() {
  fclose(to_);
  fclose(from_);
  int status = 0;
  waitpid(pid_, &status, 0);
}

std::string EapPeerProcess::Ask(const std::string& command) {
  fprintf(to_, "%s\n", command.c_str());
  fflush(to_);
  char* line = nullptr;
  size_t size = 0;
  std::string reply;
  if (getline(&line, &size, from_) > 0) reply = line;
  free(line);
  while (!reply.empty() && reply.back() == '\n') reply.pop_back();
  const bool ok = reply.rfind("ok ", 0) == 0;
  EXPECT_TRUE(ok) << command.substr(0, 8) << ": " << reply;
  return ok ? reply.substr(3) : std::string();
}

std::string EapPeerProcess::Answer(const char* command, const std::string& payload,
                                   const std::string& variant) {
  return Unhex(Ask(std::string(command) + " " + Hex(payload) + " " + variant));
}

}  // namespace transport_test
