/*
 * Checks thread-local keys through their whole life: unset, created, given a value per thread, and
 * deleted, which makes them unset again. A key's state shows in its index, and calls on an unset
 * key report an error code or null. Slots belong to the whole process, so the tests give back what
 * they create. The last two tests cover printing a key and closing a socket.
 */
#include "platform/tls_key.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <thread>
#include <vector>

namespace net {
namespace {

TEST(TlsKeyTest, KeyWithoutSlotReadsNullEverywhere) {
  TlsKey key;
  EXPECT_EQ(key.index, TLS_OUT_OF_INDEXES);
  EXPECT_EQ(tls_get_value(&key), nullptr);
  int value = 1;
  EXPECT_EQ(tls_set_value(&key, &value), EINVAL);
  EXPECT_EQ(tls_key_delete(&key), EINVAL);
  std::thread other([&] { EXPECT_EQ(tls_get_value(&key), nullptr); });
  other.join();
}

TEST(TlsKeyTest, ValuesArePerThread) {
  TlsKey key;
  ASSERT_EQ(tls_key_create(&key, nullptr), 0);
  EXPECT_NE(key.index, TLS_OUT_OF_INDEXES);
  int mine = 1;
  ASSERT_EQ(tls_set_value(&key, &mine), 0);
  std::thread other([&] {
    EXPECT_EQ(tls_get_value(&key), nullptr);
    // The key has no destructor, so nothing touches this local through the stored pointer when the
    // thread exits.
    int theirs = 2;
    EXPECT_EQ(tls_set_value(&key, &theirs), 0);
    EXPECT_EQ(tls_get_value(&key), &theirs);
  });
  other.join();
  EXPECT_EQ(tls_get_value(&key), &mine);
  EXPECT_EQ(tls_key_delete(&key), 0);
  EXPECT_EQ(key.index, TLS_OUT_OF_INDEXES);
  EXPECT_EQ(tls_get_value(&key), nullptr);
}

// The stored value is itself the counter, so a test can tell one call from none or two.
void CountDestruction(void* value) { ++*static_cast<int*>(value); }

TEST(TlsKeyTest, NoFreeSlotGivesElevenAndLeavesKeyUnset) {
  std::vector<TlsKey> taken;
  TlsKey key;
  int rc = 0;
  // Far more than any system's slot count: the loop ends on exhaustion.
  for (int i = 0; i < 1 << 16; ++i) {
    rc = tls_key_create(&key, nullptr);
    if (rc != 0) break;
    taken.push_back(key);
    // Without this reset, the failing call would start with the index of the last slot taken, and
    // the checks for an unset key would prove nothing.
    key = TlsKey();
  }
  ASSERT_EQ(rc, 11);
  EXPECT_EQ(key.index, TLS_OUT_OF_INDEXES);
  EXPECT_EQ(key.destructor, nullptr);
  // Deleting a key without destructor frees its slot for the next creator.
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(tls_key_delete(&taken.back()), 0);
  // Dropped so that the final loop doesn't delete it again, which would return EINVAL.
  taken.pop_back();
  EXPECT_EQ(tls_key_create(&key, &CountDestruction), 0);
  EXPECT_EQ(key.destructor, &CountDestruction);
  taken.push_back(key);
  // The last key has a destructor but no value in this thread; delete must not call
  // CountDestruction with null, which it would dereference.
  for (TlsKey& k : taken) EXPECT_EQ(tls_key_delete(&k), 0);
}

TEST(TlsKeyTest, DestructorRunsOnDeleteAndAtThreadExit) {
  TlsKey key;
  ASSERT_EQ(tls_key_create(&key, &CountDestruction), 0);
  int thread_value = 0;
  std::thread other([&] { ASSERT_EQ(tls_set_value(&key, &thread_value), 0); });
  // Thread exit runs the destructor before join returns, so the count can be read without a lock.
  other.join();
  EXPECT_EQ(thread_value, 1);

  int own_value = 0;
  // Delete is expected to destroy the value of the calling thread, so this one is set here and not
  // in a helper thread.
  ASSERT_EQ(tls_set_value(&key, &own_value), 0);
  EXPECT_EQ(tls_key_delete(&key), 0);
  EXPECT_EQ(own_value, 1);
}

TEST(TlsKeyTest, StreamsTheSlotIndexInDecimal) {
  TlsKey key;
  // Set by hand without owning a slot, so this key must not be deleted.
  key.index = 1234;
  std::ostringstream out;
  out << key;
  EXPECT_EQ(out.str(), "1234");
}

TEST(TlsKeyTest, CloseRealSocketPassesClosesocketsResultOn) {
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(CloseRealSocket(s), 0);
  // The descriptor is already closed, so the same number now fails, as long as nothing opens
  // another in between.
  EXPECT_EQ(CloseRealSocket(s), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), EBADF);
}

}  // namespace
}  // namespace net
