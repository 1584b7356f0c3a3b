/*
 * Tests sessions in the token store: creating, verifying, listing, reauthenticating and deleting
 * session records, one-time hand-over tickets bound to a session, and the id_session cookie as
 * read from HTTP_COOKIE and written as a Set-Cookie line. The store tests run on a fake clock that
 * starts at 1700000000, and cases needing hand-edited store content skip unless the file store is
 * used. Cookie lines are produced in a child process, so environment changes and the printed
 * header stay out of the test process.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "identity_common.h"
#include "run_program.h"
#include "token_store_fixture.h"
#include "test_store.h"

namespace {

class SessionTest : public TokenStoreTest {
 protected:
  // On failure id_session_create leaves sid as it was, so this returns an empty string and the
  // EXPECT records the failure.
  std::string create(const char* user_id, const char* username) {
    char sid[256] = "";
    EXPECT_EQ(id_session_create(user_id, username, sid, sizeof sid), 0);
    return sid;
  }
};

TEST_F(SessionTest, CreateStoresRecordThatVerifies) {
  std::string sid = create("usr_1", "alice");
  // 37 characters: the five-character sess_ prefix and 32 more.
  ASSERT_EQ(sid.size(), 37u);
  EXPECT_EQ(sid.substr(0, 5), "sess_");
  // A session lasts one day: expires_at is created_at plus 86400.
  EXPECT_EQ(store_json("sessions"), "{\"" + sid +
                                        R"(":{"user_id":"usr_1","username":"alice",)"
                                        R"("created_at":1700000000,"expires_at":1700086400}})");
  char user[256] = "", name[256] = "";
  EXPECT_TRUE(id_session_verify(sid.c_str(), user, sizeof user, name, sizeof name));
  EXPECT_STREQ(user, "usr_1");
  EXPECT_STREQ(name, "alice");
  // Null buffers of size zero are accepted when only validity is wanted.
  EXPECT_TRUE(id_session_verify(sid.c_str(), nullptr, 0, nullptr, 0));
  int64_t created = 0;
  EXPECT_TRUE(id_session_verify_at(sid.c_str(), nullptr, 0, nullptr, 0, &created));
  EXPECT_EQ(created, 1700000000);
  // Each creation gives a new id, even for the same user and name.
  EXPECT_NE(create("usr_1", "alice"), sid);
}

TEST_F(SessionTest, NullMembersAreLeftOutAndLeaveOutBuffersAlone) {
  // Null user id and username leave those members out of the record, so verify has nothing to copy
  // into the caller's buffers.
  std::string sid = create(nullptr, nullptr);
  EXPECT_EQ(store_json("sessions"),
            "{\"" + sid + R"(":{"created_at":1700000000,"expires_at":1700086400}})");
  char user[16] = "untouched", name[16] = "untouched";
  EXPECT_TRUE(id_session_verify(sid.c_str(), user, sizeof user, name, sizeof name));
  EXPECT_STREQ(user, "untouched");
  EXPECT_STREQ(name, "untouched");
  // An empty user id is a member all the same.
  std::string empty = create("", "bob");
  EXPECT_TRUE(id_session_verify(empty.c_str(), user, sizeof user, name, sizeof name));
  EXPECT_STREQ(user, "");
  EXPECT_STREQ(name, "bob");
}

TEST_F(SessionTest, GoodThroughTheSecondOfExpiry) {
  std::string sid = create("u", "n");
  // Expiry is inclusive: the session is good at exactly expires_at and refused one second later.
  FakeClock::set(kNow + 86400);
  EXPECT_TRUE(id_session_verify(sid.c_str(), nullptr, 0, nullptr, 0));
  FakeClock::set(kNow + 86401);
  EXPECT_FALSE(id_session_verify(sid.c_str(), nullptr, 0, nullptr, 0));
  // Expired sessions stay until deleted.
  EXPECT_NE(store_json("sessions").find(sid), std::string::npos);
}

// One hand-written store and the verify result expected from it; the user buffer starts as "-", so
// "-" afterwards means it was not written.
struct VerifyCase {
  const char* name;
  const char* store;  // null: no tokens.json
  const char* sid;
  bool valid;
  const char* user;  // what the user id buffer holds afterwards
};

TEST_F(SessionTest, VerifyReadsStoredRecordsByTheRules) {
  SKIP_UNLESS_FILES_STORE("hand-edited and unusable file content");
  // Among these: expires_at equal to the clock is still valid; a number past 32 bits is accepted,
  // but a fraction or a string is not; ids match exactly, never by prefix; of duplicate ids or
  // duplicate members the first wins, so the first s, expired at 1, makes the lookup fail; a
  // non-string user id reads as empty on a valid session.
  const VerifyCase cases[] = {
      {"found", R"({"sessions":{"s":{"user_id":"u","expires_at":1700000000}}})", "s", true, "u"},
      {"null id", R"({"sessions":{"s":{"expires_at":1800000000}}})", nullptr, false, "-"},
      {"empty id", R"({"sessions":{"":{"expires_at":1800000000}}})", "", false, "-"},
      {"no file", nullptr, "s", false, "-"},
      {"invalid json", R"({"sessions":{"s":)", "s", false, "-"},
      {"root array", R"([{"sessions":{"s":{"expires_at":1800000000}}}])", "s", false, "-"},
      {"sessions array", R"({"sessions":[{"s":{"expires_at":1800000000}}]})", "s", false, "-"},
      {"record not object", R"({"sessions":{"s":"x"}})", "s", false, "-"},
      {"expiry missing", R"({"sessions":{"s":{"user_id":"u"}}})", "s", false, "-"},
      {"expiry string", R"({"sessions":{"s":{"expires_at":"1800000000"}}})", "s", false, "-"},
      {"expiry fraction", R"({"sessions":{"s":{"expires_at":1800000000.5}}})", "s", false, "-"},
      {"expiry beyond 32 bits", R"({"sessions":{"s":{"expires_at":4294967296}}})", "s", true, "-"},
      {"prefix is not the id", R"({"sessions":{"sess":{"expires_at":1800000000}}})", "s", false,
       "-"},
      {"id is not a prefix", R"({"sessions":{"s":{"expires_at":1800000000}}})", "ss", false, "-"},
      {"first of duplicate ids counts",
       R"({"sessions":{"s":{"expires_at":1},"s":{"user_id":"u","expires_at":1800000000}}})", "s",
       false, "-"},
      {"first of duplicate members counts",
       R"({"sessions":{"s":{"user_id":"a","user_id":"b","expires_at":1800000000}}})", "s", true,
       "a"},
      {"non-string user id reads empty",
       R"({"sessions":{"s":{"user_id":7,"expires_at":1800000000}}})", "s", true, ""},
  };
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A null store leaves the file absent for the no-file case; remove_store clears each case's
    // file before the next.
    if (c.store) write_store(c.store);
    char user[16] = "-";
    EXPECT_EQ(id_session_verify(c.sid, user, sizeof user, nullptr, 0), c.valid);
    EXPECT_STREQ(user, c.user);
    remove_store();
  }
}

TEST_F(SessionTest, CreateWithUnusableSessionsFailsAndWritesNothing) {
  SKIP_UNLESS_FILES_STORE("hand-edited file content: a collection of the wrong type");
  // A sessions member that is a string, not an object, makes creation fail before any id is handed
  // out or anything is saved.
  write_store(R"({"sessions":"x"})");
  const std::string before = store_json();
  char sid[64] = "untouched";
  EXPECT_EQ(id_session_create("u", "n", sid, sizeof sid), -1);
  EXPECT_STREQ(sid, "untouched");
  EXPECT_EQ(store_json(), before);
}

TEST_F(SessionTest, DeleteRemovesOnlyThatSession) {
  std::string a = create("u", "n"), b = create("u", "n");
  EXPECT_EQ(id_session_delete(a.c_str()), 0);
  EXPECT_FALSE(id_session_verify(a.c_str(), nullptr, 0, nullptr, 0));
  EXPECT_TRUE(id_session_verify(b.c_str(), nullptr, 0, nullptr, 0));

  // An unknown id still saves the store, unchanged.
  expect_same_store([] { EXPECT_EQ(id_session_delete("sess_unknown"), 0); }, true);
  // Null and empty ids are refused and leave the store as it was.
  expect_same_store(
      [] {
        EXPECT_EQ(id_session_delete(nullptr), -1);
        EXPECT_EQ(id_session_delete(""), -1);
      },
      false);
}

TEST_F(SessionTest, DeleteRemovesEveryMemberOfThatName) {
  SKIP_UNLESS_FILES_STORE("hand-edited file content: duplicate names");
  // Both members named s go, not only the first, while t between them stays.
  write_store(R"({"sessions":{"s":{"n":1},"t":{"n":2},"s":{"n":3}}})");
  EXPECT_EQ(id_session_delete("s"), 0);
  EXPECT_EQ(store_json("sessions"), R"({"t":{"n":2}})");
}

TEST_F(SessionTest, DeleteByUserRemovesEverySessionOfThatUserOnly) {
  SKIP_UNLESS_FILES_STORE("hand-edited file content: duplicate members, values of the wrong type");
  // Only a, c and h go: a and c have user_id u1, expired or not, and h's first user_id is u1. g
  // stays because its first user_id is u2, f because u11 is not u1, and b, d, e and i because none
  // holds u1 as a string user_id in an object record.
  write_store(R"({"sessions":{)"
              R"("a":{"user_id":"u1","expires_at":1},)"
              R"("b":{"user_id":"u2"},)"
              R"("c":{"user_id":"u1","expires_at":1800000000},)"
              R"("d":{"username":"u1"},)"
              R"("e":{"user_id":1},)"
              R"("f":{"user_id":"u11"},)"
              R"("g":{"user_id":"u2","user_id":"u1"},)"
              R"("h":{"user_id":"u1","user_id":"u2"},)"
              R"("i":"u1"}})");
  EXPECT_EQ(id_session_delete_by_user("u1"), 0);
  EXPECT_EQ(store_json("sessions"),
            R"({"b":{"user_id":"u2"},"d":{"username":"u1"},"e":{"user_id":1},)"
            R"("f":{"user_id":"u11"},"g":{"user_id":"u2","user_id":"u1"},"i":"u1"})");
  EXPECT_EQ(id_session_delete_by_user(nullptr), -1);
  EXPECT_EQ(id_session_delete_by_user(""), -1);
}

TEST_F(SessionTest, AUsersSessionsAreListedNewestFirstAndEndedTogetherExceptOne) {
  // A newline, 298 a's and the terminator; the listing shows ? followed by 199 a's, so the control
  // character is replaced and the text is cut to 200 characters.
  char agent[300];
  std::memset(agent, 'a', sizeof agent);
  agent[0] = '\n';
  agent[sizeof agent - 1] = '\0';
  std::string expired = create("u1", "alice");
  FakeClock::set(kNow + 10);
  std::string older = create("u1", "alice");
  FakeClock::set(kNow + 20);
  char sid[256] = "";
  ASSERT_EQ(id_session_create_ua("u1", "alice", agent, sid, sizeof sid), 0);
  std::string newer = sid;
  std::string bobs = create("u2", "bob");
  char token[128];
  for (const char* user : {"u1", "u2"}) {
    // Both users get a refresh token, so that ending u1's other sessions can be seen to take u1's
    // tokens and keep u2's.
    ASSERT_EQ(id_refresh_token_create(user, user, "c1", nullptr, token, sizeof token), 0);
  }
  FakeClock::set(kNow + 30);
  ASSERT_EQ(id_session_reauthenticated(older.c_str()), 0);
  FakeClock::set(kNow + 86401);  // the first session has lapsed
  id_session_info list[4];
  // The lapsed first session is left out, and the two live ones come newest first; auth_time is
  // the creation time unless the session was reauthenticated, as the older one was at kNow + 30.
  ASSERT_EQ(id_session_list_user("u1", list, 4), 2);
  EXPECT_EQ(list[0].id, newer);
  EXPECT_EQ(list[0].user_agent, "?" + std::string(199, 'a'));
  EXPECT_EQ(list[0].auth_time, kNow + 20);
  EXPECT_EQ(list[1].id, older);
  EXPECT_STREQ(list[1].user_agent, "");
  EXPECT_EQ(list[1].created_at, kNow + 10);
  EXPECT_EQ(list[1].auth_time, kNow + 30);
  EXPECT_EQ(id_session_list_user("u1", list, 1), 1);
  EXPECT_EQ(list[0].id, newer);
  EXPECT_EQ(id_session_list_user("nobody", list, 4), 0);
  EXPECT_EQ(id_session_list_user("", list, 4), -1);
  // A lapsed session cannot be reauthenticated.
  EXPECT_EQ(id_session_reauthenticated(expired.c_str()), -1);

  // Every u1 session but newer ends, together with u1's refresh tokens; bob's session and u2's
  // token stay. A null id to keep then ends all of u1's sessions.
  EXPECT_EQ(id_session_end_others("u1", newer.c_str()), 1);
  EXPECT_EQ(id_session_list_user("u1", list, 4), 1);
  EXPECT_EQ(list[0].id, newer);
  std::string tokens = store_json("refresh");
  EXPECT_EQ(tokens.find("\"u1\""), std::string::npos) << tokens;
  EXPECT_NE(tokens.find("\"u2\""), std::string::npos) << tokens;
  EXPECT_TRUE(id_session_verify(bobs.c_str(), nullptr, 0, nullptr, 0));
  EXPECT_EQ(id_session_end_others("u1", nullptr), 1);
  EXPECT_EQ(id_session_list_user("u1", list, 4), 0);
  EXPECT_EQ(id_session_end_others("", nullptr), -1);
}

TEST_F(SessionTest, FailedSaveHandsOutNoIdAndKeepsTheStore) {
  SKIP_UNLESS_FILES_STORE("a failing rename of the file");
  std::string kept = create("u", "n");
  char out[64];
  std::memset(out, 'X', sizeof out);
  // With rename failing, each change fails without leaving a temporary file or a changed store;
  // with getrandom failing, no id can be made. out keeps its X fill throughout.
  expect_same_store(
      [&] {
        platform().rename = fail_rename;
        EXPECT_EQ(id_session_create("u", "n", out, sizeof out), -1);
        EXPECT_EQ(id_session_delete(kept.c_str()), -1);
        EXPECT_EQ(id_session_delete_by_user("u"), -1);
        EXPECT_FALSE(TempDataDir::exists(store_path() + ".tmp"));
        // rename is restored before getrandom is made to fail, so only one fault is active at a
        // time.
        platform().rename = zeb_platform_default.rename;

        platform().getrandom = fail_getrandom;
        EXPECT_EQ(id_session_create("u", "n", out, sizeof out), -1);
      },
      false);
  EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, 'X'));
}

// Many sign-outs at once: each process deletes its own session under contention,
// and no deletion may be lost by another process saving an older copy.
TEST_F(SessionTest, ConcurrentDeletesLoseNothing) {
  // 32 processes each delete a different session at once; every deletion must survive, and the
  // bystander's session must still verify.
  constexpr int kProcs = 32;
  std::vector<std::string> sids;
  for (int i = 0; i < kProcs; ++i) sids.push_back(create(("u" + std::to_string(i)).c_str(), "n"));
  std::string bystander = create("other", "n");
  std::vector<int> results =
      run_at_once(kProcs, [&](int i) { return id_session_delete(sids[i].c_str()); });
  EXPECT_EQ(results, std::vector<int>(kProcs, 0));
  std::string sessions = store_json("sessions");
  for (const std::string& sid : sids) EXPECT_EQ(sessions.find(sid), std::string::npos) << sid;
  EXPECT_TRUE(id_session_verify(bystander.c_str(), nullptr, 0, nullptr, 0));
}

TEST_F(SessionTest, HandOverTicketsAreGoodOnceInTheirOwnSessionUntilTheyExpire) {
  std::string a = create("usr_1", "alice"), b = create("usr_1", "alice");
  auto issue = [](const std::string& sid, int64_t lifetime) {
    char t[64] = "";
    EXPECT_EQ(id_session_ticket_issue(sid.c_str(), lifetime, t, sizeof t), 0);
    EXPECT_EQ(std::strlen(t), 43u);
    return std::string(t);
  };
  std::string t1 = issue(a, 600), t2 = issue(a, 600);
  EXPECT_NE(t1, t2);
  // A ticket is good only in the session it was issued for, and only once; empty and unknown
  // tickets fail.
  EXPECT_FALSE(id_session_ticket_use(b.c_str(), t1.c_str()));  // another session's
  EXPECT_TRUE(id_session_ticket_use(a.c_str(), t1.c_str()));
  EXPECT_FALSE(id_session_ticket_use(a.c_str(), t1.c_str()));  // once only
  EXPECT_FALSE(id_session_ticket_use(a.c_str(), ""));
  EXPECT_FALSE(id_session_ticket_use(a.c_str(), "unknown"));
  // Good through the second of its expiry.
  std::string t3 = issue(a, 600), t4 = issue(a, 600);
  // t3 and t4 both expire at exactly this second; t3 is used then, t4 one second later.
  FakeClock::advance(600);
  EXPECT_TRUE(id_session_ticket_use(a.c_str(), t3.c_str()));
  FakeClock::advance(1);
  EXPECT_FALSE(id_session_ticket_use(a.c_str(), t4.c_str()));
  // The expired go at the next issue, the oldest beyond 16 too; and every ticket
  // goes with its session.
  std::vector<std::string> many;
  // By now the clock is 601 seconds past t2's issue, so t2 is gone after these issues; with 17
  // issued here, many[0], the oldest, is dropped as well, while many[1] stays.
  for (int i = 0; i < 17; ++i) many.push_back(issue(a, 600));
  std::string sessions = store_json("sessions");
  EXPECT_EQ(sessions.find(t2), std::string::npos);
  EXPECT_EQ(sessions.find(many[0]), std::string::npos);
  EXPECT_NE(sessions.find(many[1]), std::string::npos);
  EXPECT_FALSE(id_session_ticket_use(a.c_str(), many[0].c_str()));
  EXPECT_TRUE(id_session_ticket_use(a.c_str(), many[16].c_str()));
  // Deleting the session takes its tickets with it, and a deleted session gets no new ticket,
  // leaving t as #.
  ASSERT_EQ(id_session_delete(a.c_str()), 0);
  EXPECT_FALSE(id_session_ticket_use(a.c_str(), many[1].c_str()));
  char t[64] = "#";
  EXPECT_EQ(id_session_ticket_issue(a.c_str(), 600, t, sizeof t), -1);
  EXPECT_STREQ(t, "#");
}

struct CookieCase {
  const char* name;
  const char* header;  // null: HTTP_COOKIE unset
  // The size passed to id_get_cookie_session, room for the terminator included.
  size_t cap;
  bool found;
  const char* out;  // "#" means untouched
};

TEST(SessionCookie, ReadsTheFirstIdSessionCookie) {
  // The value runs from after name= to the next semicolon or the end of the header and is kept as
  // sent, including a blank before the semicolon. Leading blanks and semicolons are skipped, but
  // tabs are not; the name must match exactly, case included; an empty value stops the search with
  // false. Capacity 5 cuts the eight-character value to abcd, and capacity 1 leaves only the
  // terminator, which counts as not found.
  const CookieCase cases[] = {
      {"among others", "a=1; id_session=sess_x; b=2", 64, true, "sess_x"},
      {"alone", "id_session=sess_x", 64, true, "sess_x"},
      {"no blank after semicolon", "a=1;id_session=v", 64, true, "v"},
      {"leading blanks and semicolons", " ;; id_session=v", 64, true, "v"},
      {"first empty ends the search", "id_session=; id_session=sess_y", 64, false, ""},
      {"empty at the end", "a=1; id_session=", 64, false, ""},
      {"longer name", "xid_session=sess_x", 64, false, "#"},
      {"name with more after it, first", "id_sessionx=sess_evil; id_session=sess_x", 64, true, "sess_x"},
      {"name with more after it, alone", "id_sessionx=sess_evil", 64, false, "#"},
      {"name is case-sensitive", "ID_SESSION=sess_x", 64, false, "#"},
      {"inside another value", "a=id_session=v", 64, false, "#"},
      {"tab is not skipped", "\tid_session=v", 64, false, "#"},
      {"value kept as sent", "id_session=\"a%20b c\" ; x=1", 64, true, "\"a%20b c\" "},
      {"cut to capacity", "id_session=abcdefgh", 5, true, "abcd"},
      {"capacity one", "id_session=abcdefgh", 1, false, ""},
      {"no cookie", "a=1; b=2", 64, false, "#"},
      {"empty header", "", 64, false, "#"},
      {"unset", nullptr, 64, false, "#"},
  };
  for (const CookieCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("HTTP_COOKIE", c.header ? std::optional<std::string>(c.header) : std::nullopt);
    char out[72];
    std::memset(out, '#', sizeof out);
    // out reads "#" until something writes to it, with # bytes filling the rest to show stray
    // writes.
    out[1] = '\0';
    EXPECT_EQ(id_get_cookie_session(out, c.cap), c.found);
    EXPECT_STREQ(out, c.out);
    EXPECT_EQ(out[c.cap + 1], '#');  // nothing written past the capacity
  }
}

TEST(SessionCookie, OtherCookiesAreReadByTheSameRules) {
  // id_csrfx must not match id_csrf, and of two id_csrf cookies the first wins.
  ScopedEnv env("HTTP_COOKIE", std::string("id_session=s; id_csrfx=no; id_csrf=tok; id_csrf=2"));
  char out[16] = "#";
  EXPECT_TRUE(id_get_cookie("id_csrf", out, sizeof out));
  EXPECT_STREQ(out, "tok");
  // Empty and null names are refused and leave out holding the value read above.
  EXPECT_FALSE(id_get_cookie("", out, sizeof out));
  EXPECT_FALSE(id_get_cookie(nullptr, out, sizeof out));
  EXPECT_STREQ(out, "tok");
}

struct SecureCase {
  const char* name;
  const char* proto;     // HTTP_X_FORWARDED_PROTO, null: unset
  const char* base_url;  // IDENTITY_BASE_URL, null: unset
  bool secure;
  bool host_prefix = false;  // named "__Host-" + name
};

// The exact header line id_set_session_cookie writes, from a child process with
// the given request environment.
std::string cookie_line(const SecureCase& c, const char* value, int max_age, bool clear = false) {
  // run_in_child runs the body in another process and returns its exit code and standard output,
  // where the header line is written; the environment changes stay in that process.
  ProgramResult r = run_in_child([&] {
    ScopedEnv proto("HTTP_X_FORWARDED_PROTO",
                    c.proto ? std::optional<std::string>(c.proto) : std::nullopt);
    ScopedEnv base("IDENTITY_BASE_URL",
                   c.base_url ? std::optional<std::string>(c.base_url) : std::nullopt);
    // HTTP_HOST is unset, so only the forwarded protocol and the base URL decide.
    ScopedEnv host("HTTP_HOST", std::nullopt);
    if (clear) {
      id_clear_session_cookie();
    } else {
      id_set_session_cookie(value, max_age);
    }
    return 0;
  });
  EXPECT_EQ(r.exit_code, 0);
  return r.out;
}

TEST(SessionCookie, SecureWhenTheRequestCameOverHttps) {
  const SecureCase cases[] = {
      {"plain", nullptr, nullptr, false},
      {"proxy https", "https", nullptr, true},
      {"proxy HTTPS", "HTTPS", nullptr, true},
      {"proxy HtTpS", "HtTpS", nullptr, true},
      {"proxy http", "http", nullptr, false},
      {"proxy https with blank", "https ", nullptr, false},
      {"https base url", nullptr, "https://id.test", true, true},
      {"proxy http, https base url", "http", "https://id.test", true, true},
      {"base url scheme is case-sensitive", nullptr, "HTTPS://id.test", false},
      {"http base url", nullptr, "http://id.test", false},
  };
  TempDataDir dir;
  for (const SecureCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string attrs = "; Path=/; HttpOnly; SameSite=Lax; Max-Age=";
    std::string secure = c.secure ? "; Secure" : "";
    std::string name = c.host_prefix ? "__Host-id_session=" : "id_session=";
    EXPECT_EQ(cookie_line(c, "sess_abc", 3600),
              "Set-Cookie: " + name + "sess_abc" + attrs + "3600" + secure + "\r\n");
    // Clearing writes the same line with an empty value and Max-Age=0.
    EXPECT_EQ(cookie_line(c, nullptr, 0, true), "Set-Cookie: " + name + attrs + "0" + secure + "\r\n");
  }
  // A negative max age is written as given.
  EXPECT_EQ(cookie_line(cases[0], nullptr, -1),
            "Set-Cookie: id_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=-1\r\n");
}

// Under an https address only the __Host- cookie counts: a cookie of the bare name
// may have been planted by a sibling host or a plain-http page.
TEST(SessionCookie, UnderHttpsOnlyTheHostPrefixedCookieIsRead) {
  TempDataDir dir;
  const struct {
    const char* base_url;
    const char* header;
    const char* want;  // "" when none is found
  } cases[] = {
      {"https://id.test", "id_session=planted; __Host-id_session=real", "real"},
      {"https://id.test", "id_session=planted", ""},
      {"https://id.test", "__host-id_session=x", ""},
      {"http://id.test", "__Host-id_session=x; id_session=plain", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base_url) + " " + c.header);
    ProgramResult r = run_in_child([&] {
      ScopedEnv base("IDENTITY_BASE_URL", std::string(c.base_url));
      ScopedEnv cookie("HTTP_COOKIE", std::string(c.header));
      char session[64] = "", csrf[64] = "";
      id_get_cookie_session(session, sizeof session);
      std::printf("%s", session);
      return id_get_cookie("id_session", csrf, sizeof csrf) == (session[0] != 0) ? 0 : 1;
    });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.want);
  }
}

TEST(SessionCookie, SecureOnlyWhenItFitsTheLine) {
  TempDataDir dir;
  const SecureCase https{"https", "https", nullptr, true};
  const std::string head = "Set-Cookie: id_session=";
  const std::string tail = "; Path=/; HttpOnly; SameSite=Lax; Max-Age=0";
  // A value that makes the line 589 bytes still gets "; Secure"; one byte more does not.
  std::string fits(589 - head.size() - tail.size(), 'v');
  EXPECT_EQ(cookie_line(https, fits.c_str(), 0), head + fits + tail + "; Secure\r\n");
  std::string over = fits + "v";
  EXPECT_EQ(cookie_line(https, over.c_str(), 0), head + over + tail + "\r\n");
  // A value too long for the line is cut at 599 bytes.
  std::string huge(700, 'v');
  EXPECT_EQ(cookie_line(https, huge.c_str(), 0), (head + huge).substr(0, 599) + "\r\n");
}

}  // namespace
