/*
 * Tests the platform layer: file locks, the durable replace, exclusive create, in-place write,
 * read and keep, random fill, and the ASCII text helpers. Each test works in its own TmpDir under
 * /tmp. Faults go in through PlatformFault, which swaps entries of g_platform and puts
 * zeb_platform_default back when its scope ends. The seam holds plain function pointers, so the
 * replacement lambdas cannot capture and pass their state through globals and statics instead.
 * save_under runs one faulted replace over a file first saved as "old" and reports what was left
 * behind.
 */
#include "platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fault.h"

namespace {

// mkdtemp fills in the XXXXXX of tmpl in place, so the template must be a writable array, not a
// literal.
struct TmpDir {
  std::string dir;
  TmpDir() {
    char tmpl[] = "/tmp/zeb-plat-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  // The path is single-quoted so the shell sees it as one word.
  ~TmpDir() { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string at(const char* name) const { return dir + "/" + name; }
};

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // The extra parentheses keep the first iterator from being read as a function declaration; a
  // file that cannot be opened yields an empty string.
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// zeb_lock_try gives 0 when it takes the lock and 1 when the lock is held elsewhere; here two
// descriptors of one file in one process already conflict.
TEST(Lock, SecondDescriptorConflictsUntilReleased) {
  TmpDir t;
  std::string path = t.at("s.lock");
  int a = zeb_lock_open(path.c_str(), nullptr);
  int b = zeb_lock_open(path.c_str(), nullptr);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(zeb_lock_try(a), 0);
  EXPECT_EQ(zeb_lock_try(b), 1);
  // Closing an unrelated descriptor of the same file must not drop a's lock.
  int c = zeb_lock_open(path.c_str(), nullptr);
  // With classic POSIX record locks, closing any descriptor of the file drops all of the process's
  // locks on it; this check would catch that.
  zeb_lock_close(c);
  EXPECT_EQ(zeb_lock_try(b), 1);
  EXPECT_EQ(zeb_lock_close(a), 0);
  EXPECT_EQ(zeb_lock_try(b), 0);
  EXPECT_EQ(zeb_lock_close(b), 0);
}

TEST(Lock, ChildProcessSeesTheLock) {
  TmpDir t;
  std::string path = t.at("s.lock");
  int a = zeb_lock_open(path.c_str(), nullptr);
  ASSERT_EQ(zeb_lock_try(a), 0);
  // The child opens its own descriptor and exits 0 only if it finds the lock held; _exit keeps it
  // from running the test framework's exit handlers.
  pid_t pid = fork();
  if (pid == 0) {
    int fd = zeb_lock_open(path.c_str(), nullptr);
    _exit(zeb_lock_try(fd) == 1 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  zeb_lock_close(a);
}

TEST(Replace, WritesWholeFileWithPrivateMode) {
  TmpDir t;
  // With umask 0, a 0600 mode can only come from the code; the old mask goes back right after the
  // call.
  mode_t old = umask(0);
  std::string path = t.at("s.json"), tmp = t.at("s.json.tmp");
  ASSERT_EQ(zeb_file_replace(path.c_str(), tmp.c_str(), "{}", 2, nullptr), 0);
  umask(old);
  EXPECT_EQ(slurp(path), "{}");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(access(tmp.c_str(), F_OK), 0);
}

// What a replacement of "old" by "new!" under an injected fault did.
struct FaultedSave {
  // The return of the faulted replace, its error detail, the file's contents afterwards, and
  // whether the temporary survived.
  int rc;
  zeb_io_error why;
  std::string stored;
  bool temporary_left;
};

FaultedSave save_under(void (*inject)(zeb_platform_ops&)) {
  TmpDir t;
  std::string path = t.at("s.json"), tmp = t.at("s.json.tmp");
  // The first save runs with the real calls so there is an "old" file to lose.
  EXPECT_EQ(zeb_file_replace(path.c_str(), tmp.c_str(), "old", 3, nullptr), 0);
  FaultedSave s{};
  {
    PlatformFault f;
    inject(f.ops());
    s.rc = zeb_file_replace(path.c_str(), tmp.c_str(), "new!", 4, &s.why);
  }
  s.stored = slurp(path);
  s.temporary_left = access(tmp.c_str(), F_OK) == 0;
  return s;
}

TEST(Replace, AnyFailingStepKeepsOldFileAndRemovesTemporary) {
  // One case per step in kSaveFaults; the step named in why must match the case name.
  for (const SaveFault& c : kSaveFaults) {
    SCOPED_TRACE(c.what);
    FaultedSave s = save_under(c.inject);
    EXPECT_EQ(s.rc, -1);
    EXPECT_STREQ(s.why.step, c.what);
    EXPECT_EQ(s.stored, "old");
    EXPECT_FALSE(s.temporary_left);
  }
}

// The durable replace, call by call: a save that skips or reorders any of these
// steps can lose the store or bring back its old version after a crash.
std::vector<std::string> g_calls;
std::string g_dir;
std::string rel(const char* path) {
  std::string p = path;
  // Reduces a path to its file name, or "<dir>" for the test directory, so the expected lines do
  // not depend on the random directory name: "/tmp/zeb-plat-…/s.json.tmp" becomes "s.json.tmp".
  return p == g_dir ? "<dir>" : p.substr(p.rfind('/') + 1);
}
TEST(Replace, DurabilityStepsInOrder) {
  TmpDir t;
  g_dir = t.dir;
  g_calls.clear();
  PlatformFault f;
  // Each recording entry logs its call and then forwards it to the real implementation.
  f.ops().open = [](const char* p, int fl, int m) {
    int fd = zeb_platform_default.open(p, fl, m);
    g_calls.push_back("open " + rel(p) + " -> " + std::to_string(fd));
    return fd;
  };
  f.ops().fchmod = [](int fd, unsigned m) { g_calls.push_back("fchmod " + std::to_string(fd)); return zeb_platform_default.fchmod(fd, m); };
  f.ops().write = [](int fd, const void* b, size_t n) { g_calls.push_back("write " + std::to_string(fd)); return zeb_platform_default.write(fd, b, n); };
  f.ops().fsync = [](int fd) { g_calls.push_back("fsync " + std::to_string(fd)); return zeb_platform_default.fsync(fd); };
  f.ops().close = [](int fd) { g_calls.push_back("close " + std::to_string(fd)); return zeb_platform_default.close(fd); };
  f.ops().rename = [](const char* a, const char* b) { g_calls.push_back("rename " + rel(a) + " " + rel(b)); return zeb_platform_default.rename(a, b); };
  std::string path = t.at("s.json"), tmp = t.at("s.json.tmp");
  ASSERT_EQ(zeb_file_replace(path.c_str(), tmp.c_str(), "{}", 2, nullptr), 0);
  ASSERT_GE(g_calls.size(), 2u);
  // The descriptors the kernel handed out, in the order the steps use them.
  auto fd_of = [](const std::string& open_line) { return open_line.substr(open_line.rfind(' ') + 1); };
  // The first recorded call must be the open of the temporary, and its descriptor is the one used
  // by the later steps.
  const std::string file = fd_of(g_calls[0]);
  std::vector<std::string> expected = {"open s.json.tmp -> " + file, "fchmod " + file, "write " + file,
                                       "fsync " + file, "close " + file, "rename s.json.tmp s.json"};
  // Six file steps plus the three directory steps.
  ASSERT_GE(g_calls.size(), expected.size() + 3);
  // The directory is opened right after the rename; its descriptor may equal the file's, since the
  // file's was closed before.
  const std::string dirfd = fd_of(g_calls[expected.size()]);
  for (const std::string& step : {"open <dir> -> " + dirfd, "fsync " + dirfd, "close " + dirfd})
    expected.push_back(step);
  // fstat checks the file type between open and fchmod; it is not recorded here.
  EXPECT_EQ(g_calls, expected);
}

// The rename is durable only once the directory that holds it is: when the
// directory cannot be opened or fsynced after the rename, the save is not reported
// as done, and why names the step.
TEST(Replace, FailedDirectoryStepIsNoDurableSave) {
  const struct {
    const char* step;
    void (*inject)(zeb_platform_ops&);
    int err;
  } cases[] = {
      {"directory fsync", [](zeb_platform_ops& o) { o.fsync = fail_directory_fsync; },
       EIO},
      {"directory open",
       [](zeb_platform_ops& o) {
         // Fails only opens that carry O_DIRECTORY, so the temporary still opens and only the
         // directory step fails.
         o.open = [](const char* p, int flags, int mode) {
           if (flags & O_DIRECTORY) {
             errno = EMFILE;
             return -1;
           }
           return zeb_platform_default.open(p, flags, mode);
         };
       },
       EMFILE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    FaultedSave s = save_under(c.inject);
    EXPECT_EQ(s.rc, -1);
    EXPECT_STREQ(s.why.step, c.step);
    EXPECT_EQ(s.why.err, c.err);
    EXPECT_EQ(s.stored, "new!");  // renamed, but not durably
    EXPECT_FALSE(s.temporary_left);
  }
}

TEST(Create, MakesANewPrivateFileAndNeverTouchesAnExistingOne) {
  TmpDir t;
  const std::string path = t.at("key");
  ASSERT_EQ(zeb_file_create(path.c_str(), "secret", 6, nullptr), 0);
  EXPECT_EQ(slurp(path), "secret");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  zeb_io_error why{};
  // A second create on an existing path fails at open with EEXIST and leaves "secret" as it was.
  EXPECT_EQ(zeb_file_create(path.c_str(), "other!", 6, &why), -1);
  EXPECT_STREQ(why.step, "open");
  EXPECT_EQ(why.err, EEXIST);
  EXPECT_EQ(slurp(path), "secret");
  // Nor a file that a link in its place points at.
  const std::string target = t.at("target"), link = t.at("link");
  std::ofstream(target) << "kept";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // Creating through a symlink fails too, and the file it points at keeps "kept".
  EXPECT_EQ(zeb_file_create(link.c_str(), "other!", 6, &why), -1);
  EXPECT_EQ(slurp(target), "kept");
}

// A key cut short would pass for a whole one: a failed step leaves no file, and a
// failed directory step reports the file as not durable.
TEST(Create, AFailedStepLeavesNoFileOrSaysItIsNotDurable) {
  const struct {
    const char* step;
    void (*inject)(zeb_platform_ops&);
    // Only the directory fsync leaves the file, since by then it was fully written, flushed and
    // closed.
    bool file_left;
  } cases[] = {
      {"write", [](zeb_platform_ops& o) { o.write = fail_write; }, false},
      {"fsync", [](zeb_platform_ops& o) { o.fsync = fail_fsync; }, false},
      {"close", [](zeb_platform_ops& o) { o.close = fail_close; }, false},
      {"directory fsync", [](zeb_platform_ops& o) { o.fsync = fail_directory_fsync; },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // A fresh directory per case, so each create starts with no file at the path.
    TmpDir t;
    const std::string path = t.at("key");
    zeb_io_error why{};
    int rc;
    {
      PlatformFault f;
      c.inject(f.ops());
      rc = zeb_file_create(path.c_str(), "secret", 6, &why);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(why.step, c.step);
    EXPECT_EQ(access(path.c_str(), F_OK) == 0, c.file_left);
    if (c.file_left) {
      EXPECT_EQ(slurp(path), "secret");
    }
  }
}

TEST(Replace, ShortWritesAreContinued) {
  TmpDir t;
  PlatformFault f;
  f.ops().write = [](int fd, const void* b, size_t n) {
    // Each write moves at most 3 bytes, so the 1000 bytes take 334 calls (333 × 3 + 1).
    return zeb_platform_default.write(fd, b, n > 3 ? 3 : n);
  };
  std::string path = t.at("s"), tmp = t.at("s.tmp"), data(1000, 'x');
  ASSERT_EQ(zeb_file_replace(path.c_str(), tmp.c_str(), data.data(), data.size(), nullptr), 0);
  EXPECT_EQ(slurp(path), data);
}

// The in-place write of a small note: it replaces what was there, creates the file
// private, refuses what is not a regular file and names the step that failed.
TEST(WriteInPlace, ReplacesContentsAndNamesTheFailedStep) {
  TmpDir t;
  std::string path = t.at("note");
  mode_t old = umask(0);
  ASSERT_EQ(zeb_file_write(path.c_str(), "longer text", 11, nullptr), 0);
  umask(old);
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Without truncation, "short" written over "longer text" would read "shortr text".
  ASSERT_EQ(zeb_file_write(path.c_str(), "short", 5, nullptr), 0);
  EXPECT_EQ(slurp(path), "short");

  struct Case {
    const char* what;
    std::string path;
    // Null for the directory case, which fails with the real calls.
    void (*inject)(zeb_platform_ops&);
    const char* step;
  } cases[] = {
      {"a directory", t.dir, nullptr, "open"},
      {"write", path, [](zeb_platform_ops& o) { o.write = fail_write; }, "write"},
      {"close", path, [](zeb_platform_ops& o) { o.close = fail_close; }, "close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlatformFault f;
    if (c.inject) c.inject(f.ops());
    zeb_io_error why{};
    EXPECT_EQ(zeb_file_write(c.path.c_str(), "x", 1, &why), -1);
    EXPECT_STREQ(why.step, c.step);
  }
}

TEST(ReadKeep, MissingUnreadableAndKeptFiles) {
  TmpDir t;
  bool exists = true;
  size_t len = 99;
  // len starts at 99 to show that a missing file sets it to 0.
  EXPECT_EQ(zeb_file_read(t.at("none").c_str(), &len, &exists), nullptr);
  EXPECT_FALSE(exists);
  EXPECT_EQ(len, 0u);
  std::string path = t.at("f"), tmp = t.at("f.tmp");
  zeb_file_replace(path.c_str(), tmp.c_str(), "abc", 3, nullptr);
  char* text = zeb_file_read(path.c_str(), &len, &exists);
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(exists);
  EXPECT_EQ(std::string(text, len), "abc");
  // The buffer carries a NUL one past len; the caller frees it with free.
  EXPECT_EQ(text[len], '\0');
  std::free(text);
  // Keep copies the file: the copy and the original both hold "abc".
  ASSERT_EQ(zeb_file_keep(path.c_str(), t.at("kept").c_str()), 0);
  EXPECT_EQ(slurp(t.at("kept")), "abc");
  EXPECT_EQ(slurp(path), "abc");
}

TEST(Random, FillsAndFailsWithoutFallback) {
  unsigned char a[64] = {0}, b[64] = {0};
  ASSERT_EQ(zeb_random_fill(a, sizeof a), 0);
  ASSERT_EQ(zeb_random_fill(b, sizeof b), 0);
  // Two 64-byte fills agreeing by chance is negligible, so equality means no fill.
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), 64), std::string(reinterpret_cast<char*>(b), 64));
  PlatformFault f;
  f.ops().getrandom = fail_getrandom;
  // With getrandom failing, the fill fails rather than using another source.
  EXPECT_EQ(zeb_random_fill(a, sizeof a), -1);
  // Short reads are completed, interrupted ones retried.
  static int calls;
  calls = 0;
  f.ops().getrandom = [](void* p, size_t n) -> long {
    // Even-numbered calls fail with EINTR and the others return at most 5 bytes, so 64 bytes take
    // 13 successful reads (12 × 5 + 4) and 26 calls in all.
    if (calls++ % 2 == 0) {
      errno = EINTR;
      return -1;
    }
    return zeb_platform_default.getrandom(p, n > 5 ? 5 : n);
  };
  EXPECT_EQ(zeb_random_fill(a, sizeof a), 0);
}

TEST(Text, AsciiCaseInsensitiveCompare) {
  EXPECT_EQ(zeb_ascii_casecmp("Secure", "sECURE"), 0);
  EXPECT_LT(zeb_ascii_casecmp("a", "b"), 0);
  EXPECT_NE(zeb_ascii_casecmp("\xC3\x84", "\xC3\xA4"), 0);  // non-ASCII bytes are not folded
  EXPECT_NE(zeb_ascii_casecmp("abc", "ab"), 0);
}

// Maps a result to -1, 0 or 1, since only its sign is checked.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(Text, AsciiCaseInsensitiveCompareOverLengths) {
  struct Case {
    std::string a, b;
    int order;  // the sign of the result
  } cases[] = {
      {"Secure", "sECURE", 0},
      {"", "", 0},
      {"a", "B", -1},
      {"Zeta", "alpha", 1},
      {"abc", "ab", 1},
      {"ab", "ABC", -1},
      {"@", "`", -1},  // next to the letters, not folded
      {"[", "{", -1},
      {"\xC3\x84", "\xC3\xA4", -1},  // non-ASCII bytes are not folded
      {std::string("a\0B", 3), std::string("A\0b", 3), 0},
      {std::string("a\0b", 3), "a", 1},  // a NUL is a byte, not an end
      {"a", std::string("a\0", 2), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(sign(zeb_ascii_casecmp_n(c.a.data(), c.a.size(), c.b.data(), c.b.size())), c.order);
    // Swapping the arguments must flip the sign.
    EXPECT_EQ(sign(zeb_ascii_casecmp_n(c.b.data(), c.b.size(), c.a.data(), c.a.size())), -c.order);
    // Without NULs inside, the NUL-terminated form agrees.
    if (c.a.find('\0') == std::string::npos && c.b.find('\0') == std::string::npos) {
      EXPECT_EQ(sign(zeb_ascii_casecmp(c.a.c_str(), c.b.c_str())), c.order);
    }
  }
}

TEST(Text, HexDigitValues) {
  const struct {
    unsigned char c;
    int value;
  } cases[] = {{'0', 0},  {'9', 9},  {'a', 10},  {'f', 15}, {'A', 10}, {'F', 15},
               {'/', -1}, {':', -1}, {'@', -1},  {'G', -1}, {'`', -1}, {'g', -1},
               {' ', -1}, {0, -1},   {0xC3, -1}, {0xFF, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.c));
    EXPECT_EQ(zeb_hex_digit(c.c), c.value);
  }
  int digits = 0;
  // Counts every byte value that decodes as a digit: 10 decimal plus 6 lower and 6 upper case
  // letters, 22.
  for (int c = 0; c < 256; ++c) digits += zeb_hex_digit(static_cast<unsigned char>(c)) >= 0;
  EXPECT_EQ(digits, 22);
}

}  // namespace
