// A fresh working directory with a data directory inside, for one test or one
// fuzzing process. Nothing here depends on a test framework: what cannot be done
// is reported through temp_dir_failed.
#pragma once
#include <optional>
#include <string>
#include <vector>

// Reports that the temporary tree could not be made, entered, left, written or
// read. Defined once per program: the test support fails the running test
// (temp_dir.cpp), the fuzzing support stops the process.
void temp_dir_failed(const std::string& what);

// Sets (or, for nullopt, unsets) one environment variable until the end of the
// scope, then puts back what was there before.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Creates <TMPDIR or /tmp>/<prefix>-XXXXXX with a "data" directory in it, makes it
// the process's working directory (the configuration is read from there) and points
// IDENTITY_DATA_DIR at the data directory. The stores are the JSON files there, or,
// when the tests run on the database engine (test_store.h), the emptied test
// database, which IDENTITY_STORE names (one per process: a second TempDataDir
// empties it too). The destructor restores the previous
// working directory, IDENTITY_DATA_DIR and IDENTITY_STORE and removes the whole tree.
class TempDataDir {
 public:
  explicit TempDataDir(const std::string& prefix = "zeb-test");
  ~TempDataDir();
  TempDataDir(const TempDataDir&) = delete;
  TempDataDir& operator=(const TempDataDir&) = delete;

  // The working directory (absolute).
  const std::string& root() const { return root_; }
  // The data directory (absolute).
  const std::string& data_dir() const { return data_dir_; }
  // The absolute path of file `name` in the data directory.
  std::string path(const std::string& name) const { return data_dir_ + "/" + name; }

  // Adds to env ("NAME=value" entries of a program's environment) what points a
  // program at these stores: IDENTITY_DATA_DIR, and IDENTITY_STORE on the database.
  void add_store_env(std::vector<std::string>& env) const;

  // The text of store name ("tokens.json"): the file's bytes on the files engine,
  // the whole document on the database (test_store.h); and its replacement by
  // json. For tests that prepare or look at records, not at the files themselves.
  std::string read_store(const std::string& name) const;
  void write_store(const std::string& name, const std::string& json) const;
  // Whether there is such a store: its file, or a usable document on the database.
  bool has_store(const std::string& name) const;
  // Takes store name away: removes its file, or every record of it on the database.
  void remove_store(const std::string& name) const;

  // Writes data to the file at path, replacing it; reports a failure when it cannot.
  static void write_file(const std::string& path, const std::string& data);
  // The whole content of the file at path; reports a failure and returns "" when
  // it cannot be read.
  static std::string read_file(const std::string& path);
  static bool exists(const std::string& path);

 private:
  std::string root_;
  std::string data_dir_;
  std::string old_cwd_;
  std::string store_;  // IDENTITY_STORE: the test database, or "" for the files
  std::optional<ScopedEnv> data_env_;
  std::optional<ScopedEnv> store_env_;
};
