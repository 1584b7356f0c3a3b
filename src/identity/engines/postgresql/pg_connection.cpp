#include "pg_connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "crypto.h"
#include "platform.h"
#include "store.h"
#include "zeb_cgi.h"

namespace zeb {

void (*g_pg_statement_hook)(int socket) = nullptr;

namespace {

// Bounded waits: a lock held by another transaction, or a statement that runs
// long, fails the operation as a file lock that cannot be had does.
constexpr const char* kBegin =
    "BEGIN ISOLATION LEVEL SERIALIZABLE; SET LOCAL lock_timeout = '5s'; "
    "SET LOCAL statement_timeout = '10s'";
constexpr const char* kSchemaQuery = "SELECT version FROM store_schema";
constexpr const char* kBeginRelaxed =
    "BEGIN ISOLATION LEVEL READ COMMITTED; SET LOCAL lock_timeout = '5s'; "
    "SET LOCAL statement_timeout = '10s'";

// How long the runs of an operation that keeps losing races to others may wait
// in all: as long as a change on the files waits for its lock (2000 tries, 5 ms
// apart). While any transaction of the server stays open (one waiting for a
// lock, say), the server keeps the traces of every finished one; once they fill
// its tables it refuses, as conflicting, changes that it would otherwise let
// through, and it may do so for as long as that transaction lasts.
constexpr int kRaceBudgetMs = 10000;
// The longest wait between two runs.
constexpr int kMaxBackoffMs = 50;

bool lost_race(const PGresult* r) {
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  return state && (std::strcmp(state, "40001") == 0 || std::strcmp(state, "40P01") == 0);
}

// Whether the failed statement's connection is gone: libpq saw it end, the failure
// is libpq's own (every error of the server's has a code), or the server said it
// ends the connection (an operator's or a shutdown's termination, class 57P; a
// connection exception, class 08). libpq may say so before it marks the
// connection bad.
bool lost(PGconn* conn, const PGresult* r) {
  if (PQstatus(conn) != CONNECTION_OK) return true;
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  return !state || std::strncmp(state, "57P", 3) == 0 || std::strncmp(state, "08", 2) == 0;
}

// The reason of a failed statement in one line.
std::string reason(PGconn* conn, const PGresult* r) {
  const char* msg = r ? PQresultErrorMessage(r) : nullptr;
  if (!msg || !*msg) msg = conn ? PQerrorMessage(conn) : "no connection";
  // libpq breaks its messages into indented lines: one line, single spaces.
  std::string s;
  for (; *msg; ++msg) {
    bool space = *msg == '\n' || *msg == '\t' || *msg == ' ';
    if (!space) s += *msg;
    else if (!s.empty() && s.back() != ' ') s += ' ';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s.empty() ? "unknown" : s;
}

}  // namespace

PgConnection::~PgConnection() { drop(); }

void PgConnection::drop() {
  // A child process shares its parent's socket: it must not say goodbye on it, so
  // its own descriptor is pointed elsewhere first.
  if (conn_ && pid_ != getpid()) {
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
      dup2(null_fd, PQsocket(conn_));
      close(null_fd);
    }
  }
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
  in_tx_ = false;
  schema_known_ = false;
}

bool PgConnection::failed(const char* store, const char* step, const char* why) {
  id_log_line("store postgresql: %s: %s failed: %s", store, step, why);
  return false;
}

PGconn* PgConnection::conn(const char* store) {
  if (conn_ && pid_ == getpid() && PQstatus(conn_) == CONNECTION_OK) return conn_;
  drop();
  pid_ = getpid();
  if (std::string why; !pq_load(&why)) {
    failed(store, "connect", why.c_str());
    return nullptr;
  }
  // A connection string may name its own timeout; the later, expanded entries win.
  const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* vals[] = {"5", "identity", conninfo_.c_str(), nullptr};
  conn_ = PQconnectdbParams(keys, vals, 1);
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
    failed(store, "connect", reason(conn_, nullptr).c_str());
    drop();
    return nullptr;
  }
  // The server's notices (a warning, a hint) are no business of a CGI program's
  // standard error.
  PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  return conn_;
}

