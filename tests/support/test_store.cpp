#include "test_store.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "engines/postgresql/pg_connection.h"
#include "platform.h"
#include "store.h"
#include "store_engine.h"
#include "temp_data_dir.h"

namespace {

const char* cluster_dir() {
  const char* dir = std::getenv("ZEB_TEST_PG");
  return dir && *dir ? dir : nullptr;
}

// value quoted for a libpq connection string.
std::string quoted(const std::string& value) {
  std::string q = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') q += '\\';
    q += c;
  }
  return q + "'";
}

std::string conninfo(const char* dbname) {
  return "host=" + quoted(cluster_dir()) + " user=postgres dbname=" + quoted(dbname);
}

// The test database of this process, and its connection for emptying it.
struct TestDatabase {
  pid_t owner = 0;  // the process that made it (a forked child leaves it alone)
  std::string name;
  std::string conninfo;
  std::string truncate;  // the statement that empties every table
  PGconn* conn = nullptr;
};
TestDatabase db;

// Runs sql on conn; true when it succeeded, else reports why.
bool exec(PGconn* conn, const std::string& sql) {
  PGresult* r = PQexec(conn, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) temp_dir_failed("test database: " + sql + ": " + PQerrorMessage(conn));
  PQclear(r);
  return ok;
}

PGconn* connect(const std::string& info) {
  PGconn* conn = PQconnectdb(info.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    temp_dir_failed("cannot reach the test cluster (" + info + "): " + PQerrorMessage(conn));
    PQfinish(conn);
    return nullptr;
  }
  // Emptying waits for a lock that a test's own connection may hold: bounded.
  PGresult* r = PQexec(conn, "SET lock_timeout = '20s'");
  PQclear(r);
  return conn;
}

// Drops the test database at the end of the process that made it.
void drop_test_database() {
  if (db.owner != ::getpid()) return;
  PQfinish(db.conn);
  db.conn = nullptr;
  PGconn* admin = PQconnectdb(conninfo("postgres").c_str());
  if (PQstatus(admin) == CONNECTION_OK) {
    // FORCE: the engine's own connection of this process may still be open.
    PGresult* r = PQexec(admin, ("DROP DATABASE IF EXISTS " + db.name + " WITH (FORCE)").c_str());
    PQclear(r);
  }
  PQfinish(admin);
}

// The statement that empties every table the engine makes: the tables of the
// layouts, the other members of the stores and the secrets.
std::string truncate_statement(PGconn* conn) {
  std::set<std::string> tables = {"store_meta", "secrets"};
  size_t count = 0;
  const zeb::StoreLayout* layouts = zeb::store_layouts(&count);
  for (size_t i = 0; i < count; ++i) {
    for (int c = 0; c < layouts[i].ncollections; ++c) tables.insert(layouts[i].collections[c].table);
  }
  std::string sql = "TRUNCATE TABLE ";
  for (const std::string& t : tables) {
    char* id = PQescapeIdentifier(conn, t.c_str(), t.size());
    if (sql.back() != ' ') sql += ", ";
    sql += id;
    PQfreemem(id);
  }
  return sql;
}

// Makes this process's database and its schema; false (reported) when it cannot.
bool make_test_database() {
  db.owner = ::getpid();
  db.name = "zeb_test_" + std::to_string(db.owner);
  db.conninfo = conninfo(db.name.c_str());
  PGconn* admin = connect(conninfo("postgres"));
  if (!admin) return false;
  // A process of an earlier run with the same id may have left its database.
  bool made = exec(admin, "DROP DATABASE IF EXISTS " + db.name + " WITH (FORCE)") &&
              exec(admin, "CREATE DATABASE " + db.name);
  PQfinish(admin);
  if (!made) return false;
  std::atexit(drop_test_database);
  std::string error;
  if (zeb::postgresql_store_init(db.conninfo.c_str(), "", &error) != 0) {
    temp_dir_failed("store init of " + db.name + " failed: " + error);
    return false;
  }
  return true;
}

// The layout of store name, or null (reported) when no layout names it.
const zeb::StoreLayout* layout_of(const char* name) {
  const zeb::StoreLayout* layout = zeb::store_layout(name);
  if (!layout) temp_dir_failed(std::string("no store is named ") + name);
  return layout;
}

// The count a query of the test database's own connection gives; -1 (reported
// as what) when it fails.
int count_of(const char* sql, const char* what) {
  PGresult* r = PQexec(db.conn, sql);
  int n = PQresultStatus(r) == PGRES_TUPLES_OK ? std::atoi(PQgetvalue(r, 0, 0)) : -1;
  if (n < 0) temp_dir_failed(std::string(what) + ": " + PQerrorMessage(db.conn));
  PQclear(r);
  return n;
}

}  // namespace

