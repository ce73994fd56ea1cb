// Boost thread, system and date_time link and run.
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include <cerrno>

namespace {

// Runs a worker thread that writes under an exclusive lock, then checks an error code and calendar
// arithmetic.
TEST(BoostTest, ThreadSystemAndDateTimeRun) {
  boost::shared_mutex table_lock;
  int value = 0;
  boost::thread worker([&] {
    boost::unique_lock<boost::shared_mutex> exclusive(table_lock);
    value = 7;
  });
  // The join makes sure the write has happened before the read below; the shared lock alone would
  // not order them.
  worker.join();
  {
    boost::shared_lock<boost::shared_mutex> shared(table_lock);
    EXPECT_EQ(value, 7);
  }

  const boost::system::error_code error(ECONNRESET, boost::system::generic_category());
  EXPECT_EQ(error.value(), ECONNRESET);
  EXPECT_FALSE(error.message().empty());

  const boost::gregorian::date leap(2024, boost::gregorian::Feb, 29);
  EXPECT_EQ(boost::gregorian::to_iso_extended_string(leap + boost::gregorian::days(1)),
            "2024-03-01");
  // 25 hours carry past midnight: February 29 plus one day and one hour is March 1, 01:00.
  const boost::posix_time::ptime t(leap, boost::posix_time::hours(25));
  EXPECT_EQ(boost::posix_time::to_iso_string(t), "20240301T010000");
}

}  // namespace