bool PgConnection::schema_known(const char* store, PGresult* r) {
  bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
  int version = ok ? std::atoi(PQgetvalue(r, 0, 0)) : -1;
  if (!ok) {
    std::string why = "no schema this program knows (" + reason(conn_, r) + "): run identity-admin store init";
    return failed(store, "schema", why.c_str());
  }
  if (version != kSchemaVersion) {
    char msg[160];
    zeb_snprintf(msg, sizeof msg, "the database's schema is version %d, this program knows version %d%s", version,
                 kSchemaVersion, version < kSchemaVersion ? ": run identity-admin store init" : "");
    return failed(store, "schema", msg);
  }
  schema_known_ = true;
  return true;
}

PgResult PgConnection::exec(const char* store, const char* step, const char* sql, int nparams,
                            const char* const* params, bool* retry) {
  PGconn* c = conn(store);
  if (!c) return PgResult();
  if (!schema_known_) {
    // A statement outside a transaction: the schema is looked at on its own first.
    PGresult* v = PQexec(c, kSchemaQuery);
    const bool known = schema_known(store, v);
    PQclear(v);
    if (!known) {
      drop();
      return PgResult();
    }
  }
  if (g_pg_statement_hook) g_pg_statement_hook(PQsocket(c));
  PGresult* r = PQexecParams(c, sql, nparams, nullptr, params, nullptr, nullptr, 0);
  ExecStatusType st = PQresultStatus(r);
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return PgResult(r, true);
  if (lost_race(r)) {
    if (retry) *retry = true;
  } else {
    failed(store, step, reason(c, r).c_str());
  }
  const bool gone = lost(c, r);
  PgResult failed_result(r, false);
  if (gone) drop();
  return failed_result;
}

bool PgConnection::begin(const char* store, const char* step, bool* retry, bool relaxed) {
  PGconn* c = conn(store);
  if (!c) return false;
  if (g_pg_statement_hook) g_pg_statement_hook(PQsocket(c));
  // The first transaction of a connection also reads the schema's version, in the
  // same round trip; only the last statement's result comes back.
  const bool check = !schema_known_;
  std::string sql = relaxed ? kBeginRelaxed : kBegin;
  if (check) sql += std::string("; ") + kSchemaQuery;
  PGresult* r = PQexec(c, sql.c_str());
  const ExecStatusType st = PQresultStatus(r);
  bool ok = st == (check ? PGRES_TUPLES_OK : PGRES_COMMAND_OK);
  if (!ok) {
    if (lost_race(r)) *retry = true;
    else if (!check || lost(c, r)) failed(store, step, reason(c, r).c_str());
  }
  const bool gone = !ok && lost(c, r);
  in_tx_ = !gone && PQtransactionStatus(c) != PQTRANS_IDLE;
  if (check && !gone && !schema_known(store, r)) {
    ok = false;
    PQclear(r);
    drop();
    return false;
  }
  PQclear(r);
  if (gone) drop();
  if (!ok) rollback();
  return ok;
}

bool PgConnection::commit(const char* store, const char* step, bool* retry) {
  // A COMMIT ends the transaction whether or not it succeeds.
  bool ok = exec(store, step, "COMMIT", 0, nullptr, retry).ok();
  in_tx_ = false;
  return ok;
}

void PgConnection::rollback() {
  // A COMMIT that failed has already ended the transaction on the server.
  if (!conn_ || !in_tx_ || PQtransactionStatus(conn_) == PQTRANS_IDLE) {
    in_tx_ = false;
    return;
  }
  PQclear(PQexec(conn_, "ROLLBACK"));
  in_tx_ = false;
  if (PQstatus(conn_) != CONNECTION_OK) drop();
}

PgResult PgConnection::exec_alone(const char* store, const char* step, const char* sql, int nparams,
                                  const char* const* params) {
  bool retry = false;
  PgResult r = exec(store, step, sql, nparams, params, &retry);
  if (!r.ok() && retry) failed(store, step, "lost a race with another transaction");
  return r;
}

bool PgConnection::backoff(const char* store, const char* step, int attempt) {
  if (attempt == 0) raced_ms_ = 0;
  if (raced_ms_ >= kRaceBudgetMs) {
    const std::string why =
        "lost its race with other transactions every time for " + std::to_string(kRaceBudgetMs / 1000) + " s";
    return failed(store, step, why.c_str());
  }
  unsigned char b = 0;
  zeb_random_bytes(&b, 1);
  int ms = attempt < 6 ? 1 << attempt : kMaxBackoffMs;
  ms += b % (ms / 2 + 1);
  zeb_sleep_ms(ms);
  raced_ms_ += ms;
  return true;
}

}  // namespace zeb
