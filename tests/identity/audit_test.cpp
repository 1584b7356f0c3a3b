/*
 * Tests the audit log kept in audit_log.json. This covers recording with defaults, the cap on
 * stored events, newest-first listing, pruning, separate room for anonymous events, text cutting,
 * and how store failures are reported in server.log. AuditTest gives each test a temporary data
 * directory, a PlatformFault for swapping platform calls, and a FakeClock fixed at kNow. Every
 * event recorded in a test therefore gets ts 1700000000. Stored logs are written compactly by
 * events_json and read back through yyjson as a list of ts values. Tests that need file-store
 * behaviour skip under other stores.
 */
#include <gtest/gtest.h>
#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "fault.h"
#include "identity_common.h"
#include "temp_dir.h"
#include "test_store.h"

namespace {

constexpr int64_t kNow = 1700000000;

class AuditTest : public TempDataDirTest {
 protected:
  std::string log_path() const { return dir.path("audit_log.json"); }
  std::string read_log() const { return dir.read_store("audit_log.json"); }
  void write_log(const std::string& json) const { dir.write_store("audit_log.json", json); }
  std::string server_log() const {
    std::string p = dir.path("server.log");
    return TempDataDir::exists(p) ? TempDataDir::read_file(p) : "";
  }

  // A compact log of events with "ts" first..last and "event" "e<ts>".
  static std::string events_json(int first, int last) {
    // For example, events_json(1, 2) yields two one-line objects with ts 1 and 2 and events "e1"
    // and "e2". Being compact, such a file is easy to tell apart from the pretty-printed form a
    // rewrite produces.
    std::string json = "[";
    for (int i = first; i <= last; ++i) {
      if (i > first) json += ",";
      json += "{\"ts\":" + std::to_string(i) + ",\"event\":\"e" + std::to_string(i) +
              "\",\"user_id\":\"\",\"username\":\"\",\"ip\":\"?\",\"detail\":\"\"}";
    }
    return json + "]";
  }
  void write_events(int first, int last) const { write_log(events_json(first, last)); }

  // The "ts" of every event in the stored log, in file order.
  std::vector<int64_t> stored_ts() const { return ts_of(read_log()); }

  static std::vector<int64_t> ts_of(const std::string& json) {
    std::vector<int64_t> out;
    // A root that is not an array gives yyjson_arr_size 0, so the loop runs no times and the
    // vector comes back empty.
    yyjson_doc* doc = yyjson_read(json.data(), json.size(), 0);
    size_t idx, max;
    yyjson_val* v;
    yyjson_arr_foreach(yyjson_doc_get_root(doc), idx, max, v) {
      out.push_back(yyjson_get_sint(yyjson_obj_get(v, "ts")));
    }
    yyjson_doc_free(doc);
    return out;
  }

  // Expects exactly these server-log lines, each a local time stamp and then its message.
  void expect_log_lines(const std::vector<std::string>& messages) const {
    std::string log = server_log();
    // Each 'd' matches one digit and every other byte must match exactly: 20 bytes in all, the
    // last being the space before the message.
    const std::string shape = "dddd-dd-dd dd:dd:dd ";
    size_t at = 0;
    for (const std::string& message : messages) {
      ASSERT_GT(log.size(), at + shape.size()) << log;
      for (size_t i = 0; i < shape.size(); ++i) {
        char c = log[at + i];
        bool ok = shape[i] == 'd' ? c >= '0' && c <= '9' : c == shape[i];
        EXPECT_TRUE(ok) << "time stamp byte " << i << " of " << log;
      }
      EXPECT_EQ(log.substr(at + shape.size(), message.size() + 1), message + "\n");
      // Moves past this line's stamp, message and newline to where the next line must begin. The
      // check after the loop then rules out extra lines.
      at += shape.size() + message.size() + 1;
    }
    EXPECT_EQ(log.size(), at) << log;
  }

