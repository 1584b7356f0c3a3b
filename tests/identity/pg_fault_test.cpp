// Faults of the database under the operations of a sign-in, a sign-out, a code
// redemption, a rotation, a user deletion and a consent revocation: the connection
// cut before each statement in turn, the backend ended from the server's side, the
// server's connection gone between operations, the server stopped at once in the
// middle of one, a lock held past the lock timeout.
// Each faulted operation reports failure, leaves every store as it was, writes one
// log line naming its store and the reason, and the next operation works. A race
// lost run after run is no fault: the change runs again until it wins.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <yyjson.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "identity_common.h"
#include "run_program.h"
#include "store.h"
#include "store_engine.h"
#include "temp_dir.h"
#include "test_store.h"

namespace {

constexpr const char* kUri = "https://app.example/cb";
constexpr const char* kVerifier = "verifier-0123456789-0123456789-0123456789";

struct Prepared {
  char client[64] = "", secret[128] = "";
  char session[128] = "", refresh[128] = "", code[128] = "";
};

struct Op {
  const char* name;
  std::function<int(const Prepared&)> run;  // 0 on success
  const char* store;                         // the store the operation changes
  // The store of a step the operation commits on its own before the rest, as a
  // user's deletion ends the user's sessions and tokens first, and a consent's
  // revocation removes the consent before the tokens it let the client obtain.
  const char* ended_first = nullptr;
};

void PrintTo(const Op& op, std::ostream* os) { *os << op.name; }

const Op kOps[] = {
    {"session_create", [](const Prepared&) { return id_session_create("usr_a", "alice", nullptr, 0); },
     "tokens.json"},
    {"session_end",
     [](const Prepared& p) { return id_session_end(p.session, nullptr, 0, nullptr, 0) == 1 ? 0 : -1; },
     "tokens.json"},
    {"code_redeem",
     [](const Prepared& p) {
       id_auth_code_record rec;
       std::memset(&rec, 'X', sizeof rec);
       int rc = id_auth_code_consume(p.code, p.client, kUri, kVerifier, &rec);
       // A code not used up in the store is never honoured.
       return rc != 0 && rec.user_id[0] != 'X' ? -99 : rc;
     },
     "tokens.json"},
    {"refresh_rotate",
     [](const Prepared& p) {
       char next[128] = "untouched";
       int rc = id_refresh_token_rotate(p.refresh, p.client, next, sizeof next, nullptr);
       return rc != 0 && std::strcmp(next, "untouched") != 0 ? -99 : rc;
     },
     "tokens.json"},
    {"user_delete", [](const Prepared&) { return id_user_delete("usr_b"); }, "users.json", "tokens.json"},
    {"consent_revoke", [](const Prepared& p) { return id_consent_revoke("usr_a", p.client); }, "tokens.json",
     "consents.json"},
};

// A cluster of the test's own, to stop: in a directory that the server's user may
// enter; stopped and removed at the end.
class OwnCluster {
 public:
  OwnCluster() {
    char path[] = "/tmp/zeb-pg-XXXXXX";
    if (!::mkdtemp(path) || ::chmod(path, 0755) != 0) {
      ADD_FAILURE() << "cannot make a directory for a cluster";
      return;
    }
    dir_ = path;
    start();
  }
  ~OwnCluster() {
    if (dir_.empty()) return;
    stop();
    command_output("rm -rf '" + dir_ + "'");
  }
  // The clusters of the tests commit without waiting for their log, which a stop
  // at once would lose; these connections wait, as on a real server.
  void start() { conninfo_ = lines(script("start")).at(0) + " options='-c synchronous_commit=on'"; }
  void stop(const std::string& how = "") { script("stop", how); }
  const std::string& conninfo() const { return conninfo_; }

