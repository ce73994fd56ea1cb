// The machine the route service and TUN service tests change, inside the
// namespace tests/netns_wrapper.sh makes:
//
//   veth0 192.0.2.2/24 (default via 192.0.2.1) == veth1 (down to nothing)
//   a directory of the case's own holding "resolv" ("nameserver 192.0.2.53",
//   the service's resolver file) and "auth" (the word, mode 0600)
//
// and its oracle: `ip -4 route`, `ip -4 addr` and the resolver file's bytes.
#ifndef TESTS_VPN_NETNS_MACHINE_H_
#define TESTS_VPN_NETNS_MACHINE_H_

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/tun_netns.h"

namespace oxa_test {

constexpr char kServiceWord[] = "abcdefghi";

class NetnsMachine {
 public:
  // Fatal failures stop the caller's SetUp.
  void SetUp() {
    ASSERT_EQ(RunTool({"ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1"}), 0);
    ASSERT_EQ(RunTool({"ip", "addr", "add", "192.0.2.2/24", "dev", "veth0"}), 0);
    ASSERT_EQ(RunTool({"ip", "link", "set", "veth0", "up"}), 0);
    ASSERT_EQ(RunTool({"ip", "link", "set", "veth1", "up"}), 0);
    ASSERT_EQ(RunTool({"ip", "route", "add", "default", "via", "192.0.2.1", "dev", "veth0"}), 0);
    char dir[] = "/tmp/oxa_rs_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    WriteFile(Path("resolv"), "nameserver 192.0.2.53\n", 0644);
    WriteFile(Path("auth"), std::string(kServiceWord) + "\n", 0600);
  }
  void TearDown() {
    RunTool({"ip", "link", "del", "veth0"});
    if (!dir_.empty()) RunTool({"rm", "-rf", dir_});
  }

  std::string Path(const char* name) const { return dir_ + "/" + name; }

  std::string Snapshot() const {
    std::string routes, addrs;
    RunTool({"ip", "-4", "route"}, &routes);
    RunTool({"ip", "-4", "addr"}, &addrs);
    // "linkdown" follows the TUN's carrier a moment after the link goes up:
    // a state of the link, not of the routes compared here.
    for (size_t at; (at = routes.find(" linkdown")) != std::string::npos;) routes.erase(at, 9);
    return routes + "--\n" + addrs + "--\n" + Resolver();
  }
  std::string Resolver() const {
    std::ifstream f(Path("resolv"));
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
  }

  static void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    fchmod(fd, mode);
    close(fd);
  }

  // The service's command line with the case's files.
  std::vector<std::string> ServiceArgs(const char* program, int devices = 1) const {
    return {program, "--auth-file", Path("auth"), "--allow-uid", "0", "--tun-devices", std::to_string(devices),
            "--resolv-conf", Path("resolv")};
  }

 private:
  std::string dir_;
};

}  // namespace oxa_test

#endif  // TESTS_VPN_NETNS_MACHINE_H_
