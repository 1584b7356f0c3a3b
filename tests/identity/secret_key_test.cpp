/*
 * Tests id_get_secret_key and id_get_flow_key, which return a 32-byte secret kept in a file of the
 * data directory and create it with mode 0600 when it is missing or shorter than 32 bytes. Tests
 * that inspect the file itself skip unless the file store is in use. Fault tests swap platform
 * calls through PlatformFault and expect -1, a zeroed output and no file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fault.h"
#include "id_keys.h"
#include "identity_common.h"
#include "keys_fixture.h"
#include "test_store.h"

namespace {

class SecretKeyTest : public TempDataDirTest {
 protected:
  std::string path() { return dir.path("secret.key"); }
  // The secret as id_get_secret_key gives it, "(failed)" on failure.
  static std::string secret() {
    // 33 bytes filled with 0xa5: the last byte shows whether more than 32 were written.
    unsigned char out[33];
    std::memset(out, 0xa5, sizeof out);
    if (id_get_secret_key(out) != 0) return "(failed)";
    EXPECT_EQ(out[32], 0xa5) << "wrote past 32 bytes";
    return std::string(reinterpret_cast<char*>(out), 32);
  }
};

TEST_F(SecretKeyTest, MissingOrShortFileIsCreatedOnceWithMode0600) {
  SKIP_UNLESS_FILES_STORE("the file secret.key and its mode");
  // One pass with no file and one with a 31-byte file; unlinking at the end of each pass lets the
  // next start without one.
  for (const char* start : {"", "short"}) {
    SCOPED_TRACE(start);
    if (*start) TempDataDir::write_file(path(), std::string(31, 'x'));
    std::string first = secret();
    ASSERT_EQ(first.size(), 32u);
    // The new secret must not be the short file padded out to 32 bytes.
    EXPECT_NE(first, std::string(31, 'x') + "x");
    EXPECT_EQ(TempDataDir::read_file(path()), first);
    struct stat st;
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(secret(), first);
    EXPECT_FALSE(TempDataDir::exists(path() + ".tmp"));
    ::unlink(path().c_str());
  }
}

TEST_F(SecretKeyTest, LongerFileGivesItsFirst32BytesAndStays) {
  SKIP_UNLESS_FILES_STORE("the file secret.key");
  std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  TempDataDir::write_file(path(), forty);
  EXPECT_EQ(secret(), forty.substr(0, 32));
  EXPECT_EQ(TempDataDir::read_file(path()), forty);
}

TEST_F(SecretKeyTest, FailingStepFailsAndLeavesNoFile) {
  SKIP_UNLESS_FILES_STORE("failing file system calls of a save");
  // Every save fault, plus a failing random source, must give -1, an all-zero output and neither
  // the file nor its temporary.
  std::vector<SaveFault> cases(std::begin(kSaveFaults), std::end(kSaveFaults));
  cases.push_back({"random", [](zeb_platform_ops& o) { o.getrandom = fail_getrandom; }});
  for (const SaveFault& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The fault lasts for this block only, so the file checks after it run with the normal
      // platform calls.
      PlatformFault fault;
      c.inject(fault.ops());
      unsigned char out[32];
      std::memset(out, 0xa5, sizeof out);
      EXPECT_EQ(id_get_secret_key(out), -1);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 32), std::string(32, '\0'));
    }
    EXPECT_FALSE(TempDataDir::exists(path()));
    EXPECT_FALSE(TempDataDir::exists(path() + ".tmp"));
  }
  EXPECT_EQ(secret().size(), 32u) << "works again once the fault is gone";
}

// Processes that find no secret together all end with the one secret stored:
// the later ones read what the first wrote.
TEST_F(SecretKeyTest, ProcessesStartingTogetherShareOneSecret) {
  std::vector<std::string> secrets = keys_test::race_behind_lock(dir, "secret.key", 3, secret);
  // Without the file store, the stored secret is read back through the API instead.
  std::string stored = test_store_is_files() ? TempDataDir::read_file(path()) : secret();
  ASSERT_EQ(stored.size(), 32u);
  EXPECT_EQ(secrets, std::vector<std::string>(3, stored));
}

}  // namespace

namespace {

TEST_F(SecretKeyTest, FlowKeyIsASecretOfItsOwn) {
  SKIP_UNLESS_FILES_STORE("the file flow.key and its mode");
  unsigned char flow[32], again[32];
  ASSERT_EQ(id_get_flow_key(flow), 0);
  std::string hs = secret();
  EXPECT_EQ(TempDataDir::read_file(dir.path("flow.key")),
            std::string(reinterpret_cast<char*>(flow), 32));
  // The flow key lives in its own file and must differ from the secret key.
  EXPECT_NE(hs, std::string(reinterpret_cast<char*>(flow), 32));
  struct stat st;
  ASSERT_EQ(stat(dir.path("flow.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(id_get_flow_key(again), 0);
  EXPECT_EQ(std::memcmp(flow, again, 32), 0);
}

}  // namespace