 private:
  std::string script(const char* verb, const std::string& extra = "") {
    return command_output(std::string(ZEB_SOURCE_DIR "/scripts/pg-cluster ") + verb + " '" + dir_ + "'" + extra);
  }
  std::string dir_;
  std::string conninfo_;
};

// Every store's whole document, as one text.
std::string whole_stores() {
  std::string all;
  size_t count = 0;
  const zeb::StoreLayout* layouts = zeb::store_layouts(&count);
  for (size_t i = 0; i < count; ++i) {
    all += std::string(layouts[i].name) + ": ";
    zeb::ReadState state = zeb::ReadState::Unread;
    zeb::DocPtr doc =
        zeb::store_read({layouts[i].name, zeb::kStoreRetries, layouts[i].root_type}, zeb::Scope{}, &state);
    zeb::JsonText text(doc ? yyjson_write(doc.get(), 0, nullptr) : nullptr, &std::free);
    all += text ? text.get() : state == zeb::ReadState::Absent ? "(none)" : "(unread)";
    all += "\n";
  }
  return all;
}

// The line of store in the text of every store.
std::string line_of(const std::string& all, const char* store) {
  for (const std::string& l : lines(all))
    if (l.rfind(std::string(store) + ": ", 0) == 0) return l.substr(std::strlen(store) + 2);
  return "";
}

// The hook's plan: before statement g_at of the operation, g_fault.
int g_at = 0;
int g_seen = 0;
void (*g_fault)(int socket) = nullptr;

void count_and_fault(int socket) {
  if (++g_seen == g_at) g_fault(socket);
}

struct Fault {
  const char* what;
  void (*inject)(int socket);
};
const Fault kFaults[] = {
    {"connection cut", [](int socket) { ::shutdown(socket, SHUT_RDWR); }},
    {"backend ended", [](int) { EXPECT_EQ(test_store_terminate_engine(), 1); }},
};

class PgFaultTest : public TempDataDirTest, public ::testing::WithParamInterface<Op> {
 protected:
  void SetUp() override {
    if (test_store_is_files()) GTEST_SKIP() << "about the database engine";
    prepare();
  }

  // One of everything the operations act on.
  void prepare() {
    dir.write_store("users.json", R"([{"id":"usr_a","username":"alice","role":"owner"},)"
                                  R"({"id":"usr_b","username":"bob","role":"user"}])");
    ASSERT_EQ(id_client_create("App", kUri, "openid profile", p_.client, sizeof p_.client, p_.secret,
                               sizeof p_.secret, false, nullptr, 0),
              0);
    ASSERT_EQ(id_session_create("usr_a", "alice", p_.session, sizeof p_.session), 0);
    ASSERT_EQ(id_session_create("usr_b", "bob", nullptr, 0), 0);
    ASSERT_EQ(id_refresh_token_create("usr_a", "alice", p_.client, "openid", p_.refresh, sizeof p_.refresh), 0);
    ASSERT_EQ(id_refresh_token_create("usr_b", "bob", p_.client, "openid", nullptr, 0), 0);
    ASSERT_EQ(id_auth_code_create("usr_a", "alice", p_.client, kUri, "openid", kVerifier, "plain", p_.code,
                                  sizeof p_.code),
              0);
    ASSERT_EQ(id_consent_set("usr_a", p_.client, "openid"), 0);
  }

  void TearDown() override { test_store_statement_hook(nullptr); }

  // Runs the operation with fault f before its statement at (never, for 0);
  // returns its result and sets *reached when the statement was reached.
  int run_faulted(const Op& op, void (*f)(int), int at, bool* reached) {
    g_at = at;
    g_seen = 0;
    g_fault = f;
    test_store_statement_hook(count_and_fault);
    int rc = op.run(p_);
    test_store_statement_hook(nullptr);
    *reached = at > 0 && g_seen >= at;
    return rc;
  }

  std::string log() const {
    return TempDataDir::exists(dir.path("server.log")) ? TempDataDir::read_file(dir.path("server.log")) : "";
  }

