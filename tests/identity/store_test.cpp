#include "store.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <type_traits>
#include <vector>

#include "crypto.h"
#include "fault.h"
#include "sanitizer.h"
#include "store_engine.h"
#include "temp_dir.h"
#include "test_store.h"

namespace {

using zeb::Change;
using zeb::Missing;
using zeb::StoreResult;
using zeb::StoreSpec;

const StoreSpec kArr{"things.json", 2, YYJSON_TYPE_ARR};

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

StoreResult append(const StoreSpec& spec, const char* text) {
  return zeb::store_update(spec, Missing::Empty, [&](yyjson_mut_doc* doc, yyjson_mut_val* root) {
    yyjson_mut_arr_add_strcpy(doc, root, text);
    return Change::Save;
  });
}

// The file cycle itself, on a store no engine but the files knows.
class StoreTest : public TempDataDirTest {
 protected:
  void SetUp() override { SKIP_UNLESS_FILES_STORE("the file cycle: bytes, locks, temporaries, failing calls"); }
};

TEST_F(StoreTest, UpdateWritesPrettyStoreAndLeavesOnlyStoreAndLock) {
  ASSERT_EQ(append(kArr, "a"), StoreResult::Saved);
  ASSERT_EQ(append(kArr, "b"), StoreResult::Saved);
  EXPECT_EQ(TempDataDir::read_file(dir.path("things.json")), "[\n    \"a\",\n    \"b\"\n]");
  EXPECT_EQ(listing(dir.data_dir()), (std::vector<std::string>{"things.json", "things.json.lock"}));
}

TEST_F(StoreTest, DiscardWritesNothing) {
  auto rc = zeb::store_update(kArr, Missing::Empty,
                              [](yyjson_mut_doc*, yyjson_mut_val*) { return Change::Discard; });
  EXPECT_EQ(rc, StoreResult::Unchanged);
  EXPECT_FALSE(TempDataDir::exists(dir.path("things.json")));
}

TEST_F(StoreTest, MissingFailAndWrongRootType) {
  bool called = false;
  auto rc = zeb::store_update(kArr, Missing::Fail, [&](yyjson_mut_doc*, yyjson_mut_val*) {
    called = true;
    return Change::Save;
  });
  EXPECT_EQ(rc, StoreResult::Missing);
  EXPECT_FALSE(called);

  // A valid document of the wrong shape starts over as an empty array; the old
  // content is kept aside first.
  TempDataDir::write_file(dir.path("things.json"), "{\"x\":1}");
  ASSERT_EQ(append(kArr, "a"), StoreResult::Saved);
  EXPECT_EQ(TempDataDir::read_file(dir.path("things.json")), "[\n    \"a\"\n]");
}

TEST_F(StoreTest, CorruptStoreIsKeptAndLogged) {
  TempDataDir::write_file(dir.path("things.json"), "[\"a\", tru");
  ASSERT_EQ(append(kArr, "b"), StoreResult::Saved);
  EXPECT_EQ(TempDataDir::read_file(dir.path("things.json")), "[\n    \"b\"\n]");
  std::vector<std::string> names = listing(dir.data_dir());
  auto kept = std::find_if(names.begin(), names.end(),
                           [](const std::string& n) { return n.rfind("things.json.corrupt-", 0) == 0; });
  ASSERT_NE(kept, names.end());
  EXPECT_EQ(TempDataDir::read_file(dir.path(*kept)), "[\"a\", tru");
  std::string log = TempDataDir::read_file(dir.path("server.log"));
  EXPECT_NE(log.find("things.json was unreadable; kept as"), std::string::npos) << log;
  // A second corruption in the same second gets a name of its own.
  TempDataDir::write_file(dir.path("things.json"), "garbage");
  ASSERT_EQ(append(kArr, "c"), StoreResult::Saved);
  names = listing(dir.data_dir());
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.find(".corrupt-") != std::string::npos; }),
            2);
}

StoreResult prune_first(const StoreSpec& spec) {
  return zeb::store_prune(spec, [](yyjson_val* root, zeb::Drops* drop) {
    drop->push_back(yyjson_arr_get_first(root));
    return Change::Save;
  });
}

TEST_F(StoreTest, FailingSaveStepLeavesOldStoreIntactAndNoTemporary) {
  ASSERT_EQ(append(kArr, "old"), StoreResult::Saved);
  ASSERT_EQ(append(kArr, "older"), StoreResult::Saved);
  const std::string before = TempDataDir::read_file(dir.path("things.json"));
  for (const SaveFault& c : kSaveFaults) {
    for (bool prune : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (prune ? ", pruning" : ""));
      {
        PlatformFault f;
        c.inject(f.ops());
        EXPECT_EQ(prune ? prune_first(kArr) : append(kArr, "new"), StoreResult::SaveFailed);
      }
      EXPECT_EQ(TempDataDir::read_file(dir.path("things.json")), before);
      EXPECT_FALSE(TempDataDir::exists(dir.path("things.json.tmp")));
    }
  }
  // The public save reports the same failure.
  zeb::MutDocPtr doc(yyjson_mut_doc_new(nullptr));
  yyjson_mut_doc_set_root(doc.get(), yyjson_mut_arr(doc.get()));
  PlatformFault f;
  f.ops().rename = fail_rename;
  EXPECT_EQ(id_save_json_file("things.json", doc.get()), -1);
  EXPECT_EQ(id_save_json_file("things.json", nullptr), -1);
}

