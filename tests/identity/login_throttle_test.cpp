/*
 * Tests the sign-in throttle. Per-account failure records live in login_attempts.json under "acc_"
 * keys, and timed failure events per address live in login_attempts_ip.json. id_login_failed
 * updates both stores and logs a SECURITY line. id_login_allowed and the address budget queries
 * read them back. id_login_success and id_login_attempts_purge remove records. Each test starts at
 * kStart on a FakeClock with a platform seam for injected failures. The helpers read stores back
 * through the store layer and strip the log's time stamps, so expectations compare exact JSON text
 * and log lines.
 */
#include <gtest/gtest.h>
#include <yyjson.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "crypto.h"
#include "fault.h"
#include "identity_common.h"
#include "store.h"
#include "temp_dir.h"
#include "test_store.h"

namespace {

// Fixed start time; expected timestamps are kStart plus an offset.
constexpr int64_t kStart = 1700000000;

constexpr const char* kAccounts = "login_attempts.json";
constexpr const char* kAddresses = "login_attempts_ip.json";

std::string num(int64_t v) { return std::to_string(v); }

// The stored account record, members in their stored order.
std::string record(int64_t count, int64_t strikes, int64_t locked_until, int64_t last_ts) {
  // Compact text in stored member order, compared byte for byte with yyjson's compact output, so
  // member order matters.
  return "{\"count\":" + num(count) + ",\"strikes\":" + num(strikes) +
         ",\"locked_until\":" + num(locked_until) + ",\"last_ts\":" + num(last_ts) + "}";
}
std::string event(int64_t ts, const std::string& ip) {
  return "{\"ts\":" + num(ts) + ",\"ip\":\"" + ip + "\"}";
}

class LoginThrottleTest : public TempDataDirTest {
 protected:
  void write(const char* store, const std::string& text) const { dir.write_store(store, text); }
  std::string text(const char* store) const {
    // "(missing)" tells an absent store apart from an empty one.
    return dir.has_store(store) ? dir.read_store(store) : "(missing)";
  }
  // The store re-written compactly, so that member order and duplicates show.
  std::string json(const char* store) const {
    std::string t = text(store);
    zeb::DocPtr doc(yyjson_read(t.data(), t.size(), 0));
    // The raw text is returned with the prefix, so a failing expectation shows what was stored.
    if (!doc) return "(unreadable) " + t;
    size_t len = 0;
    zeb::JsonText out(yyjson_write(doc.get(), 0, &len), &std::free);
    return std::string(out.get(), len);
  }
  // The stored record of one account, "" when it has none.
  std::string account(const std::string& username) const {
    // Read through the store layer, so this works on either backend. The key is "acc_" plus the
    // name exactly as given; hashed names must be passed as digest_key(name).
    zeb::DocPtr doc = zeb::store_read(kAccounts);
    yyjson_val* rec = zeb::json_member(doc ? yyjson_doc_get_root(doc.get()) : nullptr,
                                       ("acc_" + username).c_str());
    if (!rec) return "";
    size_t len = 0;
    zeb::JsonText out(yyjson_val_write(rec, 0, &len), &std::free);
    return std::string(out.get(), len);
  }

  // server.log without the time stamps.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::string p = dir.path("server.log");
    if (!TempDataDir::exists(p)) return lines;
    std::string log = TempDataDir::read_file(p);
    for (size_t at = 0; at < log.size();) {
      size_t end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      // Each line loses its 20-byte time stamp; a tail shorter than that is kept whole.
      lines.push_back(log.size() > at + 20 ? log.substr(at + 20, end - at - 20) : log.substr(at));
      // Stepping past the newline means a trailing line feed adds no empty line.
      at = end + 1;
    }
    return lines;
  }

  struct Allowed {
    int rc;
    std::string msg;
  };
  static Allowed allowed(const char* username) {
    char msg[128];
    // msg is prefilled with 'x', so an allowed result of "" proves the call cleared the buffer
    // rather than leaving it.
    std::memset(msg, 'x', sizeof msg);
    msg[sizeof msg - 1] = '\0';
    int rc = id_login_allowed(username, "unused", msg, sizeof msg);
    return {rc, msg};
  }
  static std::string lock_message(int64_t secs) {
    return "Account temporarily locked after repeated failures. Try again in " + num(secs) + " s.";
  }

  // The seam's ops replace platform calls for this test; tests set only the members they need.
  PlatformFault seam;
  FakeClock clock{kStart};
};

TEST_F(LoginThrottleTest, ThirdFailureLocksForThirtySeconds) {
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    id_login_failed("alice", "10.0.0.1");
    bool locks = i == 3;
    // Each failure comes one second after the last, so strikes equal count. The third failure sets
    // locked_until to now + 30.
    EXPECT_EQ(account("alice"), record(i, i, locks ? FakeClock::now() + 30 : 0, FakeClock::now()));
    Allowed a = allowed("alice");
    EXPECT_EQ(a.rc, locks ? 0 : 1);
    EXPECT_EQ(a.msg, locks ? lock_message(30) : "");
    FakeClock::advance(1);
  }
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "SECURITY: failed login for 'alice' (attempt=1 strikes=1) ip=10.0.0.1",
                             "SECURITY: failed login for 'alice' (attempt=2 strikes=2) ip=10.0.0.1",
                             "SECURITY: failed login for 'alice' (attempt=3 strikes=3) -> LOCKOUT "
                             "ip=10.0.0.1",
                         }));

  // One second into the lock; the lock ends at the second named by locked_until.
  EXPECT_EQ(allowed("alice").msg, lock_message(29));
  // The lock was set at kStart+2 until kStart+32. At kStart+3, 29 s remain; at kStart+31, 1 s
  // remains; at kStart+32, equal to locked_until, the account is open.
  FakeClock::advance(28);
  EXPECT_EQ(allowed("alice").msg, lock_message(1));
  FakeClock::advance(1);
  EXPECT_EQ(allowed("alice").rc, 1);
}