  // What a failed operation must leave: every store as before, but that the step
  // the operation commits first may be whole (then *first holds its store's text);
  // one new log line that names one of the operation's stores and the reason.
  void expect_failed_cleanly(const Op& op, const std::string& before, const std::string& log_before,
                             std::string* first) {
    std::string now = whole_stores();
    if (op.ended_first && now != before) {
      *first = line_of(now, op.ended_first);
      EXPECT_NE(*first, line_of(before, op.ended_first));
      std::string rest_now = now, rest_before = before;
      rest_now.replace(rest_now.find(*first), first->size(), "");
      const std::string was = line_of(before, op.ended_first);
      rest_before.replace(rest_before.find(was), was.size(), "");
      EXPECT_EQ(rest_now, rest_before) << "more than the first step was kept";
    } else {
      EXPECT_EQ(now, before);
    }
    std::string added = log().substr(log_before.size());
    std::vector<std::string> new_lines = lines(added);
    ASSERT_EQ(new_lines.size(), 1u) << added;
    auto names = [&](const char* store) {
      return store && new_lines[0].find(std::string("store postgresql: ") + store + ": ") != std::string::npos;
    };
    EXPECT_TRUE(names(op.store) || names(op.ended_first)) << new_lines[0];
    EXPECT_NE(new_lines[0].find(" failed: "), std::string::npos) << new_lines[0];
  }