// The server log without its time stamps, one message per line.
std::vector<std::string> log_messages(const TempDataDir& dir) {
  std::vector<std::string> out;
  if (!TempDataDir::exists(dir.path("server.log"))) return out;
  std::string log = TempDataDir::read_file(dir.path("server.log"));
  for (size_t at = 0, end; at < log.size(); at = end + 1) {
    end = log.find('\n', at);
    out.push_back(log.substr(at + 20, end - at - 20));
  }
  return out;
}

int g_writes = 0;
long fail_first_write(int fd, const void* buf, size_t len) {
  return g_writes++ == 0 ? fail_write(fd, buf, len) : zeb_platform_default.write(fd, buf, len);
}

// Missing::EmptyIfAbsent starts only a store that does not exist. One that exists
// but is unusable is left byte for byte as it was (not kept aside, not replaced),
// the change is refused with a line naming the store, and the lock-free read tells
// the same three states apart.
TEST_F(StoreTest, EmptyIfAbsentStartsOnlyAMissingStore) {
  const std::string deep = "[" + std::string(20, '[') + std::string(20, ']') + "]";
  struct Case {
    const char* why;
    std::string text;  // "(absent)": no file
    StoreResult result;
    zeb::ReadState state;
    const char* reason;  // in the log line; null: no line
  } cases[] = {
      {"absent", "(absent)", StoreResult::Saved, zeb::ReadState::Absent, nullptr},
      {"usable", "[\"old\"]", StoreResult::Saved, zeb::ReadState::Usable, nullptr},
      {"a Latin-1 byte", "[\"caf\xE9\"]", StoreResult::ReadFailed, zeb::ReadState::Unusable, ""},
      {"cut short", "[\"a\", tru", StoreResult::ReadFailed, zeb::ReadState::Unusable, ""},
      {"empty", "", StoreResult::ReadFailed, zeb::ReadState::Unusable, ""},
      {"the wrong top level", "{\"x\":1}", StoreResult::ReadFailed, zeb::ReadState::Unusable,
       "a top level of the wrong type"},
      {"too deep", deep, StoreResult::ReadFailed, zeb::ReadState::Unusable, "nested too deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDataDir fresh;
    const std::string path = fresh.path("things.json");
    const bool absent = c.text == "(absent)";
    if (!absent) TempDataDir::write_file(path, c.text);
    zeb::ReadState state = zeb::ReadState::Usable;
    zeb::DocPtr doc = zeb::store_read(kArr, &state);
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(doc != nullptr, c.state == zeb::ReadState::Usable);
    EXPECT_EQ(zeb::store_update(kArr, Missing::EmptyIfAbsent,
                                [&](yyjson_mut_doc* d, yyjson_mut_val* root) {
                                  yyjson_mut_arr_add_str(d, root, "new");
                                  return Change::Save;
                                }),
              c.result);
    std::vector<std::string> lines = log_messages(fresh);
    if (!c.reason) {
      EXPECT_EQ(lines, std::vector<std::string>{});
      EXPECT_EQ(TempDataDir::read_file(path).find("\"new\"") != std::string::npos, true);
      continue;
    }
    EXPECT_EQ(TempDataDir::read_file(path), c.text);
    EXPECT_EQ(listing(fresh.data_dir()), (std::vector<std::string>{"server.log", "things.json", "things.json.lock"}));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("store things.json is unreadable (" + std::string(c.reason), 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("); left as it is and the change refused"), std::string::npos) << lines[0];
  }
}

TEST_F(StoreTest, EveryFailedStepIsLoggedByName) {
  g_writes = 0;
  ASSERT_EQ(append(kArr, "old"), StoreResult::Saved);
  struct Case {
    const char* what;
    void (*inject)(zeb_platform_ops&);
    StoreResult result;
    const char* line;
  } cases[] = {
      // Only the store's write fails, so that the log line can still be written.
      {"write", [](zeb_platform_ops& o) { o.write = fail_first_write; }, StoreResult::SaveFailed,
       "store things.json: write failed: No space left on device"},
      {"fsync", [](zeb_platform_ops& o) { o.fsync = fail_fsync; }, StoreResult::SaveFailed,
       "store things.json: fsync failed: Input/output error"},
      {"rename", [](zeb_platform_ops& o) { o.rename = fail_rename; }, StoreResult::SaveFailed,
       "store things.json: rename failed: Invalid cross-device link"},
      {"read", [](zeb_platform_ops& o) { o.read = [](int, void*, size_t) -> long { errno = EIO; return -1; }; },
       StoreResult::ReadFailed, "store things.json: read failed: Input/output error"},
      {"lock", [](zeb_platform_ops& o) { o.lock = [](int, bool) { errno = ENOLCK; return -1; }; },
       StoreResult::LockFailed, "store things.json: lock failed: No locks available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(dir.path("server.log").c_str());
    {
      PlatformFault f;
      c.inject(f.ops());
      EXPECT_EQ(append(kArr, "new"), c.result);
    }
    EXPECT_EQ(log_messages(dir), std::vector<std::string>{c.line});
    EXPECT_EQ(TempDataDir::read_file(dir.path("things.json")), "[\n    \"old\"\n]");
  }
  // A lock held elsewhere is told apart from a lock that cannot be taken at all.
  std::remove(dir.path("server.log").c_str());
  id_lock held;
  ASSERT_EQ(id_lock_acquire_wait(&held, "things.json", 0), 0);
  EXPECT_EQ(append(kArr, "new"), StoreResult::LockFailed);
  id_lock_release(&held);
  EXPECT_EQ(log_messages(dir),
            std::vector<std::string>{"store things.json: lock failed: timed out: another process holds it"});
}

// A FIFO or a directory where a store, its lock or its temporary file belongs
// fails the change at once, logged, and leaves everything as it was.
TEST_F(StoreTest, PathsThatAreNotRegularFilesFailQuickly) {
  struct Case {
    const char* name;
    bool fifo;
    StoreResult result;
    const char* line;
  } cases[] = {
      {"things.json", true, StoreResult::ReadFailed, "store things.json: open failed: not a regular file"},
      {"things.json", false, StoreResult::ReadFailed, "store things.json: open failed: not a regular file"},
      {"things.json.lock", true, StoreResult::LockFailed,
       "store things.json: lock open failed: not a regular file"},
      {"things.json.lock", false, StoreResult::LockFailed, "store things.json: lock open failed: Is a directory"},
      {"things.json.tmp", false, StoreResult::SaveFailed, "store things.json: open failed: Is a directory"},
      {"things.json.tmp", true, StoreResult::SaveFailed,
       "store things.json: open failed: No such device or address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.fifo ? " fifo" : " directory"));
    TempDataDir fresh;
    const std::string path = fresh.path(c.name);
    ASSERT_EQ(c.fifo ? mkfifo(path.c_str(), 0600) : mkdir(path.c_str(), 0700), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(append(kArr, "x"), c.result);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(log_messages(fresh), std::vector<std::string>{c.line});
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(c.fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode), true);
    // Lock-free readers do not hang either.
    EXPECT_EQ(id_load_json_file("things.json"), nullptr);
  }
}

// A bounded lock-free read takes a store of up to max_bytes; a larger one, like
// one that cannot be read at all, reads as not read whole (Unread), unparsed,
// which its reader tells apart from a damaged store read whole (Unusable).
TEST_F(StoreTest, BoundedReadTellsAStoreNotReadWholeFromADamagedOne) {
  const StoreSpec bounded{"things.json", 2, YYJSON_TYPE_ARR, 9};
  struct Case {
    const char* why;
    std::string text;  // "(dir)": a directory in its place
    zeb::ReadState state;
  } cases[] = {
      {"at the limit", "[\"12345\"]", zeb::ReadState::Usable},
      {"over the limit", "[\"123456\"]", zeb::ReadState::Unread},
      {"damaged, within it", "[\"1\", tr", zeb::ReadState::Unusable},
      {"a directory", "(dir)", zeb::ReadState::Unread},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDataDir fresh;
    const std::string path = fresh.path("things.json");
    if (c.text == "(dir)") ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    else TempDataDir::write_file(path, c.text);
    zeb::ReadState state = zeb::ReadState::Absent;
    zeb::DocPtr doc = zeb::store_read(bounded, &state);
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(doc != nullptr, c.state == zeb::ReadState::Usable);
    // The bound is the lock-free reader's: an update reads the whole store.
    if (c.state == zeb::ReadState::Unread && c.text != "(dir)") {
      EXPECT_EQ(append(bounded, "x"), StoreResult::Saved);
    }
  }
}

// An operation that learns from one record which others it needs: where the
// engine hands over only the records named, a run that asks for a value ends its
// pass, and the next pass is built for that value; where whole stores are handed
// over, nothing is ever asked for. A run that an engine repeats within a pass
// asks afresh; values that keep changing fail the operation, logged.
TEST_F(StoreTest, LearningRunsAgainForTheValueAskedFor) {
  struct Case {
    const char* why;
    bool whole;
    std::vector<std::vector<std::string>> asks;  // per pass, the values each run needs
    std::vector<std::string> built_for;          // the value each pass was built for
    StoreResult result;
  } cases[] = {
      {"whole stores", true, {{"u1"}}, {""}, StoreResult::Saved},
      {"named records", false, {{"u1"}, {"u1"}}, {"", "u1"}, StoreResult::Saved},
      {"nothing to learn", false, {{""}}, {""}, StoreResult::Saved},
      {"a repeated run that needs nothing", false, {{"u1", ""}}, {""}, StoreResult::Saved},
      {"the value changed between passes", false, {{"f1"}, {"f2"}, {"f2"}}, {"", "f1", "f2"}, StoreResult::Saved},
      {"a value that never settles", false, {{"a"}, {"b"}, {"c"}, {"d"}}, {"", "a", "b", "c"},
       StoreResult::LockFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDataDir fresh;
    zeb::Learning learning(c.whole);
    std::vector<std::string> built_for;
    StoreResult r = learning.run("a test", [&](zeb::Learning& l) {
      size_t pass = built_for.size();
      built_for.push_back(l.known() ? l.learned() : "");
      auto mutate = l.each_run([&](const std::string& needs) {
        return needs.empty() || l.holds(needs) ? Change::Save : Change::Discard;
      });
      Change last = Change::Discard;
      for (const std::string& needs : c.asks.at(pass)) last = mutate(needs);
      return last == Change::Save ? StoreResult::Saved : StoreResult::Unchanged;
    });
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(built_for, c.built_for);
    EXPECT_EQ(log_messages(fresh).size(), c.result == StoreResult::LockFailed ? 1u : 0u);
  }
}

// A store nested deeper than anything this system writes cannot have come from
// it: it is kept aside like a damaged one, and no rewrite blows it up.
TEST_F(StoreTest, DeeplyNestedStoreIsKeptAsideNotRewritten) {
  const std::string deep = "[" + std::string(8000, '[') + std::string(8000, ']') + "]";
  TempDataDir::write_file(dir.path("things.json"), deep);
  ASSERT_EQ(append(kArr, "a"), StoreResult::Saved);
  EXPECT_EQ(TempDataDir::read_file(dir.path("things.json")), "[\n    \"a\"\n]");
  std::vector<std::string> lines = log_messages(dir);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("store things.json was unreadable; kept as", 0), 0u) << lines[0];
  // Nesting as deep as the stores go is rewritten as it is.
  std::string ok = "[";
  for (int i = 1; i < zeb::kStoreMaxDepth; ++i) ok += "[";
  for (int i = 1; i < zeb::kStoreMaxDepth; ++i) ok += "]";
  ok += "]";
  TempDataDir::write_file(dir.path("things.json"), ok);
  ASSERT_EQ(append(kArr, "b"), StoreResult::Saved);
  zeb::DocPtr doc(id_load_json_file("things.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(yyjson_arr_size(yyjson_doc_get_root(doc.get())), 2u);
}

// Running out of memory while reading a store says nothing about the store: the
// change fails and the store stays exactly as it was, never kept aside as damaged.
TEST_F(StoreTest, OutOfMemoryFailsTheChangeAndLosesNothing) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit does not work under the sanitizer";
  std::string big = "[";
  for (int i = 0; i < 400000; ++i) big += "\"entry-" + std::to_string(i) + "\",";
  big += "\"last\"]";
  TempDataDir::write_file(dir.path("things.json"), big);
  pid_t pid = fork();
  if (pid == 0) {
    // Room for what the process has now and a little more, far less than a parse
    // and a mutable copy of the store need.
    struct rlimit lim {};
    std::string status = TempDataDir::read_file("/proc/self/status");
    size_t at = status.find("VmSize:");
    long kb = at == std::string::npos ? 0 : std::strtol(status.c_str() + at + 7, nullptr, 10);
    lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(kb + 12 * 1024) * 1024;
    if (kb == 0 || setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
    StoreResult r = append(kArr, "x");
    _exit(r == StoreResult::ReadFailed ? 0 : r == StoreResult::Saved ? 2 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(TempDataDir::read_file(dir.path("things.json")), big);
  for (const std::string& n : listing(dir.data_dir())) EXPECT_EQ(n.find(".corrupt-"), std::string::npos) << n;
  std::vector<std::string> lines = log_messages(dir);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("store things.json: "), std::string::npos) << lines[0];
}

TEST_F(StoreTest, ReadOnlyDataDirFailsSave) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  ASSERT_EQ(append(kArr, "old"), StoreResult::Saved);
  chmod(dir.data_dir().c_str(), 0500);
  EXPECT_NE(append(kArr, "new"), StoreResult::Saved);
  chmod(dir.data_dir().c_str(), 0700);
}

TEST_F(StoreTest, FilesArePrivateEvenUnderOpenUmask) {
  mode_t old = umask(0);
  std::string sub = dir.root() + "/fresh/data";
  setenv("IDENTITY_DATA_DIR", sub.c_str(), 1);
  ASSERT_EQ(append(kArr, "a"), StoreResult::Saved);
  umask(old);
  struct Case {
    std::string path;
    mode_t mode;
  } cases[] = {{sub, 0700}, {sub + "/things.json", 0600}, {sub + "/things.json.lock", 0600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st{};
    ASSERT_EQ(stat(c.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
  }
}

TEST_F(StoreTest, LoadMissingInvalidAndValid) {
  EXPECT_EQ(id_load_json_file("things.json"), nullptr);
  TempDataDir::write_file(dir.path("things.json"), "[1,]");
  EXPECT_EQ(id_load_json_file("things.json"), nullptr);
  TempDataDir::write_file(dir.path("things.json"), "[1]");
  zeb::DocPtr doc(id_load_json_file("things.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(yyjson_arr_size(yyjson_doc_get_root(doc.get())), 1u);
}

TEST_F(StoreTest, LockHeldElsewhereFailsAfterExactlyTheRetries) {
  id_lock held;
  ASSERT_EQ(id_lock_acquire_wait(&held, "things.json", 0), 0);
  EXPECT_EQ(held.lock_held, 1);
  EXPECT_EQ(std::string(held.lock_path), dir.path("things.json.lock"));

  struct Case {
    int retries;
    int min_ms, max_ms;
  } cases[] = {{0, 0, 4}, {20, 100, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retries);
    id_lock other;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(id_lock_acquire_wait(&other, "things.json", c.retries), -1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, c.min_ms);
    EXPECT_LE(ms, c.max_ms);
    EXPECT_EQ(other.lock_held, 0);
    EXPECT_EQ(id_lock_release(&other), 0);
  }
  // The update cycle gives up the same way and writes nothing.
  EXPECT_EQ(append(kArr, "x"), StoreResult::LockFailed);
  EXPECT_FALSE(TempDataDir::exists(dir.path("things.json")));

  EXPECT_EQ(id_lock_release(&held), 1);
  EXPECT_EQ(id_lock_release(&held), 0);
  EXPECT_EQ(append(kArr, "x"), StoreResult::Saved);
}

TEST_F(StoreTest, LockFromAnotherProcessIsWaitedFor) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    id_lock l;
    if (id_lock_acquire_wait(&l, "things.json", 0) != 0) _exit(1);
    (void)!write(ready[1], "x", 1);
    usleep(100 * 1000);
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  id_lock mine;
  EXPECT_EQ(id_lock_acquire_wait(&mine, "things.json", 0), -1);
  EXPECT_EQ(id_lock_acquire_wait(&mine, "things.json", 2000), 0);
  id_lock_release(&mine);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(StoreTest, ConcurrentUpdatesLoseNothing) {
  const int kProcs = 8, kEach = 10;
  StoreSpec spec = kArr;
  spec.retries = zeb::kStoreRetries;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        std::string v = std::to_string(p) + "-" + std::to_string(i);
        if (append(spec, v.c_str()) != StoreResult::Saved) _exit(1);
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  // Lock-free readers must only ever see a whole document.
  int reads = 0;
  for (bool running = true; running;) {
    // Once the store exists it is only ever replaced whole: look first, then read.
    if (TempDataDir::exists(dir.path("things.json"))) {
      zeb::DocPtr doc(id_load_json_file("things.json"));
      EXPECT_TRUE(doc) << "a reader saw a half-written store";
      ++reads;
    }
    running = false;
    for (pid_t k : kids) running |= waitpid(k, nullptr, WNOHANG) == 0;
  }
  for (pid_t k : kids) waitpid(k, nullptr, 0);
  zeb::DocPtr doc(id_load_json_file("things.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(yyjson_arr_size(yyjson_doc_get_root(doc.get())), static_cast<size_t>(kProcs * kEach));
}

// A document whose memory is one small fixed pool, so that a long text cannot be
// copied into it: the way to make a single member fail on purpose.
class PoolDoc {
 public:
  PoolDoc() {
    yyjson_alc_pool_init(&alc_, buf_, sizeof buf_);
    doc_.reset(yyjson_mut_doc_new(&alc_));
  }
  PoolDoc(const PoolDoc&) = delete;
  PoolDoc& operator=(const PoolDoc&) = delete;
  yyjson_mut_doc* get() const { return doc_.get(); }

 private:
  alignas(16) char buf_[4096];
  yyjson_alc alc_{};
  zeb::MutDocPtr doc_;
};

// The compact text of a built record, or "(spoiled)" for none.
std::string record_text(yyjson_mut_val* rec) {
  if (!rec) return "(spoiled)";
  size_t len = 0;
  zeb::JsonText text(yyjson_mut_val_write(rec, 0, &len), &std::free);
  return text ? std::string(text.get(), len) : "(unwritable)";
}

// The value at a position among the members or elements of a container.
template <typename Val>
Val* nth(Val* parent, size_t index) {
  size_t at = 0;
  Val* found = nullptr;
  auto pick = [&](Val* v) {
    if (at++ == index) found = v;
  };
  if constexpr (std::is_same_v<Val, yyjson_val>) {
    yyjson_obj_iter o = yyjson_obj_iter_with(parent);
    while (yyjson_val* key = yyjson_obj_iter_next(&o)) pick(yyjson_obj_iter_get_val(key));
    yyjson_arr_iter a = yyjson_arr_iter_with(parent);
    while (yyjson_val* e = yyjson_arr_iter_next(&a)) pick(e);
  } else {
    yyjson_mut_obj_iter o = yyjson_mut_obj_iter_with(parent);
    while (yyjson_mut_val* key = yyjson_mut_obj_iter_next(&o)) pick(yyjson_mut_obj_iter_get_val(key));
    yyjson_mut_arr_iter a = yyjson_mut_arr_iter_with(parent);
    while (yyjson_mut_val* e = yyjson_mut_arr_iter_next(&a)) pick(e);
  }
  return found;
}

// A pruning cycle saves exactly what the full cycle saves after removing the same
// records from its copy: every kind of value and text, containers emptied by the
// removals, duplicate names, records larger than the writer's pool and its
// pieces, texts that are not yyjson's own layout, and nothing removed at all.
TEST_F(StoreTest, PruningSavesTheBytesOfTheFullCycle) {
  struct Drop {
    const char* parent;  // a member of the root, or "" for the root itself
    size_t index;        // the position among the parent's members or elements
  };
  struct Case {
    const char* what;
    StoreSpec spec;
    std::string text;
    std::vector<Drop> drops;
  };
  const StoreSpec obj{"things.json", 2, YYJSON_TYPE_OBJ};
  const std::string tokens =
      R"({"sessions":{"s1":{"user_id":"u1","expires_at":9},"s2":{"user_id":"u2","expires_at":9}},)"
      R"("auth_codes":{},"refresh":[{"token":"r1","user_id":"u1"},{"token":"r2","user_id":"u2"},)"
      R"({"token":"r3","user_id":"u1","scopes":["a",{"b":[[],{}]}]}]})";
  const std::string odd =
      R"({"k\"e\\y\n\u0001":"v\t\u001f\/\u00e9\ud83d\ude00","num":[0,-1,18446744073709551615,)"
      R"(-9223372036854775808,3.5e10,1.0,-0.0,1e-7],"lit":[true,false,null],"deep":{"a":{"b":{"c":[1,[2,{}]]}}}})";
  const std::string big_record = R"({"list":[{"text":")" + std::string(100000, 'x') + R"("},{"text":")" +
                                 std::string(1500000, 'y') + R"("},1]})";
  const Case cases[] = {
      {"a sign-out", obj, tokens, {{"sessions", 0}, {"refresh", 0}, {"refresh", 2}}},
      {"nothing", obj, tokens, {}},
      {"every record of a container", obj, tokens, {{"sessions", 0}, {"sessions", 1}}},
      {"members of the root", obj, tokens, {{"", 0}, {"", 2}}},
      {"every member of the root", obj, tokens, {{"", 0}, {"", 1}, {"", 2}}},
      {"odd texts and numbers", obj, odd, {{"num", 1}, {"lit", 2}}},
      {"odd texts, nothing", obj, odd, {}},
      {"duplicate names", obj, R"({"s":{"x":1,"x":{"y":2},"z":3},"s":[]})", {{"s", 0}, {"s", 1}}},
      {"an empty root", obj, "{}", {}},
      {"an array root", kArr, R"([{"ts":1,"event":"a"},"b",[],{"c":{"d":[]}},5])", {{"", 0}, {"", 4}}},
      {"records above the pool and a piece", obj, big_record, {{"list", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.path(c.spec.name);
    TempDataDir::write_file(path, c.text);
    ASSERT_EQ(zeb::store_update(c.spec, Missing::Fail,
                                [&](yyjson_mut_doc*, yyjson_mut_val* root) {
                                  // Found first, removed after: positions are those of the text.
                                  std::vector<yyjson_mut_val*> gone;
                                  for (const Drop& d : c.drops)
                                    gone.push_back(nth(*d.parent ? zeb::json_member(root, d.parent) : root, d.index));
                                  auto dropped = [&](yyjson_mut_val* v) {
                                    return std::find(gone.begin(), gone.end(), v) != gone.end();
                                  };
                                  for (const Drop& d : c.drops) {
                                    yyjson_mut_val* p = *d.parent ? zeb::json_member(root, d.parent) : root;
                                    zeb::json_obj_remove_if(p, [&](yyjson_mut_val*, yyjson_mut_val* v) { return dropped(v); });
                                    zeb::json_arr_remove_if(p, dropped);
                                  }
                                  return Change::Save;
                                }),
              StoreResult::Saved);
    const std::string want = TempDataDir::read_file(path);
    TempDataDir::write_file(path, c.text);
    ASSERT_EQ(zeb::store_prune(c.spec,
                               [&](yyjson_val* root, zeb::Drops* drop) {
                                 for (const Drop& d : c.drops)
                                   drop->push_back(nth(*d.parent ? zeb::json_member(root, d.parent) : root, d.index));
                                 return Change::Save;
                               }),
              StoreResult::Saved);
    EXPECT_EQ(TempDataDir::read_file(path), want);
    EXPECT_FALSE(TempDataDir::exists(path + ".tmp"));
  }
}

// What a pruning cycle does not write: a store that is absent or unusable, and a
// discarded change.
TEST_F(StoreTest, PruningLeavesAbsentUnusableAndDiscardedStoresAlone) {
  EXPECT_EQ(prune_first(kArr), StoreResult::Missing);
  EXPECT_FALSE(TempDataDir::exists(dir.path("things.json")));
  for (const char* text : {"[1,", "{\"a\":1}", "[[[[[[[[[[1]]]]]]]]]]"}) {
    SCOPED_TRACE(text);
    TempDataDir::write_file(dir.path("things.json"), text);
    EXPECT_EQ(prune_first(kArr), StoreResult::Missing);
    EXPECT_EQ(TempDataDir::read_file(dir.path("things.json")), text);
  }
  TempDataDir::write_file(dir.path("things.json"), "[1,2]");
  EXPECT_EQ(zeb::store_prune(kArr, [](yyjson_val*, zeb::Drops*) { return Change::Discard; }), StoreResult::Unchanged);
  EXPECT_EQ(TempDataDir::read_file(dir.path("things.json")), "[1,2]");
  EXPECT_EQ(listing(dir.data_dir()), (std::vector<std::string>{"things.json", "things.json.lock"}));
}

TEST(RecordBuilder, AnyMemberThatFailsSpoilsTheWholeRecord) {
  static const std::string huge(64 * 1024, 'x');
  struct Case {
    const char* what;
    void (*build)(zeb::RecordBuilder& b, yyjson_mut_doc* doc);
    std::string want;
  } cases[] = {
      {"every kind of member",
       [](zeb::RecordBuilder& b, yyjson_mut_doc* doc) {
         b.str("s", "a")
             .strn("n", "b\0c", 3)
             .str_given("absent", nullptr)
             .str_given("g", "")
             .str_nonempty("empty", "")
             .str_nonempty("e", "e")
             .sint("i", -5)
             .boolean("t", true)
             .val("v", yyjson_mut_arr(doc));
       },
       R"({"s":"a","n":"b\u0000c","g":"","e":"e","i":-5,"t":true,"v":[]})"},
      {"the first member",
       [](zeb::RecordBuilder& b, yyjson_mut_doc*) { b.str("big", huge.c_str()).sint("i", 1); },
       "(spoiled)"},
      {"a middle member, the later ones fitting",
       [](zeb::RecordBuilder& b, yyjson_mut_doc*) {
         b.sint("i", 1).strn("big", huge.data(), huge.size()).str("s", "a");
       },
       "(spoiled)"},
      {"the last member",
       [](zeb::RecordBuilder& b, yyjson_mut_doc*) { b.sint("i", 1).str_nonempty("big", huge.c_str()); },
       "(spoiled)"},
      {"a null text",
       [](zeb::RecordBuilder& b, yyjson_mut_doc*) { b.sint("i", 1).str("s", nullptr); }, "(spoiled)"},
      {"a null value",
       [](zeb::RecordBuilder& b, yyjson_mut_doc*) { b.val("v", nullptr).sint("i", 1); }, "(spoiled)"},
      {"on purpose",
       [](zeb::RecordBuilder& b, yyjson_mut_doc*) { b.sint("i", 1).fail().sint("j", 2); }, "(spoiled)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PoolDoc doc;
    ASSERT_TRUE(doc.get());
    zeb::RecordBuilder b(doc.get());
    c.build(b, doc.get());
    EXPECT_EQ(record_text(b.done()), c.want);
  }
  EXPECT_EQ(zeb::RecordBuilder(nullptr).str("s", "a").done(), nullptr);
}

TEST(RecordBuilder, PutAppendsUnderACopiedNameOrLeavesTheObjectAlone) {
  PoolDoc doc;
  yyjson_mut_val* obj = yyjson_mut_obj(doc.get());
  std::string name = "first";
  ASSERT_TRUE(zeb::json_obj_put(doc.get(), obj, name, yyjson_mut_sint(doc.get(), 1)));
  name = "overwritten";
  const std::string huge(64 * 1024, 'n');
  EXPECT_FALSE(zeb::json_obj_put(doc.get(), obj, huge, yyjson_mut_sint(doc.get(), 2)));
  EXPECT_FALSE(zeb::json_obj_put(doc.get(), obj, "null", nullptr));
  EXPECT_FALSE(
      zeb::json_obj_put(doc.get(), yyjson_mut_arr(doc.get()), "arr", yyjson_mut_sint(doc.get(), 3)));
  EXPECT_EQ(record_text(obj), R"({"first":1})");
}

// The stores append what a builder returns and save only when that worked: a
// spoiled record is never added, so the change is discarded and the file stays.
TEST_F(StoreTest, SpoiledRecordIsNotSaved) {
  ASSERT_EQ(append(kArr, "old"), StoreResult::Saved);
  const std::string before = TempDataDir::read_file(dir.path("things.json"));
  auto r = zeb::store_update(kArr, Missing::Empty, [](yyjson_mut_doc* doc, yyjson_mut_val* root) {
    yyjson_mut_val* rec = zeb::RecordBuilder(doc).str("a", "x").fail().done();
    return yyjson_mut_arr_append(root, rec) ? Change::Save : Change::Discard;
  });
  EXPECT_EQ(r, StoreResult::Unchanged);
  EXPECT_EQ(TempDataDir::read_file(dir.path("things.json")), before);
}

TEST(JsonRules, FirstMemberCountsAndWrongTypesReadAsEmpty) {
  const char* text = R"({"s":"one","s":"two","n":"5","i":-7,"big":9007199254740993,"o":[],"a":[1],"f":1.5})";
  zeb::DocPtr doc(yyjson_read(text, strlen(text), 0));
  yyjson_val* root = yyjson_doc_get_root(doc.get());
  zeb::MutDocPtr mdoc(yyjson_doc_mut_copy(doc.get(), nullptr));
  yyjson_mut_val* mroot = yyjson_mut_doc_get_root(mdoc.get());
  EXPECT_STREQ(zeb::json_str(root, "s"), "one");
  EXPECT_STREQ(zeb::json_str(mroot, "s"), "one");
  EXPECT_STREQ(zeb::json_str(root, "i"), "");
  EXPECT_STREQ(zeb::json_str(root, "missing"), "");
  EXPECT_EQ(zeb::json_int(root, "n"), 0);
  EXPECT_EQ(zeb::json_int(root, "i"), -7);
  EXPECT_EQ(zeb::json_int(mroot, "big"), 9007199254740993LL);
  EXPECT_EQ(zeb::json_int(root, "f"), 0);
  EXPECT_EQ(zeb::json_obj(root, "o"), nullptr);
  EXPECT_NE(zeb::json_arr(root, "a"), nullptr);
  EXPECT_EQ(zeb::json_obj(mroot, "a"), nullptr);
  EXPECT_NE(zeb::json_arr(mroot, "a"), nullptr);
  EXPECT_EQ(zeb::json_str(static_cast<yyjson_val*>(nullptr), "s"), std::string());
}

// The shared readers lean on yyjson here: its lookups walk the members in order,
// so the first of duplicate names is the one found, in a parsed document, in its
// mutable copy and after members are appended or removed there.
TEST(JsonRules, YyjsonLookupsReturnTheFirstOfDuplicateNames) {
  const char* text = R"({"k":"first","x":0,"k":"second","k":"third"})";
  zeb::DocPtr doc(yyjson_read(text, strlen(text), 0));
  ASSERT_TRUE(doc);
  yyjson_val* root = yyjson_doc_get_root(doc.get());
  EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(root, "k")), "first");
  EXPECT_STREQ(yyjson_get_str(yyjson_obj_getn(root, "k", 1)), "first");

  zeb::MutDocPtr mdoc(yyjson_doc_mut_copy(doc.get(), nullptr));
  yyjson_mut_doc* m = mdoc.get();
  yyjson_mut_val* mroot = yyjson_mut_doc_get_root(m);
  EXPECT_STREQ(yyjson_mut_get_str(yyjson_mut_obj_get(mroot, "k")), "first");
  ASSERT_TRUE(yyjson_mut_obj_add_strcpy(m, mroot, "k", "appended"));
  EXPECT_STREQ(yyjson_mut_get_str(yyjson_mut_obj_get(mroot, "k")), "first");
  // Once the first goes, the next in order is found.
  yyjson_mut_obj_iter it = yyjson_mut_obj_iter_with(mroot);
  yyjson_mut_obj_iter_next(&it);
  yyjson_mut_obj_iter_remove(&it);
  EXPECT_STREQ(yyjson_mut_get_str(yyjson_mut_obj_get(mroot, "k")), "second");

  // A mutable object built member by member behaves the same.
  yyjson_mut_val* built = yyjson_mut_obj(m);
  for (const char* v : {"one", "two", "three"})
    ASSERT_TRUE(yyjson_mut_obj_add_strcpy(m, built, "d", v));
  EXPECT_STREQ(yyjson_mut_get_str(yyjson_mut_obj_getn(built, "d", 1)), "one");

  // Removing a name removes every member of it, not only the first.
  EXPECT_STREQ(yyjson_mut_get_str(yyjson_mut_obj_remove_keyn(mroot, "k", 1)), "second");
  EXPECT_EQ(record_text(mroot), R"({"x":0})");

  // Anything but an object has no members.
  zeb::DocPtr arr(yyjson_read(R"(["k"])", 5, 0));
  EXPECT_EQ(yyjson_obj_get(yyjson_doc_get_root(arr.get()), "k"), nullptr);
  EXPECT_EQ(yyjson_mut_obj_get(yyjson_mut_arr(m), "k"), nullptr);
  EXPECT_EQ(yyjson_mut_obj_get(nullptr, "k"), nullptr);
}

int64_t int_of(yyjson_mut_val* v) { return yyjson_mut_is_int(v) ? yyjson_mut_get_sint(v) : -1; }

TEST(JsonRules, RemovalHelpersTakeExactlyTheMatchesInOrder) {
  struct Case {
    const char* what;
    const char* json;
    size_t (*remove)(yyjson_mut_val* root);  // how many went
    size_t removed;
    const char* after;
  } cases[] = {
      {"object members by value", R"({"a":1,"b":2,"a":4,"c":"x"})",
       [](yyjson_mut_val* root) {
         return zeb::json_obj_remove_if(
             root, [](yyjson_mut_val*, yyjson_mut_val* v) { return int_of(v) % 2 == 0; });
       },
       2, R"({"a":1,"c":"x"})"},
      {"object members by name, duplicates too", R"({"a":1,"b":2,"a":4})",
       [](yyjson_mut_val* root) {
         return zeb::json_obj_remove_if(root, [](yyjson_mut_val* k, yyjson_mut_val*) {
           return yyjson_mut_equals_str(k, "a");
         });
       },
       2, R"({"b":2})"},
      {"every member", R"({"a":1,"b":2})",
       [](yyjson_mut_val* root) {
         return zeb::json_obj_remove_if(root,
                                        [](yyjson_mut_val*, yyjson_mut_val*) { return true; });
       },
       2, R"({})"},
      {"array elements, neighbours too", "[2,2,1,2,\"x\",2]",
       [](yyjson_mut_val* root) {
         return zeb::json_arr_remove_if(root, [](yyjson_mut_val* e) { return int_of(e) == 2; });
       },
       4, "[1,\"x\"]"},
      {"no match", "[1,3]",
       [](yyjson_mut_val* root) {
         return zeb::json_arr_remove_if(root, [](yyjson_mut_val* e) { return int_of(e) == 2; });
       },
       0, "[1,3]"},
      {"the first match only", "[1,2,3,2]",
       [](yyjson_mut_val* root) -> size_t {
         yyjson_mut_val* taken =
             zeb::json_arr_take_first(root, [](yyjson_mut_val* e) { return int_of(e) >= 2; });
         return int_of(taken) == 2 ? 1 : 99;
       },
       1, "[1,3,2]"},
      {"nothing to take", "[1,3]",
       [](yyjson_mut_val* root) -> size_t {
         return zeb::json_arr_take_first(root, [](yyjson_mut_val* e) { return int_of(e) == 2; })
                    ? 99
                    : 0;
       },
       0, "[1,3]"},
      {"an array is not an object", "[1,2]",
       [](yyjson_mut_val* root) {
         return zeb::json_obj_remove_if(root,
                                        [](yyjson_mut_val*, yyjson_mut_val*) { return true; });
       },
       0, "[1,2]"},
      {"an object is not an array", R"({"a":1})",
       [](yyjson_mut_val* root) {
         return zeb::json_arr_remove_if(root, [](yyjson_mut_val*) { return true; });
       },
       0, R"({"a":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zeb::DocPtr doc(yyjson_read(c.json, strlen(c.json), 0));
    zeb::MutDocPtr mdoc(yyjson_doc_mut_copy(doc.get(), nullptr));
    yyjson_mut_val* root = yyjson_mut_doc_get_root(mdoc.get());
    EXPECT_EQ(c.remove(root), c.removed);
    EXPECT_EQ(record_text(root), c.after);
  }
  EXPECT_EQ(zeb::json_arr_remove_if(nullptr, [](yyjson_mut_val*) { return true; }), 0u);
}

}  // namespace

// Databases made by schema version 1 hold its tables as they are: a change of the
// store layout must come as a new numbered step, never as an edit of this one
// (which a database of version 1 would never run).
TEST(StoreSchema, VersionOneIsWhatDatabasesHold) {
  const std::string sql = zeb::postgresql_schema_step(1);
  unsigned char digest[32];
  zeb_sha256(sql.data(), sql.size(), digest);
  char hex[65];
  zeb_hex_encode(digest, sizeof digest, hex, sizeof hex);
  EXPECT_STREQ(hex, "8bbe9a593d1d38b90fcd41ce34e85b82e1a3650101479790b38b9c4c3ed1a0c9") << sql;
  EXPECT_EQ(zeb::postgresql_schema_step(2), "");
}
