/*
 * Implements the temporary tree and the environment overrides shared by the tests and the fuzzers.
 * TempDataDir creates and enters the tree, then sets IDENTITY_DATA_DIR and IDENTITY_STORE through
 * ScopedEnv members. Its store accessors dispatch on whether store_ is empty: files in the data
 * directory, or the test database of test_store.h. Failures go to temp_dir_failed, which can
 * return, so the constructor bails out when mkdtemp fails.
 */
#include "temp_data_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "test_store.h"

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // The old value is taken before the change, so the destructor can restore it, or unset the name
  // when there was none.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

TempDataDir::TempDataDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  std::string pattern = base + "/" + prefix + "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // On failure root_ stays empty, which makes the destructor do nothing.
  if (!::mkdtemp(buf.data())) {
    temp_dir_failed("mkdtemp failed under " + base);
    return;
  }
  // canonical resolves symlinks in TMPDIR, so paths built from root_ match the resolved paths that
  // /proc reports.
  root_ = std::filesystem::canonical(buf.data()).string();
  data_dir_ = root_ + "/data";
  if (::mkdir(data_dir_.c_str(), 0700) != 0) temp_dir_failed("cannot create " + data_dir_);
  old_cwd_ = std::filesystem::current_path().string();
  if (::chdir(root_.c_str()) != 0) temp_dir_failed("cannot enter " + root_);
  data_env_.emplace("IDENTITY_DATA_DIR", data_dir_);
  store_ = test_store_fresh();
  // On the files engine IDENTITY_STORE is unset for the life of the tree.
  store_env_.emplace("IDENTITY_STORE", store_.empty() ? std::nullopt : std::optional(store_));
}

void TempDataDir::add_store_env(std::vector<std::string>& env) const {
  env.push_back("IDENTITY_DATA_DIR=" + data_dir_);
  if (!store_.empty()) env.push_back("IDENTITY_STORE=" + store_);
}

TempDataDir::~TempDataDir() {
  if (root_.empty()) return;
  if (::chdir(old_cwd_.c_str()) != 0) temp_dir_failed("cannot return to " + old_cwd_);
  // The overrides are undone before the tree is removed.
  store_env_.reset();
  data_env_.reset();
  std::error_code ec;
  // Errors of the removal are ignored through ec.
  std::filesystem::remove_all(root_, ec);
}

std::string TempDataDir::read_store(const std::string& name) const {
  return store_.empty() ? read_file(path(name)) : test_store_read(name.c_str());
}

void TempDataDir::write_store(const std::string& name, const std::string& json) const {
  if (store_.empty()) {
    write_file(path(name), json);
  } else {
    test_store_write(name.c_str(), json);
  }
}

bool TempDataDir::has_store(const std::string& name) const {
  return store_.empty() ? exists(path(name)) : test_store_has(name.c_str());
}

void TempDataDir::remove_store(const std::string& name) const {
  if (store_.empty()) {
    std::remove(path(name).c_str());
  } else {
    test_store_clear(name.c_str());
  }
}

void TempDataDir::write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  f.close();
  // Checked after close, so a failure to flush the data counts too.
  if (!f) temp_dir_failed("cannot write " + path);
}

std::string TempDataDir::read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    temp_dir_failed("cannot read " + path);
    return "";
  }
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool TempDataDir::exists(const std::string& path) {
  // True for any existing entry, directories included, following symlinks.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}