  Prepared p_;
};

// Every statement of the operation in turn, under each fault, until the
// operation runs past the last: it then succeeds on a connection made afresh. A
// first step found whole after a fault is what the whole operation leaves in its
// store.
TEST_P(PgFaultTest, AFaultAtAnyStatementFailsTheOperationAndChangesNothing) {
  const Op& op = GetParam();
  for (const Fault& f : kFaults) {
    if (&f != kFaults) {
      test_store_fresh();
      ASSERT_NO_FATAL_FAILURE(prepare());
    }
    std::string first;
    for (int at = 1;; ++at) {
      SCOPED_TRACE(std::string(f.what) + " before statement " + std::to_string(at));
      ASSERT_LT(at, 100) << "the operation never ran out of statements";
      std::string before = whole_stores(), log_before = log();
      bool reached = false;
      int rc = run_faulted(op, f.inject, at, &reached);
      if (!reached) {
        EXPECT_EQ(rc, 0) << "the operation failed without a fault";
        std::string now = whole_stores();
        EXPECT_NE(now, before);
        if (!first.empty()) {
          EXPECT_EQ(first, line_of(now, op.ended_first));
        }
        break;
      }
      EXPECT_NE(rc, 0) << "a faulted operation reported success";
      expect_failed_cleanly(op, before, log_before, &first);
      if (HasFailure()) return;
    }
  }
}

// A connection the server ended while the process was idle (a restart, an
// operator): the next operation fails cleanly, the one after it works.
TEST_P(PgFaultTest, AConnectionEndedBetweenOperationsFailsOneAndThenWorks) {
  const Op& op = GetParam();
  std::string before = whole_stores(), log_before = log();
  ASSERT_EQ(test_store_terminate_engine(), 1);
  EXPECT_NE(op.run(p_), 0);
  std::string first;
  expect_failed_cleanly(op, before, log_before, &first);
  EXPECT_EQ(op.run(p_), 0);
  EXPECT_NE(whole_stores(), before);
}

INSTANTIATE_TEST_SUITE_P(Operations, PgFaultTest, ::testing::ValuesIn(kOps),
                         [](const ::testing::TestParamInfo<Op>& info) { return std::string(info.param.name); });

// A change that waits for a lock held elsewhere longer than the lock timeout
// fails, changes nothing and says so; once the lock is gone it works.
TEST(PgLockTimeout, AChangeBehindALongHeldLockFails) {
  TempDataDir dir;
  if (test_store_is_files()) GTEST_SKIP() << "about the database engine";
  std::string before = whole_stores();
  {
    StoreHold hold(dir.data_dir(), "tokens.json");
    ASSERT_TRUE(hold.held());
    EXPECT_EQ(id_session_create("usr_a", "alice", nullptr, 0), -1);
  }
  EXPECT_EQ(whole_stores(), before);
  std::string log = TempDataDir::read_file(dir.path("server.log"));
  EXPECT_EQ(lines(log).size(), 1u) << log;
  EXPECT_NE(log.find("store postgresql: tokens.json: "), std::string::npos) << log;
  EXPECT_NE(log.find("lock timeout"), std::string::npos) << log;
  EXPECT_EQ(id_session_create("usr_a", "alice", nullptr, 0), 0);
}

// A change that loses its race again and again is run again until it wins, for
// as long as a change on the files waits for its lock, not a fixed few times:
// while any
// transaction of the server stays open (one waiting for a lock, say), the server
// keeps the traces of every finished one and, once they fill its tables, refuses
// changes as conflicting that it would otherwise let through, for that long.
// Here another connection changes the record before every statement of the first
// 41 runs, so that each of them fails as a concurrent update.
pg_conn* g_rival = nullptr;
int g_rival_left = 0;

TEST(PgRaceRetry, AChangeThatKeepsLosingItsRaceIsRunAgainUntilItWins) {
  TempDataDir dir;
  if (test_store_is_files()) GTEST_SKIP() << "about the database engine";
  ASSERT_EQ(id_revoke_add_jti("jti_r", 0, "sub_old", "cl"), 0);
  g_rival = test_store_connect();
  ASSERT_NE(g_rival, nullptr);
  // A run fails at its third statement, the write.
  g_rival_left = 3 * 41;
  test_store_statement_hook([](int) {
    if (g_rival_left == 0) return;
    --g_rival_left;
    test_store_exec(g_rival, "UPDATE revoked_tokens SET doc = doc WHERE key = 'jti_r'");
  });
  EXPECT_EQ(id_revoke_add_jti("jti_r", 0, "sub_new", "cl"), 0);
  test_store_statement_hook(nullptr);
  test_store_disconnect(g_rival);
  EXPECT_EQ(g_rival_left, 0);
  EXPECT_NE(dir.read_store("revoked.json").find("sub_new"), std::string::npos) << dir.read_store("revoked.json");
}

// The server stopped at once (as by a crash) as a sign-out is about to commit:
// the sign-out fails, and so does every operation while the server is down, each
// with its log line; once the server is back nothing of the sign-out is found and
// operations work again.
TEST(PgServerStop, OperationsFailWhileTheServerIsDownAndWorkOnceItIsBack) {
  TempDataDir dir;
  if (test_store_is_files()) GTEST_SKIP() << "about the database engine";
  static OwnCluster* cluster = nullptr;
  OwnCluster own;
  cluster = &own;
  std::string error;
  ASSERT_EQ(zeb::postgresql_store_init(own.conninfo().c_str(), "", &error), 0) << error;
  ScopedEnv store("IDENTITY_STORE", own.conninfo());
  char sa[128], sb[128], sc[128];
  ASSERT_EQ(id_session_create("usr_a", "alice", sa, sizeof sa), 0);
  ASSERT_EQ(id_session_create("usr_b", "bob", sb, sizeof sb), 0);
  ASSERT_EQ(id_session_create("usr_c", "carol", sc, sizeof sc), 0);
  // A sign-out just like the one to stop, counted after a first one: its last
  // statement commits.
  ASSERT_EQ(id_session_end(sb, nullptr, 0, nullptr, 0), 1);
  g_at = 0;
  g_seen = 0;
  test_store_statement_hook(count_and_fault);
  ASSERT_EQ(id_session_end(sc, nullptr, 0, nullptr, 0), 1);
  test_store_statement_hook(nullptr);
  const std::string before = whole_stores();

  g_at = g_seen;
  g_seen = 0;
  g_fault = [](int) { cluster->stop(" --immediate"); };
  test_store_statement_hook(count_and_fault);
  EXPECT_EQ(id_session_end(sa, nullptr, 0, nullptr, 0), -1);
  test_store_statement_hook(nullptr);
  EXPECT_EQ(g_seen, g_at);
  EXPECT_EQ(id_session_create("usr_a", "alice", nullptr, 0), -1);
  std::vector<std::string> logged = lines(TempDataDir::read_file(dir.path("server.log")));
  ASSERT_EQ(logged.size(), 2u);
  for (const std::string& line : logged)
    EXPECT_NE(line.find("store postgresql: tokens.json: "), std::string::npos) << line;
  EXPECT_NE(logged[0].find("commit failed: "), std::string::npos) << logged[0];
  EXPECT_NE(logged[1].find("connect failed: "), std::string::npos) << logged[0] << "\n" << logged[1];

  own.start();
  EXPECT_EQ(whole_stores(), before);
  EXPECT_EQ(id_session_end(sa, nullptr, 0, nullptr, 0), 1);
  EXPECT_FALSE(id_session_verify(sa, nullptr, 0, nullptr, 0));
}

}  // namespace

