// Test entry point: every test process runs in a fresh temporary working
// directory, because the engine writes "debug.log", "logConfig.cfg" and its
// databases into the current directory. The directory is removed after a
// passing run (a failing one keeps it for its debug.log) and never made for
// a test listing, which ctest runs before every test, nor for a death
// test's child.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  // A death test's child runs in its parent's directory, which it inherits.
  if (::testing::GTEST_FLAG(list_tests) || !::testing::GTEST_FLAG(internal_run_death_test).empty())
    return RUN_ALL_TESTS();
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/oxa-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) {
    std::perror("test working directory");
    return 2;
  }
  const int result = RUN_ALL_TESTS();
  if (result == 0 && std::getenv("OXA_KEEP_TEST_DIR") == nullptr && chdir("/") == 0) {
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
  }
  return result;
}
