/*
 * Checks path splitting, whole-file operations, permission handling and command-line parsing
 * against the real file system and the current process. The file tests use fixed names in the
 * working directory, so they first overwrite or delete leftovers of an earlier run. Two pieces of
 * state belong to the whole process: the umask, which its test puts back at the end, and the
 * current command line, which stays initialised once set.
 */
#include "base/file_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/command_line.h"
#include "base/file_path.h"

namespace base {
namespace {

TEST(FilePathTest, JoinsAndSplitsComponents) {
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
  } cases[] = {
      {"/a/b/logConfig.cfg", "/a/b", "logConfig.cfg"},
      {"/a/b/", "/a", "b"},
      {"debug.log", ".", "debug.log"},
      {"/debug.log", "/", "debug.log"},
      {"/", "/", "/"},
      {"a//b", "a", "b"},
  };
  // Trailing slashes are dropped before the split, so "/a/b/" gives "/a" and "b", not "/a/b" and
  // an empty name. A run of slashes counts as one separator, a bare name has the directory ".",
  // and the root is its own directory and base.
  for (const Case& c : cases) {
    FilePath p(c.path);
    EXPECT_EQ(p.DirName().value(), c.dir) << c.path;
    EXPECT_EQ(p.BaseName().value(), c.base) << c.path;
  }
  // Append puts exactly one slash at the joint, whether neither side or both sides bring one; an
  // empty path adds none, so the result stays relative.
  EXPECT_EQ(FilePath("/tmp/x").Append("logConfig.cfg").value(), "/tmp/x/logConfig.cfg");
  EXPECT_EQ(FilePath("/tmp/x/").Append("/y").value(), "/tmp/x/y");
  EXPECT_EQ(FilePath("/").Append("y").value(), "/y");
  EXPECT_EQ(FilePath().Append("y").value(), "y");
}

TEST(FileUtilTest, ReadsWritesRenamesSizesAndDeletes) {
  FilePath cwd;
  ASSERT_TRUE(GetCurrentDirectory(&cwd));
  EXPECT_TRUE(cwd.IsAbsolute());
  FilePath log = cwd.Append("debug.log");
  FilePath bak = cwd.Append("debug.log.bak");

  // The explicit length keeps the NUL byte: 9 bytes up to the newline, 1 for the NUL and 8 for
  // "line two" make 18. Without it the string would end at the NUL. The appended "!" brings the
  // file to 19 bytes.
  std::string binary("line one\n\0line two", 18);
  ASSERT_TRUE(WriteFile(log, binary));
  ASSERT_TRUE(AppendToFile(log, "!"));
  std::string read;
  ASSERT_TRUE(ReadFileToString(log, &read));
  EXPECT_EQ(read, binary + "!");
  int64_t size = 0;
  ASSERT_TRUE(GetFileSize(log, &size));
  EXPECT_EQ(size, 19);

  ASSERT_TRUE(WriteFile(bak, "old backup"));
  ASSERT_TRUE(ReplaceFile(log, bak));  // replaces the older backup
  EXPECT_FALSE(PathExists(log));
  ASSERT_TRUE(ReadFileToString(bak, &read));
  EXPECT_EQ(read, binary + "!");

  EXPECT_TRUE(DeleteFile(bak));
  EXPECT_FALSE(PathExists(bak));
  EXPECT_TRUE(DeleteFile(bak));  // already gone counts as deleted
  EXPECT_FALSE(ReadFileToString(bak, &read));
  EXPECT_FALSE(GetFileSize(bak, &size));
  // A missing source makes the replace fail.
  EXPECT_FALSE(ReplaceFile(bak, log));

  // One call creates the missing parents as well: a, then a/b, then a/b/c.
  FilePath tree = cwd.Append("a/b/c");
  ASSERT_TRUE(CreateDirectory(tree));
  ASSERT_TRUE(WriteFile(tree.Append("f"), "x"));
  EXPECT_FALSE(DeleteFile(cwd.Append("a")));  // not empty
  EXPECT_TRUE(DeleteFile(cwd.Append("a"), true));
  EXPECT_FALSE(DirectoryExists(cwd.Append("a")));
}

// New files are created 0600 whatever the umask; wider files lose every bit
// beyond the owner's read and write, and none is ever added.
TEST(FileUtilTest, OwnerOnlyFilesAreCreatedAndNarrowedTo0600) {
  // With the umask cleared, no permission bit is masked off by the process, so a 0600 result must
  // come from the function under test.
  const mode_t old_umask = ::umask(0);
  const struct {
    int before;  // -1: no file yet
    // Equals the old mode masked with 0600: 04755 loses setuid, execute and the group and other
    // bits, while 0400 stays 0400 because owner write is not added.
    int after;
  } cases[] = {{-1, 0600}, {0644, 0600}, {0666, 0600}, {04755, 0600}, {0600, 0600}, {0400, 0400}};
  for (const auto& c : cases) {
    const FilePath path("owner-only.txt");
    // Removing the file first keeps the mode of the previous case from leaking into this one.
    ASSERT_TRUE(DeleteFile(path));
    if (c.before >= 0) {
      ASSERT_TRUE(WriteFile(path, "kept"));
      ASSERT_EQ(::chmod(path.value().c_str(), static_cast<mode_t>(c.before)), 0);
    }
    // Starts non-empty to show that success clears the error text.
    std::string error = "stale";
    const int fd = OpenOwnerOnlyFile(path, O_WRONLY | O_APPEND, &error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_EQ(error, "");
    // Asks the descriptor rather than the path, so the mode is that of the file actually opened.
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(static_cast<int>(st.st_mode & 07777), c.after) << std::oct << c.before;
    ::close(fd);
    std::string contents;
    ASSERT_TRUE(ReadFileToString(path, &contents));
    EXPECT_EQ(contents, c.before >= 0 ? "kept" : "");  // never truncated
  }
  std::string error;
  EXPECT_FALSE(PrepareOwnerOnlyFile(FilePath("no/such/dir/x.db"), &error));
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(error.rfind("open: ", 0), 0u) << error;
  ::umask(old_umask);
}

TEST(FileUtilTest, SecretFilesAreReadOnlyWhenPrivateAndNeverChanged) {
  const FilePath path("secret.txt");
  ASSERT_TRUE(DeleteFile(path));
  std::string contents = "stale";
  PrivateFileError error = PrivateFileError::kNone;
  EXPECT_FALSE(ReadPrivateFile(path, 64, &contents, &error));
  EXPECT_EQ(error, PrivateFileError::kOpen);
  EXPECT_FALSE(PathExists(path));  // nothing is created
  ASSERT_TRUE(CreateDirectory(FilePath("secret.dir")));
  EXPECT_FALSE(ReadPrivateFile(FilePath("secret.dir"), 64, &contents, &error));
  EXPECT_EQ(error, PrivateFileError::kNotRegular);

  const std::string text(600, 'k');
  ASSERT_TRUE(WriteFile(path, text));
  // The limit shortens the result without failing: 600 bytes with a limit of 17 give the first 17
  // and success. One group or other bit is enough for a refusal, which also empties the output
  // string.
  const struct {
    mode_t mode;
    size_t max;
    bool ok;
    size_t size;
  } cases[] = {{0600, 1000, true, 600}, {0400, 17, true, 17},   {0640, 1000, false, 0},
               {0604, 1000, false, 0},  {0660, 1000, false, 0}, {0600, 256, true, 256}};
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(path.value().c_str(), c.mode), 0);
    EXPECT_EQ(ReadPrivateFile(path, c.max, &contents, &error), c.ok) << std::oct << c.mode;
    EXPECT_EQ(error, c.ok ? PrivateFileError::kNone : PrivateFileError::kShared);
    EXPECT_EQ(contents, text.substr(0, c.size));
    struct stat st;
    ASSERT_EQ(::stat(path.value().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);  // never narrowed
  }
}

// Only the first Init in a process returns true, so nothing may have called it before this test.
TEST(CommandLineTest, InitWithNoArgumentsGivesNoSwitchesAndParsesSwitches) {
  EXPECT_TRUE(CommandLine::Init(0, nullptr));
  EXPECT_FALSE(CommandLine::Init(0, nullptr));
  EXPECT_TRUE(CommandLine::InitializedForCurrentProcess());
  EXPECT_TRUE(CommandLine::ForCurrentProcess()->GetSwitches().empty());
  EXPECT_TRUE(CommandLine::ForCurrentProcess()->GetArgs().empty());

  // One or two dashes both introduce a switch, and a repeated switch keeps its last value, so host
  // ends as "later". The bare "--" is dropped and turns everything after it into plain arguments.
  const char* argv[] = {"oxad", "--host=gw.example", "-bgw_port=443", "file", "--cfg",
                        "--host=later", "--", "--not-a-switch"};
  CommandLine line(8, argv);
  EXPECT_EQ(line.GetProgram(), "oxad");
  EXPECT_EQ(line.GetSwitchValueASCII("host"), "later");
  EXPECT_EQ(line.GetSwitchValueASCII("bgw_port"), "443");
  EXPECT_TRUE(line.HasSwitch("cfg"));
  EXPECT_EQ(line.GetSwitchValueASCII("cfg"), "");
  // Names must match in full; "bgw" is just a prefix of "bgw_port".
  EXPECT_FALSE(line.HasSwitch("bgw"));
  EXPECT_EQ(line.GetArgs(), (std::vector<std::string>{"file", "--not-a-switch"}));
  std::vector<std::string> names;
  for (auto& [name, value] : line.GetSwitches()) names.push_back(name);
  // Switches iterate in name order, not in argv order, and host appears once.
  EXPECT_EQ(names, (std::vector<std::string>{"bgw_port", "cfg", "host"}));
}

}  // namespace
}  // namespace base