// A database whose schema is older or newer than this program's is refused: every
// operation fails with one log line saying which version it found (and, when
// older, what to run), in a transaction or a lone statement alike; once the
// schema is the known one again, operations work.
TEST(PgSchema, AnUnknownSchemaVersionRefusesEveryOperation) {
  TempDataDir dir;
  if (test_store_is_files()) GTEST_SKIP() << "about the database engine";
  struct Db {
    pg_conn* conn = test_store_connect();
    // Later tests of this process find the known schema whatever happens here.
    ~Db() {
      test_store_exec(conn, "UPDATE store_schema SET version = 1");
      test_store_disconnect(conn);
    }
  } owned;
  pg_conn* db = owned.conn;
  ASSERT_NE(db, nullptr);
  const std::function<int()> ops[] = {
      [] { return id_session_create("usr_a", "alice", nullptr, 0); },
      [] {
        zeb::ReadState state;
        zeb::store_read(zeb::StoreSpec{"users.json", zeb::kStoreRetries, YYJSON_TYPE_ARR}, &state);
        return zeb::read_usable_or_absent(state) ? 0 : -1;
      },
      [] {
        unsigned char key[32];
        return zeb::store_engine().secret("secret.key", key);
      },
  };
  const struct {
    int version;
    const char* says;
  } kVersions[] = {
      {0, "the database's schema is version 0, this program knows version 1: run identity-admin store init"},
      {2, "the database's schema is version 2, this program knows version 1"},
  };
  for (const auto& v : kVersions) {
    ASSERT_TRUE(test_store_exec(db, "UPDATE store_schema SET version = " + std::to_string(v.version)));
    // The schema is looked at once per connection.
    ASSERT_GE(test_store_terminate_engine(), 0);
    for (size_t i = 0; i < std::size(ops); ++i) {
      SCOPED_TRACE("version " + std::to_string(v.version) + ", operation " + std::to_string(i));
      const std::string log_before = TempDataDir::exists(dir.path("server.log"))
                                         ? TempDataDir::read_file(dir.path("server.log")) : "";
      EXPECT_NE(ops[i](), 0);
      std::vector<std::string> added = lines(TempDataDir::read_file(dir.path("server.log")).substr(log_before.size()));
      ASSERT_EQ(added.size(), 1u);
      EXPECT_NE(added[0].find(std::string("schema failed: ") + v.says), std::string::npos) << added[0];
      if (v.version > 1) {
        EXPECT_EQ(added[0].find("store init"), std::string::npos) << added[0];
      }
    }
  }
  ASSERT_TRUE(test_store_exec(db, "UPDATE store_schema SET version = 1"));
  for (const auto& op : ops) EXPECT_EQ(op(), 0);
}