TEST_F(LoginThrottleTest, MessageBufferIsClearedAndCut) {
  id_login_failed("alice", nullptr);
  id_login_failed("alice", nullptr);
  id_login_failed("alice", nullptr);

  char buf[16];
  std::memset(buf, '#', sizeof buf);
  // With size 10 only 9 characters and the NUL are written; buf[10] keeps its '#', so nothing goes
  // past the given size.
  EXPECT_EQ(id_login_allowed("alice", nullptr, buf, 10), 0);
  EXPECT_STREQ(buf, "Account t");
  EXPECT_EQ(buf[10], '#');
  // A null buffer with size 0 still reports the lock.
  EXPECT_EQ(id_login_allowed("alice", nullptr, nullptr, 0), 0);
  std::memset(buf, '#', sizeof buf);
  // Size 0 writes nothing, not even a terminating NUL.
  EXPECT_EQ(id_login_allowed("alice", nullptr, buf, 0), 0);
  EXPECT_EQ(buf[0], '#');

  // Unknown, empty and null names are allowed, and the message is cleared.
  for (const char* user : {"bob", "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(user ? user : "(null)");
    Allowed a = allowed(user);
    EXPECT_EQ(a.rc, 1);
    EXPECT_EQ(a.msg, "");
  }
}

// One run of failures, each at least a second after the previous lock ended unless
// said otherwise: the lock doubles from 30 s and stops at 900 s.
TEST_F(LoginThrottleTest, LockoutsEscalateAlongARunAndANewRunStartsAfter600s) {
  // Worked steps: the failure at 937 locks until 1837, so at 1500 the lock has 337 s left. 1838 is
  // 338 s after 1500, within 600, so the run goes on at the 900 s cap. 2439 is 601 s after 1838,
  // so strikes fall back to 1 and locked_until to 0.
  struct Step {
    int64_t at;  // seconds after the first failure
    int strikes;
    int64_t lock_left;  // locked_until - now after the failure; 0: locked_until is 0
    const char* why;
  } steps[] = {
      {0, 1, 0, "first"},
      {1, 2, 0, "second"},
      {2, 3, 30, "third locks"},
      {33, 4, 60, ""},
      {94, 5, 120, ""},
      {215, 6, 240, ""},
      {456, 7, 480, ""},
      {937, 8, 900, "30 * 2^5 is capped"},
      {1500, 9, 337, "during the lock: strikes rise, locked_until stays"},
      {1838, 10, 900, "gap 338 after the in-lock failure"},
      {2439, 1, 0, "gap 601 starts a new run and lifts the running lock"},
      {3039, 2, 0, "gap of exactly 600 continues the run"},
      {3040, 3, 30, ""},
      {3070, 4, 60, "at the second the lock ends the account is open: a failure locks again"},
  };
  int64_t locked_until = 0;
  int count = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "at +" << s.at << " " << s.why);
    FakeClock::set(kStart + s.at);
    // The account is open once now reaches locked_until; equality counts as open.
    EXPECT_EQ(allowed("alice").rc, locked_until <= FakeClock::now() ? 1 : 0);
    size_t lines = log_lines().size();

    id_login_failed("alice", "10.0.0.1");
    ++count;
    // lock_left 0 expects a stored locked_until of 0, not a past time.
    locked_until = s.lock_left ? FakeClock::now() + s.lock_left : 0;
    EXPECT_EQ(account("alice"), record(count, s.strikes, locked_until, FakeClock::now()));
    Allowed a = allowed("alice");
    EXPECT_EQ(a.rc, s.lock_left ? 0 : 1);
    EXPECT_EQ(a.msg, s.lock_left ? lock_message(s.lock_left) : "");

    std::vector<std::string> log = log_lines();
    ASSERT_EQ(log.size(), lines + 1);
    EXPECT_EQ(log.back(), "SECURITY: failed login for 'alice' (attempt=" + num(count) +
                              " strikes=" + num(s.strikes) + ")" +
                              (s.lock_left ? " -> LOCKOUT" : "") + " ip=10.0.0.1");
  }
}

