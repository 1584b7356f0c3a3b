// Which store engine the tests run on. By default the JSON files of each test's
// data directory; when ZEB_TEST_PG names the directory of a private PostgreSQL
// cluster (scripts/pg-cluster), a database of this process's own in it, emptied
// for every test (TempDataDir). Nothing here depends on a test framework but
// SKIP_UNLESS_FILES_STORE, which expands where GoogleTest is included.
#pragma once
#include <string>

// True when the tests run on the files engine.
bool test_store_is_files();

// The connection string of this process's test database, made once per process
// (named after the process id, schema created, dropped again at exit) and emptied
// of every record and secret at each call; "" on the files engine. Failures are
// reported through temp_dir_failed.
std::string test_store_fresh();

// The whole document of store name (a file name of the data directory, such as
// "tokens.json") on the database, pretty-printed as the files engine writes it;
// "" (reported) when there is none.
std::string test_store_read(const char* name);
// Removes every record of store name from the database (reported when it cannot).
void test_store_clear(const char* name);
// Whether the database holds a usable document of store name.
bool test_store_has(const char* name);
// Replaces the whole document of store name on the database by the JSON text json
// (reported when it cannot).
void test_store_write(const char* name, const std::string& json);

// The number of connections to this process's test database, other than the
// test support's own, with a transaction open (a change under way, or one whose
// client is gone and that the server has not rolled back yet); 0 on the files
// engine.
int test_store_open_transactions();

// Sets the function the database engine calls before each statement it sends,
// with its connection's socket; null for none.
void test_store_statement_hook(void (*hook)(int socket));
// Ends, from the server's side, every connection the database engine of this
// process has (as a server restart would), and waits until they are gone; returns
// how many there were (-1, reported, when it cannot).
int test_store_terminate_engine();

struct pg_conn;

// A connection of its own to this process's test database; null when there is none.
pg_conn* test_store_connect();
// Runs sql on conn; false (reported to the test) when it fails.
bool test_store_exec(pg_conn* conn, const std::string& sql);
// Closes a connection of test_store_connect (null: nothing).
void test_store_disconnect(pg_conn* conn);

// Holds store name (a file name of the data directory, or secret.key / flow.key)
// the way a change of it does, so that every process that comes to change it
// waits: on the files engine its lock file in data_dir, on the database an
// exclusive lock of its tables in an open transaction of a connection of its own.
// Let go by release() or at destruction. Failures are reported to the test.
class StoreHold {
 public:
  StoreHold(const std::string& data_dir, const char* name);
  ~StoreHold() { release(); }
  StoreHold(const StoreHold&) = delete;
  StoreHold& operator=(const StoreHold&) = delete;
  bool held() const { return lock_ >= 0 || conn_ != nullptr; }
  // How many processes other than this one wait for the store now (on files: have
  // its lock file open).
  int waiting() const;
  void release();

 private:
  std::string lock_path_;
  int lock_ = -1;
  pg_conn* conn_ = nullptr;
  std::string tables_;  // the store's tables as a text array, '{a,b}'
};

// Skips the running test on any engine but the files: for tests about the JSON
// files themselves (their bytes, corrupt or unreadable files, failing file
// system calls). reason says which.
#define SKIP_UNLESS_FILES_STORE(reason)                                                  \
  do {                                                                                   \
    if (!test_store_is_files()) GTEST_SKIP() << "about the JSON files: " << (reason); \
  } while (0)
