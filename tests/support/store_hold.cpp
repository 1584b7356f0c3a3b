// Holding a store the way a change of it does, for tests that race processes at it.
// Apart from test_store.cpp, which the fuzzing harnesses share, because it counts
// waiting processes with the process tools of run_program.
#include <libpq-fe.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform.h"
#include "run_program.h"
#include "store_engine.h"
#include "temp_data_dir.h"
#include "test_store.h"


// On the files engine the hold is a try-lock of <name>.lock in data_dir; when another holder has
// it, release leaves lock_ at -1 and the failure is reported. On the database it is one open
// transaction holding ACCESS EXCLUSIVE locks on every table of the store.
StoreHold::StoreHold(const std::string& data_dir, const char* name) {
  if (test_store_is_files()) {
    lock_path_ = data_dir + "/" + name + ".lock";
    lock_ = zeb_lock_open(lock_path_.c_str(), nullptr);
    if (lock_ >= 0 && zeb_lock_try(lock_) != 0) release();
    if (lock_ < 0) temp_dir_failed("cannot hold " + lock_path_);
    return;
  }
  std::vector<std::string> tables;
  if (const zeb::StoreLayout* layout = zeb::store_layout(name)) {
    for (int c = 0; c < layout->ncollections; ++c) tables.push_back(layout->collections[c].table);
  } else {
    tables.push_back("secrets");  // secret.key and flow.key
  }
  conn_ = test_store_connect();
  if (!conn_) {
    temp_dir_failed(std::string("no test database to hold ") + name + " in");
    return;
  }
  std::string sql = "BEGIN; LOCK TABLE ";
  for (const std::string& t : tables) {
    char* id = PQescapeIdentifier(conn_, t.c_str(), t.size());
    sql += (tables_.empty() ? "" : ", ") + std::string(id);
    // For tables a and b, tables_ becomes {a,b}, the array literal that waiting casts to
    // regclass[].
    tables_ += (tables_.empty() ? "{" : ",") + t;
    PQfreemem(id);
  }
  tables_ += "}";
  // The transaction stays open until release commits it; a failed LOCK releases at once.
  if (!test_store_exec(conn_, sql + " IN ACCESS EXCLUSIVE MODE")) release();
}

int StoreHold::waiting() const {
  // On files, every other process with the lock file open counts, whether or not it is blocked
  // yet.
  if (lock_ >= 0) return processes_with_open({lock_path_});
  if (!conn_) return 0;
  const char* params[] = {tables_.c_str()};
  PGresult* r = PQexecParams(conn_,
                             "SELECT count(DISTINCT pid) FROM pg_locks WHERE NOT granted "
                             "AND relation = ANY($1::regclass[]) "
                             "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())",
                             1, nullptr, params, nullptr, nullptr, 0);
  // A failed query counts as nobody waiting.
  int n = PQresultStatus(r) == PGRES_TUPLES_OK ? std::atoi(PQgetvalue(r, 0, 0)) : 0;
  PQclear(r);
  return n;
}

// Both handles are cleared, so a second call does nothing; the COMMIT ends the transaction and
// with it the locks.
void StoreHold::release() {
  if (lock_ >= 0) zeb_lock_close(lock_);
  lock_ = -1;
  if (conn_) {
    test_store_exec(conn_, "COMMIT");
    PQfinish(conn_);
  }
  conn_ = nullptr;
}

