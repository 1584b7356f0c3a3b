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

// Holds every table of store name in the test database, as a change of it would,
// until test_store_release: a change of that store by another connection waits.
// False (reported) when it cannot.
bool test_store_hold(const char* name);
// How many other connections wait for a lock in the test database.
int test_store_waiting();
void test_store_release();

// Skips the running test on any engine but the files: for tests about the JSON
// files themselves (their bytes, corrupt or unreadable files, failing file
// system calls). reason says which.
#define SKIP_UNLESS_FILES_STORE(reason)                                                  \
  do {                                                                                   \
    if (!test_store_is_files()) GTEST_SKIP() << "about the JSON files: " << (reason); \
  } while (0)
