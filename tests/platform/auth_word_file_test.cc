/*
 * Checks that ReadAuthWordFile yields a word only from a regular file of nine letters, owned by a
 * listed user and closed to group and others. The fixture gives each test its own directory, Write
 * places a file there with the wanted bytes and mode, and the test compares the result, the word
 * and the reason. A refusal must leave the word empty.
 */
#include "platform/auth_word_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace platform {
namespace {

class AuthWordFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/oxa_auth_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so both names go first; a name the test never made is
    // simply not found.
    for (const char* f : {"/w", "/link"}) unlink((dir_ + f).c_str());
    rmdir(dir_.c_str());
  }
  std::string Write(const std::string& content, mode_t mode) {
    const std::string path = dir_ + "/w";
    // An earlier row may have left the file with mode 0400, which an ordinary user cannot open for
    // writing, so each call starts with a new file.
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    // The umask can clear bits of the mode given to open, so the wanted mode is set exactly here,
    // after the writing.
    fchmod(fd, mode);
    close(fd);
    return path;
  }
  std::string dir_;
};

TEST_F(AuthWordFileTest, OnlyAProtectedFileOfNineLettersIsTaken) {
  const std::vector<uid_t> me = {geteuid()};
  struct Row {
    const char* name;
    std::string content;
    mode_t mode;
    bool ok;
    const char* why;
  } rows[] = {
      {"word and newline", "abcdefghi\n", 0600, true, ""},
      {"word alone", "AbCdEfGhI", 0400, true, ""},
      {"group readable", "abcdefghi\n", 0640, false, "group or other permissions set"},
      {"other readable", "abcdefghi\n", 0604, false, "group or other permissions set"},
      {"ten letters", "abcdefghij", 0600, false, "not exactly 9 ASCII letters"},
      {"eight letters", "abcdefgh\n", 0600, false, "not exactly 9 ASCII letters"},
      {"a digit", "abcdefgh1", 0600, false, "not exactly 9 ASCII letters"},
      {"two newlines", "abcdefghi\n\n", 0600, false, "not exactly 9 ASCII letters"},
  };
  for (const Row& row : rows) {
    std::string word, why;
    EXPECT_EQ(ReadAuthWordFile(Write(row.content, row.mode), me, &word, &why), row.ok) << row.name;
    if (row.ok) {
      EXPECT_EQ(word, row.content.substr(0, 9)) << row.name;
    } else {
      EXPECT_EQ(why, row.why) << row.name;
      EXPECT_TRUE(word.empty()) << row.name;
      // The reason may end up in a log, so it must not quote the file's letters.
      EXPECT_EQ(why.find("abcdefgh"), std::string::npos) << row.name;
    }
  }
}

TEST_F(AuthWordFileTest, LinksDirectoriesAndForeignOwnersAreRefused) {
  std::string word, why;
  const std::string path = Write("abcdefghi\n", 0600);
  ASSERT_EQ(symlink(path.c_str(), (dir_ + "/link").c_str()), 0);
  EXPECT_FALSE(ReadAuthWordFile(dir_ + "/link", {geteuid()}, &word, &why));
  EXPECT_EQ(why.rfind("cannot be opened without following a link", 0), 0u) << why;
  EXPECT_FALSE(ReadAuthWordFile(dir_, {geteuid()}, &word, &why));
  EXPECT_EQ(why, "not a regular file");
  // The file belongs to the running user; a list holding only the next uid makes that user foreign
  // without needing root for a chown.
  EXPECT_FALSE(ReadAuthWordFile(path, {geteuid() + 1}, &word, &why));
  EXPECT_EQ(why, "owned by another user");
  EXPECT_TRUE(word.empty());
}

}  // namespace
}  // namespace platform
