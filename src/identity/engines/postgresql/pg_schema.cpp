// The database's schema: made and upgraded by numbered steps, each run once in a
// transaction of its own.
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pg_connection.h"
#include "store_engine.h"

namespace zeb {
namespace {

// Version 1 (frozen: store_test holds it to the text databases were made with): a
// table per collection of the layout, one row per record: "seq" (the
// order records were made in, from one sequence), "key" (the record's name; null
// for unnamed elements), the looked-up members in indexed columns of their own
// names, "expires" for housekeeping, and "doc" (the record's JSON text as the core
// writes it). A later change of the layout is a step of its own below, never an
// edit of this one.
std::string step1() {
  std::string sql =
      "CREATE TABLE store_schema (version integer NOT NULL);"
      "INSERT INTO store_schema VALUES (0);"
      "CREATE SEQUENCE record_seq;"
      "CREATE TABLE store_meta (store text NOT NULL, name text NOT NULL,"
      " seq bigint NOT NULL DEFAULT nextval('record_seq'), value json NOT NULL, PRIMARY KEY (store, name));"
      "CREATE TABLE secrets (name text PRIMARY KEY, value bytea NOT NULL);";
  size_t n = 0;
  const StoreLayout* layouts = store_layouts(&n);
  for (size_t i = 0; i < n; ++i) {
    for (int j = 0; j < layouts[i].ncollections; ++j) {
      const Collection& c = layouts[i].collections[j];
      const bool named = c.shape == Shape::Members || c.key;
      sql += std::string("CREATE TABLE ") + c.table + " (seq bigint PRIMARY KEY DEFAULT nextval('record_seq'), key text" +
             (named ? " NOT NULL UNIQUE" : "") + ", expires bigint";
      for (const char* col : c.columns)
        if (col) sql += std::string(", ") + col + " text";
      sql += ", doc json NOT NULL);";
      for (const char* col : c.columns)
        if (col)
          sql += std::string("CREATE INDEX ON ") + c.table + " (" + col + "); CREATE INDEX ON " + c.table +
                 " (lower(" + col + "));";
      if (c.expires) sql += std::string("CREATE INDEX ON ") + c.table + " (expires);";
    }
  }
  return sql;
}

using Step = std::string (*)();
const Step kSteps[] = {step1};
static_assert(sizeof kSteps / sizeof kSteps[0] == kSchemaVersion);

bool run(PGconn* c, const std::string& sql, std::string* error) {
  PGresult* r = PQexec(c, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) *error = PQresultErrorMessage(r);
  PQclear(r);
  while (!error->empty() && error->back() == '\n') error->pop_back();
  return ok;
}

// The schema version of the database: 0 when it has none.
int version_of(PGconn* c, std::string* error) {
  PGresult* r = PQexec(c, "SELECT to_regclass('store_schema') IS NOT NULL");
  bool has = PQresultStatus(r) == PGRES_TUPLES_OK && PQgetvalue(r, 0, 0)[0] == 't';
  if (PQresultStatus(r) != PGRES_TUPLES_OK) *error = PQresultErrorMessage(r);
  PQclear(r);
  if (!error->empty()) return -1;
  if (!has) return 0;
  r = PQexec(c, "SELECT version FROM store_schema");
  int v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? std::atoi(PQgetvalue(r, 0, 0)) : -1;
  if (v < 0) *error = "store_schema is unreadable";
  PQclear(r);
  return v;
}

}  // namespace

std::string postgresql_schema_step(int version) {
  return version >= 1 && version <= kSchemaVersion ? kSteps[version - 1]() : std::string();
}

int postgresql_conninfo_check(const char* conninfo, std::string* error) {
  if (!pq_load(error)) return -1;
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo, &err);
  if (!opts) {
    *error = err ? err : "out of memory";
    PQfreemem(err);
    while (!error->empty() && error->back() == '\n') error->pop_back();
    return -1;
  }
  bool password = false;
  for (PQconninfoOption* o = opts; o->keyword; ++o)
    password = password || (std::strcmp(o->keyword, "password") == 0 && o->val && *o->val);
  PQconninfoFree(opts);
  if (password) {
    *error = "a connection string must not hold a password: put it in libpq's password file";
    return -1;
  }
  return 0;
}

int postgresql_store_init(const char* conninfo, const char* grant_role, std::string* error) {
  if (!pq_load(error)) return -1;
  const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* vals[] = {"5", "identity-admin", conninfo, nullptr};
  PGconn* c = PQconnectdbParams(keys, vals, 1);
  struct Close {
    PGconn* c;
    ~Close() { PQfinish(c); }
  } close{c};
  if (PQstatus(c) != CONNECTION_OK) {
    *error = PQerrorMessage(c);
    while (!error->empty() && error->back() == '\n') error->pop_back();
    return -1;
  }
  int version = version_of(c, error);
  if (version < 0) return -1;
  if (version > kSchemaVersion) {
    *error = "the database's schema is version " + std::to_string(version) + ", newer than this program's " +
             std::to_string(kSchemaVersion);
    return -1;
  }
  for (int v = version; v < kSchemaVersion; ++v) {
    // Two inits at once: the second waits for the first's lock and then finds the
    // step done (its version check inside the transaction).
    std::string sql = "BEGIN; SELECT pg_advisory_xact_lock(7261);";
    if (!run(c, sql, error)) return -1;
    std::string again;
    if (version_of(c, &again) > v) {
      run(c, "COMMIT", error);
      continue;
    }
    sql = kSteps[v]() + "UPDATE store_schema SET version = " + std::to_string(v + 1) + "; COMMIT";
    if (!run(c, sql, error)) {
      std::string ignored;
      run(c, "ROLLBACK", &ignored);
      *error = "step " + std::to_string(v + 1) + ": " + *error;
      return -1;
    }
  }
  if (grant_role && *grant_role) {
    char* role = PQescapeIdentifier(c, grant_role, std::strlen(grant_role));
    if (!role) {
      *error = PQerrorMessage(c);
      return -1;
    }
    std::string r(role);
    PQfreemem(role);
    std::string sql = "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO " + r +
                      "; REVOKE INSERT, UPDATE, DELETE ON store_schema FROM " + r +
                      "; GRANT USAGE ON SEQUENCE record_seq TO " + r;
    if (!run(c, sql, error)) return -1;
  }
  return 0;
}

}  // namespace zeb
