// Private to the PostgreSQL engine: the process's one connection, its
// transactions, and the one log line of every failure.
#pragma once
#include <libpq-fe.h>

#include <string>

namespace zeb {

// Owns one query result.
class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(PGresult* r, bool ok) : r_(r), ok_(ok) {}
  PgResult(PgResult&& o) noexcept : r_(o.r_), ok_(o.ok_) { o.r_ = nullptr; }
  PgResult& operator=(PgResult&& o) noexcept {
    std::swap(r_, o.r_);
    std::swap(ok_, o.ok_);
    return *this;
  }
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  ~PgResult() { PQclear(r_); }
  bool ok() const { return ok_; }
  PGresult* get() const { return r_; }

 private:
  PGresult* r_ = nullptr;
  bool ok_ = false;
};

// The schema version this program reads and writes.
inline constexpr int kSchemaVersion = 1;

// The connection of one engine, made at its first use and made again after it was
// lost, or in a child process that inherited it. Every statement failure writes one server-log line naming the store, the
// step and the reason; *retry is set when the transaction lost a race with
// another (a serialization failure or a deadlock) and may simply be run again.
class PgConnection {
 public:
  explicit PgConnection(const char* conninfo) : conninfo_(conninfo) {}
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Opens a serializable transaction (relaxed: read committed) with bounded lock
  // and statement waits.
  bool begin(const char* store, const char* step, bool* retry, bool relaxed = false);
  bool commit(const char* store, const char* step, bool* retry);
  // Ends an open transaction without its changes; quietly.
  void rollback();
  // One statement of the open transaction, with its parameters as text.
  PgResult exec(const char* store, const char* step, const char* sql, int nparams, const char* const* params,
                bool* retry);
  // One statement in a transaction of its own.
  PgResult exec_alone(const char* store, const char* step, const char* sql, int nparams,
                      const char* const* params);
  // Logs a failure found by the engine itself; returns false.
  bool failed(const char* store, const char* step, const char* why);
  // Waits before the run after run number attempt (from 0) of an operation whose
  // transaction lost a race: a millisecond at first, doubling up to a few dozen,
  // with a random part so that two racers part ways. Once the waits of the
  // operation add up to as long as a change on the files waits for its lock,
  // logs that the operation step gave up and returns false instead.
  bool backoff(const char* store, const char* step, int attempt);
  // The connection, made when needed; null (logged) when it cannot be made.
  // Its first transaction (or lone statement) fails, logged, when the database's
  // schema is not the one this program knows.
  PGconn* conn(const char* store);

 private:
  // Whether r, the answer to the schema's version, names the version this
  // program knows; logs when not.
  bool schema_known(const char* store, PGresult* r);
  void drop();

  std::string conninfo_;
  PGconn* conn_ = nullptr;
  int pid_ = 0;  // the process that made conn_
  bool in_tx_ = false;
  bool schema_known_ = false;  // the connection's schema was found to be the known one
  int raced_ms_ = 0;           // the waits of the running operation's lost races
};

// Opens libpq (once per process) unless it is open: false, with *why (when
// given) saying why, when it cannot be opened or lacks a function this system
// calls. Until it is open, libpq's functions answer as for a null connection.
bool pq_load(std::string* why);

// Called, when set, before every statement the engine sends, with the connection's
// socket: a test cuts the connection there to prove that an operation cut at any
// statement leaves the stores as they were.
extern void (*g_pg_statement_hook)(int socket);

}  // namespace zeb