  // The fixture's PlatformFault lets a test replace individual platform calls through ops() for
  // that test only.
  PlatformFault fault;
  FakeClock clock{kNow};
};

std::string take(char* text) {
  // The text is copied into the returned string before owned frees it, because the return value is
  // built before locals are destroyed. A null result reads as "(null)".
  std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
  return text ? text : "(null)";
}

TEST_F(AuditTest, RecordsEventsWithDefaultsForMissingTexts) {
  // Null and empty texts are both stored as "". The only exception is ip, which becomes "?" for
  // null and for "", as the third event shows.
  ASSERT_EQ(id_audit_record("signout", "usr_1", nullptr, "", nullptr), 0);
  ASSERT_EQ(id_audit_record("login", nullptr, "alice", "10.0.0.7", "via \"form\"\n"), 0);
  ASSERT_EQ(id_audit_record("x", "", "", nullptr, ""), 0);
  EXPECT_EQ(read_log(),
            "[\n"
            "    {\n"
            "        \"ts\": 1700000000,\n"
            "        \"event\": \"signout\",\n"
            "        \"user_id\": \"usr_1\",\n"
            "        \"username\": \"\",\n"
            "        \"ip\": \"?\",\n"
            "        \"detail\": \"\"\n"
            "    },\n"
            "    {\n"
            "        \"ts\": 1700000000,\n"
            "        \"event\": \"login\",\n"
            "        \"user_id\": \"\",\n"
            "        \"username\": \"alice\",\n"
            "        \"ip\": \"10.0.0.7\",\n"
            "        \"detail\": \"via \\\"form\\\"\\n\"\n"
            "    },\n"
            "    {\n"
            "        \"ts\": 1700000000,\n"
            "        \"event\": \"x\",\n"
            "        \"user_id\": \"\",\n"
            "        \"username\": \"\",\n"
            "        \"ip\": \"?\",\n"
            "        \"detail\": \"\"\n"
            "    }\n"
            "]");
  EXPECT_EQ(id_audit_count(), 3);
  // No failure occurred, so nothing reaches server.log.
  EXPECT_EQ(server_log(), "");
}

TEST_F(AuditTest, EventNameIsRequired) {
  // A null or empty event name is refused before any file is touched, so no log is created.
  EXPECT_EQ(id_audit_record(nullptr, "u", "n", "ip", "d"), -1);
  EXPECT_EQ(id_audit_record("", "u", "n", "ip", "d"), -1);
  EXPECT_FALSE(TempDataDir::exists(log_path()));

  write_events(1, 2);
  const std::string before = read_log();
  // With an existing log, a refused event leaves its bytes unchanged.
  EXPECT_EQ(id_audit_record("", "u", "n", "ip", "d"), -1);
  EXPECT_EQ(read_log(), before);
  EXPECT_EQ(server_log(), "");
}

TEST_F(AuditTest, KeepsTheNewest2000Events) {
  // Both a log already at the cap and one above it end with exactly 2000 events after one more
  // record.
  for (int oversized : {2000, 2500}) {
    SCOPED_TRACE(oversized);
    write_events(1, oversized);
    ASSERT_EQ(id_audit_record("newest", nullptr, nullptr, nullptr, nullptr), 0);
    std::vector<int64_t> ts = stored_ts();
    ASSERT_EQ(ts.size(), 2000u);
    // With 2500 stored, the newest 1999 old events are 502..2500 (2500 - 1998 = 502), followed by
    // the new event.
    EXPECT_EQ(ts.front(), oversized - 1998);
    EXPECT_EQ(ts[1998], oversized);
    EXPECT_EQ(ts.back(), kNow);
  }
}

TEST_F(AuditTest, AnUnusableLogIsReplacedByTheNewEvent) {
  SKIP_UNLESS_FILES_STORE("unusable files are replaced");
  // An object root, a truncated array and a bare string are all unusable. After recording, the log
  // holds only the new event.
  for (const char* file : {R"({"events": [{"ts": 1}]})", "[{\"ts\": 1},", "\"text\""}) {
    SCOPED_TRACE(file);
    write_log(file);
    ASSERT_EQ(id_audit_record("signout", nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(stored_ts(), std::vector<int64_t>{kNow});
  }
}

TEST_F(AuditTest, ListingIsNewestFirstWithinTheLimit) {
  write_events(1, 10);
  // Listing starts at the end of the file, so the limit 3 over ts 1..10 gives 10, 9, 8. A limit
  // above the count lists everything once.
  EXPECT_EQ(ts_of(take(id_audit_list_json(3))), (std::vector<int64_t>{10, 9, 8}));
  EXPECT_EQ(ts_of(take(id_audit_list_json(10))).size(), 10u);
  EXPECT_EQ(ts_of(take(id_audit_list_json(50))).size(), 10u);

  write_events(1, 250);
  // A zero or negative limit means 200. From 250 events that is 250 down to 51.
  for (int limit : {0, -1}) {
    SCOPED_TRACE(limit);
    std::vector<int64_t> ts = ts_of(take(id_audit_list_json(limit)));
    ASSERT_EQ(ts.size(), 200u);
    EXPECT_EQ(ts.front(), 250);
    EXPECT_EQ(ts.back(), 51);
  }
}

TEST_F(AuditTest, ListingNormalisesStoredEvents) {
  SKIP_UNLESS_FILES_STORE("hand-edited file content: duplicate members, elements that are not events");
  write_log(R"([
    {"ts": 1, "event": "old"},
    {"detail": "d", "ip": "", "username": "bob", "user_id": "u", "event": "e", "ts": 9007199254740993, "extra": 1},
    "not an event",
    {"ts": "2", "event": 3, "ip": 4, "ip": "shadowed"},
    {"ts": -5, "event": "first", "event": "second"}
  ])");
  // The limit counts stored elements, not listed events. The last four elements include the
  // string, which is skipped, so three events appear. Of duplicate members, the first wins, which
  // is why "ip":4 gives "?" rather than "shadowed". A non-integer ts gives 0, a large integer
  // survives exactly, and members come out in a fixed order with extras dropped.
  EXPECT_EQ(take(id_audit_list_json(4)),
            R"([{"ts":-5,"event":"first","user_id":"","username":"","ip":"?","detail":""},)"
            R"({"ts":0,"event":"","user_id":"","username":"","ip":"?","detail":""},)"
            R"({"ts":9007199254740993,"event":"e","user_id":"u","username":"bob","ip":"","detail":"d"}])");
  // The count includes the element that is not an event.
  EXPECT_EQ(id_audit_count(), 5);
}

TEST_F(AuditTest, ListingAndCountOfUnusableLogsAreEmpty) {
  SKIP_UNLESS_FILES_STORE("unusable files");
  // A missing log lists as "[]" and counts as 0, as do an object root, a truncated array, an empty
  // file and a bare number.
  EXPECT_EQ(take(id_audit_list_json(5)), "[]");
  EXPECT_EQ(id_audit_count(), 0);
  for (const char* file : {"{}", "[1,", "", "42"}) {
    SCOPED_TRACE(file);
    write_log(file);
    EXPECT_EQ(take(id_audit_list_json(5)), "[]");
    EXPECT_EQ(id_audit_count(), 0);
  }
}

TEST_F(AuditTest, PruneKeepsTheNewest) {
  struct {
    int keep;
    int removed;
    std::vector<int64_t> left;
  } cases[] = {
      {4, 6, {7, 8, 9, 10}},
      {9, 1, {2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {0, 10, {}},
      {-5, 10, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.keep);
    write_events(1, 10);
    EXPECT_EQ(id_audit_prune(k.keep), k.removed);
    EXPECT_EQ(stored_ts(), k.left);
  }
}

TEST_F(AuditTest, PruneWithNothingToRemoveDoesNotWrite) {
  SKIP_UNLESS_FILES_STORE("unusable files, and the bytes of a file left alone");
  struct {
    const char* name;
    std::optional<std::string> file;
    int keep;
  } cases[] = {
      {"missing", std::nullopt, 0},
      {"object root", R"({"a":[1,2,3]})", 0},
      {"invalid", "[{\"ts\":1},", 0},
      {"as many as kept", events_json(1, 10), 10},
      {"fewer than kept", events_json(1, 10), 20},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case starts without a log, so "missing" checks that prune does not create one.
    std::remove(log_path().c_str());
    if (k.file) write_log(*k.file);
    EXPECT_EQ(id_audit_prune(k.keep), 0);
    ASSERT_EQ(TempDataDir::exists(log_path()), k.file.has_value());
    // The files here are compact: a rewrite would pretty-print them.
    if (k.file) {
      EXPECT_EQ(read_log(), *k.file);
    }
  }
}

TEST_F(AuditTest, FailedSaveLeavesTheLogIntactAndIsLogged) {
  SKIP_UNLESS_FILES_STORE("a failing rename of the file");
  write_events(1, 10);
  const std::string before = read_log();
  // Only the rename of the save fails. The earlier steps run, so the temporary file must be
  // cleaned up.
  fault.ops().rename = fail_rename;
  EXPECT_EQ(id_audit_record("signout", "u", "n", "1.2.3.4", nullptr), -1);
  // Prune hits the same failure and reports -1 too.
  EXPECT_EQ(id_audit_prune(2), -1);
  EXPECT_EQ(read_log(), before);
  EXPECT_FALSE(TempDataDir::exists(log_path() + ".tmp"));
  // The store names the failed step; the audit line says what was lost. The prune
  // fails the same way and leaves its own store line.
  expect_log_lines({"store audit_log.json: rename failed: Invalid cross-device link",
                    "AUDIT: save failed for audit_log.json (event=signout) \xE2\x80\x94 sign-in unaffected",
                    "store audit_log.json: rename failed: Invalid cross-device link"});
}

TEST_F(AuditTest, LockHeldElsewhereIsLogged) {
  SKIP_UNLESS_FILES_STORE("the file lock");
  PlatformFault seam;
  // The lock attempt is expected to time out, and no_sleep lets its retries run without waiting.
  seam.ops().sleep_ms = no_sleep;
  write_events(1, 3);
  const std::string before = read_log();
  id_lock elsewhere;
  // A wait of 0 takes the lock at once if it is free, standing in for another process holding it.
  ASSERT_EQ(id_lock_acquire_wait(&elsewhere, "audit_log.json", 0), 0);
  EXPECT_EQ(id_audit_record("signout", nullptr, nullptr, nullptr, nullptr), -1);
  id_lock_release(&elsewhere);
  EXPECT_EQ(read_log(), before);
  expect_log_lines({"store audit_log.json: lock failed: timed out: another process holds it",
                    "AUDIT: lock failed for audit_log.json (event=signout) \xE2\x80\x94 sign-in unaffected"});
}

// Anyone can cause failures without proving who they are: however many of them
// come, the other events stay, and the newest 500 of them are kept and listed.
TEST_F(AuditTest, AnonymousEventsNeverEvictOthers) {
  // 2000 ordinary events already fill the cap before any anonymous ones arrive.
  write_events(1, 2000);
  PlatformFault fault;  // durability is not what this test is about
  fault.ops().fsync = [](int) { return 0; };
  for (int i = 0; i < 2500; ++i)
    ASSERT_EQ(id_audit_record_anonymous("token_refused", "192.0.2.9", ("n" + std::to_string(i)).c_str()), 0);
  // Anonymous events have their own room of 500 beyond the 2000. Of the 2500 recorded, n0..n1999
  // are pushed out and n2000..n2499 remain.
  EXPECT_EQ(id_audit_count(), 2000 + 500);
  std::unique_ptr<char, decltype(&free)> listed(id_audit_list_json(3000), &free);
  std::string events = listed.get();
  EXPECT_NE(events.find("\"event\":\"e1\""), std::string::npos);  // the oldest other event
  EXPECT_NE(events.find("\"detail\":\"n2499\""), std::string::npos);
  EXPECT_EQ(events.find("\"detail\":\"n1999\""), std::string::npos);
  EXPECT_NE(events.find("\"detail\":\"n2000\""), std::string::npos);
  // An event of an identified caller still pushes out the oldest other event only.
  ASSERT_EQ(id_audit_record("login", "usr_1", "alice", "", ""), 0);
  listed.reset(id_audit_list_json(3000));
  events = listed.get();
  EXPECT_EQ(events.find("\"event\":\"e1\""), std::string::npos);
  EXPECT_NE(events.find("\"event\":\"e2\""), std::string::npos);
  EXPECT_NE(events.find("\"detail\":\"n2000\""), std::string::npos);
  // The stored file marks anonymous events with a member of their own.
  EXPECT_NE(read_log().find("\"anonymous\": true"), std::string::npos);
}

// Request values reach the log whole: each text of an event keeps its first 1024
// bytes, cut between characters, however long the value was.
TEST_F(AuditTest, LongTextsAreCutBetweenCharacters) {
  // 1023 'a' bytes are followed by a two-byte character that would occupy bytes 1023 and 1024, one
  // past a 1024-byte limit.
  const std::string name = std::string(1023, 'a') + "\xC3\xA9" + "tail";
  ASSERT_EQ(id_audit_record("login_failed", "", name.c_str(), "", name.c_str()), 0);
  ASSERT_EQ(id_audit_record_anonymous("login_failed", "", (std::string(3000, 'x')).c_str()), 0);
  std::unique_ptr<char, decltype(&free)> listed(id_audit_list_json(10), &free);
  std::string events = listed.get();
  // The two-byte character at 1023 does not fit whole: it is left out.
  EXPECT_NE(events.find("\"username\":\"" + std::string(1023, 'a') + "\""), std::string::npos);
  EXPECT_NE(events.find("\"detail\":\"" + std::string(1024, 'x') + "\""), std::string::npos);
  // The stored file is under 4000 bytes even though the inputs total over 5000, so the texts are
  // cut before they are stored.
  EXPECT_LT(read_log().size(), 4000u);
}

}  // namespace
