/*
 * Checks zeb::id_log_line, which appends one line per call to server.log: a local time stamp from
 * the clock, a space, then the formatted message. Control bytes are escaped and over-long text is
 * cut short. Each test starts with an empty TempDataDir, so the log starts absent.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "fake_clock.h"
#include "identity_common.h"
#include "store.h"
#include "temp_dir.h"

namespace {

class LogTest : public TempDataDirTest {};

TEST_F(LogTest, AppendsTimeStampedLines) {
  EXPECT_EQ(zeb::id_log_line("count %d", 5), 0);
  EXPECT_EQ(zeb::id_log_line("second"), 0);
  std::string log = TempDataDir::read_file(dir.path("server.log"));
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d count 5\n)"
                                               R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d second\n)")))
      << log;
}

TEST_F(LogTest, TimeStampIsLocalTimeOfTheClock) {
  FakeClock clock(86400 * 365);
  zeb::id_log_line("x");
  // The expected stamp is built with localtime_r, so the test holds in any time zone.
  time_t t = 86400 * 365;
  struct tm tm{};
  localtime_r(&t, &tm);
  char want[64];
  strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S x\n", &tm);
  EXPECT_EQ(TempDataDir::read_file(dir.path("server.log")), want);
}

TEST_F(LogTest, ControlBytesCannotForgeLines) {
  zeb::id_log_line("user %s failed", "eve\n2026-01-01 00:00:00 SECURITY: fake\r\x7f\x01");
  std::string log = TempDataDir::read_file(dir.path("server.log"));
  // substr(20) skips the "YYYY-MM-DD HH:MM:SS " stamp, so one call stays one line.
  EXPECT_EQ(log.substr(20), "user eve\\x0A2026-01-01 00:00:00 SECURITY: fake\\x0D\\x7F\\x01 failed\n");
}

// A message longer than a line holds is cut between characters.
TEST_F(LogTest, LongMessagesAreCutBetweenCharacters) {
  std::string name;
  for (int i = 0; i < 1500; ++i) name += "\xE2\x82\xAC";
  zeb::id_log_line("xy%s", name.c_str());  // 2047 bytes would end 2 bytes into a character
  std::string log = TempDataDir::read_file(dir.path("server.log"));
  // Room for 2047 message bytes leaves 2045 for the name. Since 2045 = 681*3 + 2, the cut falls
  // back to 681 whole characters, which is 2043 bytes.
  EXPECT_EQ(log.substr(20), "xy" + name.substr(0, 2043) + "\n");
}

TEST_F(LogTest, UnwritableLogIsSilent) {
  // A directory where the log file should be makes the open fail.
  mkdir(dir.path("server.log").c_str(), 0700);
  EXPECT_NE(zeb::id_log_line("lost"), 0);
}

}  // namespace