// Every failure also drops what counts exactly as no record at all (here a member
// that is no record), as housekeeping does.
TEST_F(LoginThrottleTest, UpdatedAccountMovesToTheEndAndDuplicatesGo) {
  SKIP_UNLESS_FILES_STORE("hand-edited file content: duplicate names, a member that is no record");
  // Hand-made store: alice twice, bob between the two, and a "note" member that is no record.
  write(kAccounts, "{\"acc_alice\":" + record(1, 1, 0, kStart - 10) +
                       ",\"acc_bob\":" + record(5, 2, 0, kStart - 20) +
                       ",\"acc_alice\":" + record(9, 9, 0, kStart - 5) + ",\"note\":[1]}");
  // The first alice record counts: count 1 becomes 2, and strikes 1 becomes 2 because its last_ts
  // is 10 s back. The second alice record and note are dropped.
  id_login_failed("alice", "10.0.0.1");
  // The first of the duplicates is the one that counted.
  EXPECT_EQ(json(kAccounts), "{\"acc_bob\":" + record(5, 2, 0, kStart - 20) +
                                 ",\"acc_alice\":" + record(2, 2, 0, kStart) + "}");
  EXPECT_EQ(json(kAddresses), "[" + event(kStart, "10.0.0.1") + "]");
}

// Whatever a hand-edited file holds, a failure gives a well-defined record.
TEST_F(LoginThrottleTest, OddStoredRecordsReadByTheRules) {
  SKIP_UNLESS_FILES_STORE("hand-edited file content");
  const int64_t k = kStart;
  // Worked cases: INT32_MAX counters stay at INT32_MAX and lock at the 900 s cap. Strikes -5
  // become -4, which locks nothing. A last_ts of INT64_MIN starts a new run and lifts the lock. An
  // INT64_MAX lock is kept but reported as 900 s.
  struct Case {
    const char* why;
    std::string stored;
    std::string after;
    int64_t wait;  // the lock message's seconds afterwards, 0 when allowed
  } cases[] = {
      {"wrong types read as 0", R"({"count":"7","strikes":2.0,"locked_until":null,"last_ts":true})",
       record(1, 1, 0, k), 0},
      {"a record that is no object", "5", record(1, 1, 0, k), 0},
      {"counters saturate",
       record(INT32_MAX, INT32_MAX, 0, k - 1), record(INT32_MAX, INT32_MAX, k + 900, k), 900},
      {"negative strikes", record(-3, -5, 0, k - 1), record(-2, -4, 0, k), 0},
      {"oldest possible last_ts starts a new run",
       R"({"count":4,"strikes":4,"locked_until":)" + num(k + 100) +
           R"(,"last_ts":-9223372036854775808})",
       record(5, 1, 0, k), 0},
      {"the furthest lock shows the cap",
       record(5, 5, INT64_MAX, k - 1), record(6, 6, INT64_MAX, k), 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case replaces the whole store, so no case carries into the next.
    write(kAccounts, "{\"acc_alice\":" + c.stored + "}");
    // An empty address is not recorded in the address store.
    id_login_failed("alice", "");
    EXPECT_EQ(account("alice"), c.after);
    Allowed a = allowed("alice");
    EXPECT_EQ(a.rc, c.wait ? 0 : 1);
    EXPECT_EQ(a.msg, c.wait ? lock_message(c.wait) : "");
  }
}

TEST_F(LoginThrottleTest, AccountKeysMatchExactBytes) {
  SKIP_UNLESS_FILES_STORE("names holding a NUL byte, which a database text cannot hold");
  const std::string locked = record(3, 3, kStart + 100, kStart);
  // The keys differ from "acc_alice" in case, length, a trailing NUL and a trailing letter; none
  // of them is alice's.
  const std::string others = "{\"acc_Alice\":" + locked + ",\"acc_alic\":" + locked +
                             ",\"acc_alice\\u0000\":" + locked + ",\"acc_alicex\":" + locked;
  write(kAccounts, others + "}");
  EXPECT_EQ(allowed("alice").rc, 1);
  // Only an exact key match applies a lock: alice is allowed while Alice is locked.
  EXPECT_EQ(allowed("Alice").rc, 0);

  id_login_failed("alice", nullptr);
  // alice gets a new record at the end, and the near-miss records stay as written.
  EXPECT_EQ(json(kAccounts), others + ",\"acc_alice\":" + record(1, 1, 0, kStart) + "}");
  // Success removes only the record whose key matches exactly.
  id_login_success("Alice");
  EXPECT_EQ(allowed("Alice").rc, 1);
  EXPECT_EQ(account("alice"), record(1, 1, 0, kStart));
}

TEST_F(LoginThrottleTest, SuccessClearsOnlyTheAccount) {
  for (int i = 0; i < 3; ++i) id_login_failed("alice", "10.0.0.1");
  id_login_failed("bob", "10.0.0.2");
  const std::string addresses = text(kAddresses);
  ASSERT_EQ(allowed("alice").rc, 0);

  id_login_success("alice");
  EXPECT_EQ(allowed("alice").rc, 1);
  // Success deletes alice's record outright, and bob's stays.
  EXPECT_EQ(json(kAccounts), "{\"acc_bob\":" + record(1, 1, 0, kStart) + "}");
  // Success leaves the address store byte for byte.
  EXPECT_EQ(text(kAddresses), addresses);

  id_login_failed("alice", nullptr);
  // With the record gone, the next failure starts again at count 1 and strikes 1.
  EXPECT_EQ(account("alice"), record(1, 1, 0, kStart));
}

TEST_F(LoginThrottleTest, SuccessLeavesUnusableStoresAlone) {
  SKIP_UNLESS_FILES_STORE("unusable files");
  const std::string bob = "{\"acc_bob\":" + record(1, 1, 0, kStart) + "}";
  struct Case {
    const char* why;
    const char* stored;  // null: no file
    bool rewritten;
  } cases[] = {
      {"missing", nullptr, false},
      {"not an object", "[1]", false},
      {"unparsable", "{\"acc_alice\":", false},
      {"no record of alice: still saved", bob.c_str(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Removing the file first makes the "missing" case truly absent.
    std::remove(dir.path(kAccounts).c_str());
    if (c.stored) write(kAccounts, c.stored);
    const std::string before = text(kAccounts);
    id_login_success("alice");
    // Empty and null names must not touch the store either.
    id_login_success("");
    id_login_success(nullptr);
    if (c.rewritten) {
      // Saved pretty-printed, so the text changes while the content does not.
      EXPECT_NE(text(kAccounts), before);
      // Comparing compact forms shows only the formatting changed.
      EXPECT_EQ(json(kAccounts), before);
    } else {
      EXPECT_EQ(text(kAccounts), before);
    }
  }
  // No unparsable store is moved aside under a ".corrupt-" name.
  EXPECT_FALSE(TempDataDir::exists(dir.path("login_attempts.json.corrupt-" + num(kStart))));
}

TEST_F(LoginThrottleTest, AddressBudgetAndRetryAfter) {
  const char* ip = "10.0.0.1";
  // Nineteen failures stay within the budget; the twentieth inside 600 s trips it.
  for (int i = 1; i <= 19; ++i) EXPECT_FALSE(id_login_failed_and_throttled("", ip)) << i;
  EXPECT_FALSE(id_login_ip_over_budget(ip));
  EXPECT_EQ(id_login_ip_retry_after(ip), 0);

  EXPECT_TRUE(id_login_failed_and_throttled("", ip));
  // Right after the twentieth failure the wait is the whole 600 s window.
  EXPECT_EQ(id_login_ip_retry_after(ip), 600);
  // An empty username counts only for the address: no account store, no log line.
  EXPECT_EQ(text(kAccounts), "(missing)");
  EXPECT_TRUE(log_lines().empty());

  for (const char* other : {"10.0.0.10", "10.0.0.", "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(other ? other : "(null)");
    // Addresses match exactly: a longer address, a prefix, an empty address and null all have no
    // events.
    EXPECT_FALSE(id_login_ip_over_budget(other));
    EXPECT_EQ(id_login_ip_retry_after(other), 0);
  }
  // A null address is not counted, so bob's failure is never throttled.
  EXPECT_FALSE(id_login_failed_and_throttled("bob", nullptr));

  struct Tick {
    int64_t after;
    bool over;
    int retry;
  } ticks[] = {{250, true, 350}, {599, true, 1}, {600, false, 0}};
  // The events at kStart: at +250, 350 s remain; at +599, 1 s remains; at +600 they have left the
  // window.
  for (const Tick& t : ticks) {
    SCOPED_TRACE(t.after);
    FakeClock::set(kStart + t.after);
    EXPECT_EQ(id_login_ip_over_budget(ip), t.over);
    EXPECT_EQ(id_login_ip_retry_after(ip), t.retry);
  }
}

TEST_F(LoginThrottleTest, AddressStoreIsPrunedAtTheNextWrite) {
  const int64_t k = kStart;
  struct Case {
    const char* why;
    std::string stored;
    std::string kept;  // what survives before the new event
  } cases[] = {
      {"old, odd and malformed events go",
       "[" + event(k - 600, "a") + "," + event(k - 599, "a") + R"(,{"ts":"x","ip":"a"},5,)" +
           R"({"ip":"a"},{"ts":1.7e9,"ip":"a"},{"ts":)" + num(k - 1) + R"(,"ip":7,"x":1}])",
       event(k - 599, "a") + ",{\"ts\":" + num(k - 1) + ",\"ip\":7,\"x\":1},"},
      {"a top level of the wrong type", R"({"ts":1})", ""},
      {"unparsable", "[", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A database holds records, never an unusable document.
    if (!test_store_is_files() && (c.stored.size() < 2 || c.stored.front() != '[')) continue;
    write(kAddresses, c.stored);
    // A null name records only the address event.
    id_login_failed(nullptr, "c");
    EXPECT_EQ(json(kAddresses), "[" + c.kept + event(k, "c") + "]");
  }
}

TEST_F(LoginThrottleTest, AddressCountsOnlyItsOwnEventsInTheWindow) {
  const int64_t k = kStart;
  std::string events = "[";
  for (int i = 0; i < 19; ++i) events += event(k - 10, "a") + ",";
  // None of these counts for "a". The first of two duplicate ip members is "b"; the others have an
  // array ip, no ts, an age of 600 s, a text or real ts, are not objects, or carry "a " or "A".
  // That leaves the 19 events at k-10.
  events += R"({"ts":)" + num(k) + R"(,"ip":"b","ip":"a"},{"ts":)" + num(k) +
            R"(,"ip":["a"]},{"ip":"a"},)" + event(k - 600, "a") + R"(,{"ts":"soon","ip":"a"},)" +
            R"({"ts":1.7e9,"ip":"a"},7,)" + event(k, "a ") + "," + event(k, "A");
  write(kAddresses, events + "]");
  EXPECT_FALSE(id_login_ip_over_budget("a"));
  EXPECT_EQ(id_login_ip_retry_after("a"), 0);

  // The oldest event need not come first in the file.
  write(kAddresses, "[" + event(k - 599, "a") + "," + events.substr(1) + "]");
  EXPECT_TRUE(id_login_ip_over_budget("a"));
  EXPECT_EQ(id_login_ip_retry_after("a"), 1);
  EXPECT_FALSE(id_login_ip_over_budget("b"));
}

// The lock-free readers refuse a file above their limit rather than parse it, and
// then fail closed: what they cannot read could hold any lock or any budget.
TEST_F(LoginThrottleTest, ReadersFailClosedOnOversizedFiles) {
  SKIP_UNLESS_FILES_STORE("oversized files");
  const std::string locked = "{\"acc_alice\":" + record(3, 3, kStart + 100, kStart) + "}";
  std::string burst = "[";
  for (int i = 0; i < 20; ++i) burst += (i ? "," : "") + event(kStart, "a");
  burst += "]";
  const std::string paused = "Sign-in is paused after too many failed attempts. Try again in 900 s.";
  struct Case {
    const char* store;
    const std::string& json;
    size_t size;
    bool read;
  } cases[] = {
      {kAccounts, locked, 1048576, true},
      {kAccounts, locked, 1048577, false},
      {kAddresses, burst, 1048575, true},
      {kAddresses, burst, 1048576, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.store << " of " << c.size << " bytes");
    std::remove(dir.path(kAccounts).c_str());
    std::remove(dir.path(kAddresses).c_str());
    std::remove(dir.path("server.log").c_str());
    // The JSON is padded with spaces to exactly the case's size.
    write(c.store, c.json + std::string(c.size - c.json.size(), ' '));
    if (std::strcmp(c.store, kAccounts) == 0) {
      Allowed alice = allowed("alice"), bob = allowed("bob");
      EXPECT_EQ(alice.rc, 0);
      // When the store cannot be read, every account, bob too, gets the paused message for 900 s.
      // Each of the two calls logs one line.
      EXPECT_EQ(alice.msg, c.read ? lock_message(100) : paused);
      EXPECT_EQ(bob.rc, c.read ? 1 : 0);
      EXPECT_EQ(bob.msg, c.read ? "" : paused);
      EXPECT_EQ(log_lines(), c.read ? std::vector<std::string>{}
                                    : std::vector<std::string>(2, "sign-in throttling: login_attempts.json cannot be read whole (over its limit?); an account without a record reads as locked"));
    } else {
      EXPECT_TRUE(id_login_ip_over_budget("a"));
      EXPECT_EQ(id_login_ip_retry_after("a"), 600);
      // "a" holds 20 events and is over budget either way; "b" is over budget only when the store
      // cannot be read.
      EXPECT_EQ(id_login_ip_over_budget("b"), !c.read);
      EXPECT_EQ(id_login_ip_retry_after("b"), c.read ? 0 : 600);
      EXPECT_EQ(log_lines(), c.read ? std::vector<std::string>{}
                                    : std::vector<std::string>(2, "sign-in throttling: login_attempts_ip.json cannot be read whole (over its limit?); every address reads as over its budget"));
    }
  }
}

// The attack that used to switch the lockout off: 1700 failures with distinct
// 500-byte names, each from an address of its own. Each name is stored by its
// digest, both stores stay far within their readers' limits, and the locked
// account stays locked and locks again.
TEST_F(LoginThrottleTest, ManyDistinctLongNamesNeverUnlockAnotherAccount) {
  // fsync returns 0 without syncing.
  seam.ops().fsync = [](int) { return 0; };
  for (int i = 0; i < 3; ++i) id_login_failed("alice", "10.0.0.1");
  ASSERT_EQ(allowed("alice").rc, 0);
  for (int i = 0; i < 1700; ++i) {
    // Each name is 496 'n' plus a four-digit number, 500 bytes. Each address is 10.1.x.y with x
    // from 0 to 6 and y from 0 to 249, all distinct.
    std::string name = std::string(496, 'n') + std::to_string(1000 + i);
    id_login_failed(name.c_str(), ("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)).c_str());
  }
  // The clock has not moved, so alice still has the full 30 s.
  EXPECT_EQ(allowed("alice").msg, lock_message(30));
  EXPECT_LT(text(kAccounts).size(), 1048576u / 2);
  EXPECT_LT(text(kAddresses).size(), 1048575u / 2);
  // A 500-byte name has no plain key, only its digest key.
  EXPECT_EQ(account(std::string(496, 'n') + "1000"), "");
  FakeClock::advance(30);
  ASSERT_EQ(allowed("alice").rc, 1);
  id_login_failed("alice", "10.0.0.1");
  // Four strikes in the run double the lock to 60 s.
  EXPECT_EQ(allowed("alice").msg, lock_message(60));
}

// The stored key of a name: the name itself when short and valid UTF-8, else
// "acc_sha256:" and the hex SHA-256 of its bytes.
std::string digest_key(const std::string& name) {
  unsigned char d[32];
  char hex[65];
  zeb_sha256(name.data(), name.size(), d);
  zeb_hex_encode(d, sizeof d, hex, sizeof hex);
  // The key without the "acc_" prefix, which account() adds for account records; address events
  // store it as is.
  return std::string("sha256:") + hex;
}

TEST_F(LoginThrottleTest, LongOrOddNamesGetABoundedKeyAndStillLock) {
  const std::string long_a = std::string(600, 'x') + "a", long_b = std::string(600, 'x') + "b";
  const struct {
    std::string name;
    bool plain;
  } cases[] = {
      {std::string(64, 'p'), true},
      {"j\xC3\xBCrgen", true},
      {std::string(31, '"') + "ab", true},    // 64 characters in JSON
      {std::string(10, '\x01') + "abcd", true},  // 64 as well
      {std::string(65, 'p'), false},
      {std::string(32, '"') + "a", false},     // 65 in JSON
      {std::string(11, '\x01'), false},        // 66 in JSON
      {"Ren\xE9", false},                   // not UTF-8: the writer would refuse it
      {"\xED\xA0\x80", false},               // a surrogate
      {"\xC0\xAF", false},                    // an overlong form
      {long_a, false},
      {long_b, false},  // shares its first 600 bytes with the one before
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    // Three failures one after another lock every name for 30 s.
    for (int i = 0; i < 3; ++i) id_login_failed(c.name.c_str(), "10.0.0.1");
    const std::string key = c.plain ? c.name : digest_key(c.name);
    EXPECT_EQ(account(key), record(3, 3, kStart + 30, kStart));
    EXPECT_EQ(allowed(c.name.c_str()).msg, lock_message(30));
    // A name is stored under exactly one of the two keys, never both.
    EXPECT_EQ(c.plain, account(digest_key(c.name)).empty());
  }
  // The log names every failure by the name itself.
  std::vector<std::string> log = log_lines();
  // 12 names with three failures each give 36 lines.
  ASSERT_EQ(log.size(), 36u);
  EXPECT_EQ(log.back(), "SECURITY: failed login for '" + long_b + "' (attempt=3 strikes=3) -> LOCKOUT ip=10.0.0.1");
  id_login_success(long_a.c_str());
  EXPECT_EQ(allowed(long_a.c_str()).rc, 1);
  // The two long names share 600 bytes but have different digests, so success for one leaves the
  // other locked.
  EXPECT_EQ(allowed(long_b.c_str()).rc, 0);
}

TEST_F(LoginThrottleTest, LongAddressesGetABoundedKeyAndStillCount) {
  const std::string ip = std::string(300, '1') + ", 10.0.0.1";
  for (int i = 0; i < 19; ++i) EXPECT_FALSE(id_login_failed_and_throttled("", ip.c_str()));
  EXPECT_TRUE(id_login_failed_and_throttled("", ip.c_str()));
  EXPECT_EQ(id_login_ip_retry_after(ip.c_str()), 600);
  // The 300-digit prefix alone is a different address with no events.
  EXPECT_FALSE(id_login_ip_over_budget(std::string(300, '1').c_str()));
  const std::string stored = text(kAddresses);
  // The raw address is never written; only its digest key is.
  EXPECT_EQ(stored.find(ip), std::string::npos);
  EXPECT_NE(stored.find("\"" + digest_key(ip) + "\""), std::string::npos);
}

// Only the newest 20 failures of an address can decide its budget: older ones go
// at its next failure, and the budget reads exactly as before.
TEST_F(LoginThrottleTest, AnAddressKeepsOnlyTheFailuresThatCanCount) {
  std::string events = "[" + event(kStart - 5, "b");
  for (int i = 0; i < 30; ++i) events += "," + event(kStart - 100 + (i % 3), "a");
  write(kAddresses, events + "]");
  // The new failure trims "a" to its newest 19 stored events, so it holds 20 with the new one; "b"
  // is untouched.
  id_login_failed(nullptr, "a");
  std::string kept = "[" + event(kStart - 5, "b");
  // Nineteen of the thirty stay: the ten at -98, then nine of the ten at -99, the
  // first in the file going first.
  int at_99 = 0;
  for (int i = 0; i < 30; ++i) {
    if (i % 3 == 0) continue;
    if (i % 3 == 1 && ++at_99 == 1) continue;
    kept += "," + event(kStart - 100 + (i % 3), "a");
  }
  EXPECT_EQ(json(kAddresses), kept + "," + event(kStart, "a") + "]");
  EXPECT_TRUE(id_login_ip_over_budget("a"));
  // The oldest kept "a" event is at kStart-99, so it leaves the window 600 - 99 = 501 s from now.
  EXPECT_EQ(id_login_ip_retry_after("a"), 501);
}

// Stores at their most records, each as long as this system ever writes one: the
// file stays within its reader's limit, records that are there keep counting,
// nothing new is taken in, and whatever could not be counted reads as locked or
// over budget until a record leaves.
TEST_F(LoginThrottleTest, FullStoresTakeNothingNewAndFailClosed) {
  const size_t kMaxAccounts = 4096, kMaxEvents = 7168;
  // The longest record text. Its locked_until of INT64_MAX keeps it from ever leaving the store.
  const std::string worst = R"({"count":-2147483648,"strikes":-2147483648,"locked_until":9223372036854775807,"last_ts":-9223372036854775808})";
  auto junk = [](size_t i) {
    char hex[65];
    std::snprintf(hex, sizeof hex, "%064zx", i);
    return std::string("sha256:") + hex;
  };
  std::string accounts = "{\"acc_alice\":" + record(3, 3, kStart + 100, kStart) +
                         ",\"acc_carol\":" + record(1, 1, 0, kStart - 590) +
                         ",\"acc_bob\":" + record(1, 1, 0, kStart);
  // alice, carol, bob and 4093 junk records make 4096 accounts, the cap.
  for (size_t i = 3; i < kMaxAccounts; ++i) accounts += ",\"acc_" + junk(i) + "\":" + worst;
  write(kAccounts, accounts + "}");

  // A record that is there still counts, and the rewrite stays within the limit.
  id_login_failed("bob", "10.0.0.1");
  EXPECT_EQ(account("bob"), record(2, 2, 0, kStart));
  // At most about 240 bytes per record plus the braces.
  EXPECT_LE(text(kAccounts).size(), 3 + kMaxAccounts * 240);
  EXPECT_EQ(allowed("alice").msg, lock_message(100));
  EXPECT_EQ(allowed("bob").rc, 1);
  // A new name is not counted, and it and every name without a record wait until
  // carol's record leaves the window (at kStart + 11).
  const std::string before = text(kAccounts);
  id_login_failed("dave", "10.0.0.2");
  // A new name cannot be added to a full store, so the text stays byte for byte.
  EXPECT_EQ(text(kAccounts), before);
  EXPECT_EQ(log_lines().back(),
            "SECURITY: failed login for 'dave' not counted: login_attempts.json holds 4096 accounts; "
            "every account without a record reads as locked ip=10.0.0.2");
  for (const char* name : {"dave", "erin"}) {
    Allowed a = allowed(name);
    EXPECT_EQ(a.rc, 0);
    // Carol's last_ts of kStart-590 passes every window at kStart+11 (601 s later), the earliest
    // slot to free up.
    EXPECT_EQ(a.msg, "Sign-in is paused after too many failed attempts. Try again in 11 s.");
  }
  EXPECT_EQ(log_lines().back(),
            "sign-in throttling: login_attempts.json is full; an account without a record reads as locked");
  FakeClock::advance(11);
  EXPECT_EQ(allowed("dave").rc, 1);
  // dave takes the place carol's record leaves; the store is full again, so erin stays paused.
  id_login_failed("dave", "10.0.0.2");
  EXPECT_EQ(account("dave"), record(1, 1, 0, kStart + 11));
  EXPECT_EQ(account("carol"), "");
  EXPECT_EQ(allowed("erin").rc, 0);

  // The address store: 20 failures of one long address, the rest as long as any.
  FakeClock::set(kStart);
  const std::string far = std::string(100, '9');
  std::string events = "[";
  for (size_t i = 0; i < kMaxEvents - 21; ++i) events += R"({"ts":9223372036854775807,"ip":")" + junk(i) + "\"},";
  events += event(kStart - 590, "10.0.0.7");
  for (int i = 0; i < 20; ++i) events += "," + event(kStart - 10, digest_key(far));
  write(kAddresses, events + "]");
  // The far address drops its oldest event for the new one, so the count stays at 7168.
  id_login_failed(nullptr, far.c_str());
  EXPECT_LE(text(kAddresses).size(), 3 + kMaxEvents * 137);
  const std::string full = text(kAddresses);
  id_login_failed(nullptr, "10.0.0.8");
  // A new address cannot be added to the full store, so the text is unchanged.
  EXPECT_EQ(text(kAddresses), full);
  EXPECT_EQ(log_lines().back(),
            "SECURITY: failed login from 10.0.0.8 not counted: login_attempts_ip.json holds 7168 events; "
            "every address reads as over its budget");
  for (const char* ip : {"10.0.0.7", "10.0.0.8"}) {
    SCOPED_TRACE(ip);
    EXPECT_TRUE(id_login_ip_over_budget(ip));
    EXPECT_EQ(id_login_ip_retry_after(ip), 10);
  }
  EXPECT_EQ(log_lines().back(),
            "sign-in throttling: login_attempts_ip.json is full; every address reads as over its budget");
  FakeClock::advance(10);
  EXPECT_FALSE(id_login_ip_over_budget("10.0.0.8"));
  id_login_failed(nullptr, "10.0.0.8");
  EXPECT_NE(text(kAddresses).find("10.0.0.8"), std::string::npos);
}

TEST_F(LoginThrottleTest, EachFailureLogsOneLine) {
  struct Case {
    const char* user;
    const char* ip;
    const char* line;  // null: no line
  } cases[] = {
      {"carol", "10.0.0.1", "SECURITY: failed login for 'carol' (attempt=1 strikes=1) ip=10.0.0.1"},
      {"dave", nullptr, "SECURITY: failed login for 'dave' (attempt=1 strikes=1) ip=?"},
      {"erin", "", "SECURITY: failed login for 'erin' (attempt=1 strikes=1) ip="},
      {"mal\nSECURITY: forged", "10.0.0.2",
       "SECURITY: failed login for 'mal\\x0ASECURITY: forged' (attempt=1 strikes=1) ip=10.0.0.2"},
      {"", "10.0.0.3", nullptr},
      {nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user ? c.user : "(null)");
    std::vector<std::string> before = log_lines();
    std::string addresses = text(kAddresses);
    id_login_failed(c.user, c.ip);
    std::vector<std::string> after = log_lines();
    // A named user logs exactly one line; an empty or null name logs none.
    ASSERT_EQ(after.size(), before.size() + (c.line ? 1 : 0));
    if (c.line) {
      EXPECT_EQ(after.back(), c.line);
    }
    // Only a non-empty address is recorded.
    EXPECT_EQ(text(kAddresses) != addresses, c.ip && *c.ip);
  }
  // The account key keeps the raw line feed; only the log line escapes it.
  EXPECT_EQ(account("mal\nSECURITY: forged"), record(1, 1, 0, kStart));
}

int rename_fails_for_accounts(const char* from, const char* to) {
  const std::string dest = to;
  const std::string name = "/login_attempts.json";
  // Fails only renames that land on login_attempts.json, so the address store still saves.
  if (dest.size() >= name.size() && dest.compare(dest.size() - name.size(), name.size(), name) == 0) {
    errno = EIO;
    return -1;
  }
  return zeb_platform_default.rename(from, to);
}

// Housekeeping drops only records that count exactly as missing ones: the lock has
// ended and the last failure is past every window. A locked account stays locked.
TEST_F(LoginThrottleTest, PurgeDropsOnlyRecordsPastEveryWindow) {
  // One second past the 600 s window.
  const int64_t old = kStart - 601;
  write(kAccounts, "{\"acc_gone\":" + record(5, 1, 0, old) + ",\"acc_recent\":" + record(2, 2, 0, kStart - 600) +
                       ",\"acc_locked\":" + record(9, 9, kStart + 1, old) + "}");
  write(kAddresses, "[" + event(kStart - 600, "10.0.0.1") + "," + event(kStart - 599, "10.0.0.2") + "]");
  ASSERT_EQ(id_login_allowed("locked", nullptr, nullptr, 0), 0);
  id_purge_counts n{};
  ASSERT_EQ(id_login_attempts_purge(&n), 0);
  // One account and one event go. gone (last_ts 601 s back) is dropped; recent (600 s back) stays.
  // locked stays because locked_until is still ahead. The event at k-600 goes, and the one at
  // k-599 stays.
  EXPECT_EQ(n.accounts, 1);
  EXPECT_EQ(n.address_events, 1);
  EXPECT_EQ(json(kAccounts), "{\"acc_recent\":" + record(2, 2, 0, kStart - 600) + ",\"acc_locked\":" +
                                 record(9, 9, kStart + 1, old) + "}");
  EXPECT_EQ(json(kAddresses), "[" + event(kStart - 599, "10.0.0.2") + "]");
  EXPECT_EQ(id_login_allowed("locked", nullptr, nullptr, 0), 0);
  // Missing stores have nothing to purge, and stay missing.
  TempDataDir fresh;
  // Purging with no stores returns 0 and creates no account store.
  EXPECT_EQ(id_login_attempts_purge(&n), 0);
  EXPECT_FALSE(TempDataDir::exists(fresh.path(kAccounts)));
}

TEST_F(LoginThrottleTest, FailedAccountSaveLogsOnlyTheStoreButTheAddressCounts) {
  SKIP_UNLESS_FILES_STORE("a failing rename of the file");
  seam.ops().rename = rename_fails_for_accounts;
  id_login_failed("alice", "10.0.0.1");
  // The failed save leaves no account store and no temporary file, and logs one line with the
  // error text.
  EXPECT_EQ(text(kAccounts), "(missing)");
  EXPECT_FALSE(TempDataDir::exists(dir.path("login_attempts.json.tmp")));
  EXPECT_EQ(log_lines(), std::vector<std::string>{"store login_attempts.json: rename failed: Input/output error"});
  // The address event is saved even though the account save failed.
  EXPECT_EQ(json(kAddresses), "[" + event(kStart, "10.0.0.1") + "]");
}

TEST_F(LoginThrottleTest, HeldAccountLockRecordsNothingAtAll) {
  SKIP_UNLESS_FILES_STORE("the file lock");
  // no_sleep stands in for sleeping, so waiting for the lock costs no real time.
  seam.ops().sleep_ms = no_sleep;
  id_lock elsewhere;
  // The lock on the account store is taken here first, with a wait of 0.
  ASSERT_EQ(id_lock_acquire_wait(&elsewhere, kAccounts, 0), 0);
  id_login_failed("alice", "10.0.0.1");
  id_lock_release(&elsewhere);
  EXPECT_EQ(text(kAccounts), "(missing)");
  // Neither store is written: the address event is not recorded either, and only the lock failure
  // is logged.
  EXPECT_EQ(text(kAddresses), "(missing)");
  EXPECT_EQ(log_lines(),
            std::vector<std::string>{"store login_attempts.json: lock failed: timed out: another process holds it"});
}

}  // namespace
