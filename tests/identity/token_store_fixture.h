// Shared by the tests of tokens.json and of the other stores: a fresh data
// directory with a fake clock, helpers to write and inspect one store (and any
// other store file), and a way to run many processes at once.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "fault.h"
#include "run_program.h"
#include "store.h"
#include "temp_dir.h"
#include "test_store.h"

inline constexpr int64_t kNow = 1700000000;

// Any store file of the data directory by name, outside a fixture: for tables of
// cases and for forked children.
namespace store_file {

inline std::string path_of(const char* name) {
  char p[1024];
  id_get_file_path(name, p, sizeof p);
  return p;
}

// Writes the whole file, bypassing the lock (on the database: replaces the store).
inline void put(const char* name, const std::string& json) {
  if (test_store_is_files()) {
    TempDataDir::write_file(path_of(name), json);
  } else {
    test_store_write(name, json);
  }
}

// The root of a store read lock-free; null when missing or not JSON.
struct Loaded {
  zeb::DocPtr doc;
  yyjson_val* root = nullptr;
};
inline Loaded load(const char* name) {
  Loaded l{zeb::store_read(name)};
  if (l.doc) l.root = yyjson_doc_get_root(l.doc.get());
  return l;
}

// The compact text of a value ("" for null).
inline std::string compact(yyjson_val* v) {
  if (!v) return "";
  size_t len = 0;
  zeb::JsonText text(yyjson_val_write(v, 0, &len), &std::free);
  return text ? std::string(text.get(), len) : "";
}

}  // namespace store_file

// A fresh data directory and fake clock for the tests of one store file.
class StoreFileTest : public TempDataDirTest {
 protected:
  explicit StoreFileTest(const char* store) : store_(store) {}

  // The seam, for faults that must not also undo the fake clock.
  zeb_platform_ops& platform() { return seam_.ops(); }

  std::string store_path() const { return dir.path(store_); }
  void write_store(const std::string& json) const { dir.write_store(store_, json); }
  std::string store_text() const { return dir.read_store(store_); }
  bool store_exists() const { return dir.has_store(store_); }
  // Takes the store away: its file, or every record of it on the database.
  void remove_store() const { dir.remove_store(store_); }

  // The compact text of the whole store, or of one top-level member ("" when the
  // store or the member is missing).
  static std::string compact(yyjson_val* v) { return store_file::compact(v); }
  std::string store_json(const char* member = nullptr) const {
    store_file::Loaded l = store_file::load(store_);
    return compact(member ? zeb::json_member(l.root, member) : l.root);
  }

  // Runs op and checks that the store keeps its text and, on the files, was (or
  // was not) saved anew: every save replaces the file, so the inode tells.
  void expect_same_store(const std::function<void()>& op, bool saved) const {
    std::string before = store_text();
    ino_t inode = store_inode();
    op();
    EXPECT_EQ(store_text(), before);
    if (test_store_is_files()) {
      EXPECT_EQ(store_inode() != inode, saved);
    }
  }

 private:
  ino_t store_inode() const {
    struct stat st {};
    return ::stat(store_path().c_str(), &st) == 0 ? st.st_ino : 0;
  }

  const char* store_;
  PlatformFault seam_;
  FakeClock clock_{kNow};
};

class TokenStoreTest : public StoreFileTest {
 protected:
  TokenStoreTest() : StoreFileTest("tokens.json") {}
};

// Forks n children that wait at a common start line and then run fn(i) each, so
// that all of them contend for the store at once. Returns the children's results
// in order (fn's result must lie in -100..100).
inline std::vector<int> run_at_once(int n, const std::function<int(int)>& fn) {
  return GatedChildren(n, fn).wait();
}
