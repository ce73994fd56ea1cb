// Crash consistency: a writer process is killed with SIGKILL at varied points
// of its grouped saves; every reopen must find a sound file, whole groups,
// and everything the writer reported as committed. The kill points are set
// by the writer's reports and then by the file writes it makes (inotify), so
// that kills land inside transactions, not only between them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "device/db/database_service.h"
#include "device/db/db_test_util.h"

namespace oxa {
namespace {

constexpr char kKey[] = "crash-key";
constexpr uint64_t kConnection = 0x1234ull << 32;
constexpr uint32_t kHostId = 0xFFFFFFF0u;

class Writer {
 public:
  Writer(const std::string& file, long first) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      const std::string start = std::to_string(first);
      ::execl(OXA_DB_CRASH_WRITER, OXA_DB_CRASH_WRITER, file.c_str(), kKey, start.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~Writer() {
    if (pid_ > 0) Kill();
    if (fd_ >= 0) ::close(fd_);
  }

  // Next "<group> <i>" line, waiting at most a few seconds; false at EOF.
  bool ReadLine(std::string* line) {
    line->clear();
    while (true) {
      const size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        *line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return true;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      char chunk[256];
      const ssize_t n = ::read(fd_, chunk, sizeof(chunk));
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Waits for |count| more writes to the database or its journal (at most a
  // few seconds), so that the kill lands part way through a transaction.
  static void WaitForWrites(int inotify_fd, const std::string& file, int count) {
    char events[4096] __attribute__((aligned(__alignof__(inotify_event))));
    while (::read(inotify_fd, events, sizeof(events)) > 0) {
    }  // drop writes seen before now
    while (count > 0) {
      pollfd p{inotify_fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      const ssize_t n = ::read(inotify_fd, events, sizeof(events));
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        const std::string name = event->len > 0 ? event->name : "";
        if (name == file || name == file + "-journal") --count;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  void Kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

TEST(CrashTest, KilledWriterLeavesWholeGroupsAndKeepsEveryCommit) {
  const std::string file = db_test::TestFile();
  std::map<char, long> acknowledged = {{'k', 0}, {'h', 0}, {'p', 0}};
  long next = 1;
  const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(inotify_fd, 0);
  ASSERT_GE(::inotify_add_watch(inotify_fd, ".", IN_MODIFY), 0);
  // Kill after this many reports, then after this many file writes. A
  // writer reports "k", "h", "p" in turn, so the report count picks the
  // group being written and the write count the point inside it.
  const struct {
    int reports;
    int writes;
  } kKillPoints[] = {{1, 0}, {1, 5}, {1, 9}, {2, 2}, {2, 6}, {3, 1},
                     {3, 7}, {4, 4}, {4, 12}, {5, 3}, {6, 8}, {7, 10}};
  for (const auto& point : kKillPoints) {
    SCOPED_TRACE("kill after " + std::to_string(point.reports) + " reports and " +
                 std::to_string(point.writes) + " writes");
    {
      Writer writer(file, next);
      std::string line;
      for (int n = 0; n < point.reports; ++n) {
        ASSERT_TRUE(writer.ReadLine(&line)) << "writer stopped reporting";
        ASSERT_EQ(line.size() > 2 && line[1] == ' ', true) << line;
        acknowledged[line[0]] = std::stol(line.substr(2));
      }
      Writer::WaitForWrites(inotify_fd, file, point.writes);
      writer.Kill();
      // Reports written before the kill count as acknowledged too.
      while (writer.ReadLine(&line)) acknowledged[line[0]] = std::stol(line.substr(2));
    }

    const db_test::ToolResult tool = db_test::RunSqlcipher(file, kKey, "PRAGMA integrity_check;");
    EXPECT_EQ(tool.output, "ok\n");
    DatabaseService service(file, kKey);
    ASSERT_TRUE(service.IsAvailable());
    {
      auto side = db_test::OpenSide(file, kKey);
      EXPECT_EQ(side->execAndGet("PRAGMA integrity_check").getString(), "ok");
    }

    std::string master, transport, old_transport, auth, old_auth;
    int64_t time = 0;
    ASSERT_EQ(service.LoadAllKey(kConnection, &master, &transport, &old_transport, &time,
                                 &auth, &old_auth),
              0);
    ASSERT_GE(transport.size(), 3u);
    const long keys = std::stol(transport.substr(2));
    EXPECT_EQ(transport, "T_" + std::to_string(keys));
    EXPECT_EQ(old_transport, transport);
    EXPECT_EQ(auth, "A_" + std::to_string(keys));
    EXPECT_EQ(old_auth, auth);
    EXPECT_GE(keys, acknowledged['k']);

    HostInfo host;
    const int32_t host_result = service.LoadHostInfo(kHostId, &host);
    // No host record yet is sound only before the first acknowledged save.
    ASSERT_TRUE(host_result == 0 || (host_result == -2 && acknowledged['h'] == 0))
        << host_result;
    const long saved = static_cast<long>(host.L2_target_host_list.size());
    if (host_result == 0) {
      EXPECT_EQ(host.gateway_addr, "gw_" + std::to_string(saved));
      EXPECT_EQ(host.l1_crypt_key, "l1_" + std::to_string(saved));
    }
    for (long j = 0; j < saved; ++j) {
      EXPECT_EQ(host.L2_target_host_list[j].host_id, static_cast<uint32_t>(saved * 1000 + j));
    }
    EXPECT_GE(saved, acknowledged['h']);

    int32_t set_id = 0;
    int64_t version = 0;
    service.LoadPolicyVersionFromDb(&set_id, &version);
    const auto rules = service.LoadPolicyFromDb();
    EXPECT_EQ(static_cast<int64_t>(rules->size()), version);
    for (const PolicyRuleRecord& rule : *rules) {
      EXPECT_EQ(rule.params, "set_" + std::to_string(version));
    }
    EXPECT_GE(version, acknowledged['p']);
    // Groups are written in order within one round.
    EXPECT_GE(keys, saved);
    EXPECT_GE(saved, version);

    next = keys + 1;
  }
  ::close(inotify_fd);
}

}  // namespace
}  // namespace oxa