std::string test_store_read(const char* name) {
  const zeb::StoreLayout* layout = layout_of(name);
  if (!layout) return "";
  zeb::ReadState state = zeb::ReadState::Absent;
  zeb::DocPtr doc = zeb::store_read({name, zeb::kStoreRetries, layout->root_type}, zeb::Scope{}, &state);
  // A database keeps no empty store: one whose last record went reads as absent.
  if (state == zeb::ReadState::Absent) return layout->root_type == YYJSON_TYPE_ARR ? "[]" : "{}";
  if (!doc) {
    temp_dir_failed(std::string("the database holds no usable ") + name);
    return "";
  }
  size_t len = 0;
  zeb::JsonText text(yyjson_write(doc.get(), YYJSON_WRITE_PRETTY, &len), &std::free);
  return text ? std::string(text.get(), len) : "";
}

void test_store_clear(const char* name) {
  const zeb::StoreLayout* layout = layout_of(name);
  if (layout) test_store_write(name, layout->root_type == YYJSON_TYPE_ARR ? "[]" : "{}");
}

bool test_store_has(const char* name) {
  const zeb::StoreLayout* layout = layout_of(name);
  zeb::ReadState state = zeb::ReadState::Absent;
  return layout && zeb::store_read({name, zeb::kStoreRetries, layout->root_type}, zeb::Scope{}, &state) != nullptr;
}

void test_store_write(const char* name, const std::string& json) {
  const zeb::StoreLayout* layout = layout_of(name);
  if (!layout) return;
  zeb::DocPtr src(yyjson_read(json.data(), json.size(), 0));
  yyjson_val* from = yyjson_doc_get_root(src.get());
  if (!from || yyjson_get_type(from) != layout->root_type) {
    temp_dir_failed(std::string("not a document of ") + name + ": " + json);
    return;
  }
  // Emptied first: a record that stayed would keep its place in the store's order
  // instead of taking the text's.
  const zeb::StoreSpec spec{name, zeb::kStoreRetries, layout->root_type};
  auto empty = [](yyjson_mut_doc*, yyjson_mut_val* root) {
    if (yyjson_mut_is_obj(root)) yyjson_mut_obj_clear(root);
    else yyjson_mut_arr_clear(root);
    return zeb::Change::Save;
  };
  zeb::StoreResult r = zeb::store_update(spec, zeb::Missing::Empty, zeb::Scope{}, empty);
  // Every run of the update starts afresh from the stored document: replace its
  // contents by the text's.
  if (zeb::store_ok(r)) r = zeb::store_update(
      spec, zeb::Missing::Empty, zeb::Scope{},
      [&](yyjson_mut_doc* doc, yyjson_mut_val* root) {
        size_t i, n;
        yyjson_val *key, *val;
        if (yyjson_mut_is_obj(root)) {
          yyjson_mut_obj_clear(root);
          yyjson_obj_foreach(from, i, n, key, val) {
            yyjson_mut_obj_add(root, yyjson_val_mut_copy(doc, key), yyjson_val_mut_copy(doc, val));
          }
        } else {
          yyjson_mut_arr_clear(root);
          yyjson_arr_foreach(from, i, n, val) yyjson_mut_arr_append(root, yyjson_val_mut_copy(doc, val));
        }
        return zeb::Change::Save;
      });
  if (!zeb::store_ok(r)) temp_dir_failed(std::string("cannot store ") + name + " on the database");
}

void test_store_statement_hook(void (*hook)(int socket)) { zeb::g_pg_statement_hook = hook; }

int test_store_terminate_engine() {
  if (test_store_is_files() || !db.conn) return 0;
  // The engine names its connections; the test support's own are unnamed.
  return count_of("SELECT count(*) FILTER (WHERE pg_terminate_backend(pid, 5000)) FROM pg_stat_activity "
                  "WHERE datname = current_database() AND application_name = 'identity'",
                  "cannot end the engine's connections");
}

int test_store_open_transactions() {
  if (test_store_is_files() || !db.conn) return 0;
  return count_of("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                  "AND backend_type = 'client backend' AND pid <> pg_backend_pid() AND xact_start IS NOT NULL",
                  "cannot read the server's activity");
}

pg_conn* test_store_connect() { return db.owner == ::getpid() ? connect(db.conninfo) : nullptr; }

bool test_store_exec(pg_conn* conn, const std::string& sql) { return exec(conn, sql); }

void test_store_disconnect(pg_conn* conn) { PQfinish(conn); }

bool test_store_is_files() { return cluster_dir() == nullptr; }

std::string test_store_fresh() {
  if (test_store_is_files()) return "";
  if (db.owner != ::getpid() && !make_test_database()) return "";
  if (db.conn && PQstatus(db.conn) != CONNECTION_OK) {
    PQfinish(db.conn);
    db.conn = nullptr;
  }
  if (!db.conn) {
    db.conn = connect(db.conninfo);
    if (!db.conn) return "";
    db.truncate = truncate_statement(db.conn);
  }
  if (!exec(db.conn, db.truncate)) return "";
  return db.conninfo;
}

