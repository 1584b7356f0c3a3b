#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int sys_open(const char* path, int flags, int mode) {
  return ::open(path, flags, static_cast<mode_t>(mode));
}
long sys_read(int fd, void* buf, size_t len) { return ::read(fd, buf, len); }
long sys_write(int fd, const void* buf, size_t len) { return ::write(fd, buf, len); }
int sys_fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int sys_fchmod(int fd, unsigned mode) { return ::fchmod(fd, static_cast<mode_t>(mode)); }
int sys_fsync(int fd) { return ::fsync(fd); }
int sys_close(int fd) { return ::close(fd); }
int sys_rename(const char* from, const char* to) { return ::rename(from, to); }
int sys_link(const char* from, const char* to) { return ::link(from, to); }
int sys_unlink(const char* path) { return ::unlink(path); }
int sys_mkdir(const char* path, unsigned mode) { return ::mkdir(path, static_cast<mode_t>(mode)); }
int sys_lock(int fd, bool take) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = take ? F_WRLCK : F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  // Open-file-description locks: unlike classic record locks they survive the
  // closing of other descriptors of the same file, and two descriptors in one
  // process conflict with each other.
  int rc = ::fcntl(fd, F_OFD_SETLK, &fl);
  if (rc != 0 && errno == EACCES) errno = EAGAIN;
  return rc;
}
long sys_getrandom(void* buf, size_t len) { return ::getrandom(buf, len, 0); }
int64_t sys_time() { return static_cast<int64_t>(::time(nullptr)); }
void sys_sleep_ms(int ms) {
  struct timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

constexpr char kNotRegular[] = "not a regular file";
constexpr char kTooLarge[] = "larger than its limit";

// Records the failed step; errno is taken as it stands.
int fail(zeb_io_error* why, const char* step, const char* reason = nullptr) {
  if (why) *why = zeb_io_error{step, reason ? 0 : errno, reason};
  return -1;
}

// Opens path without ever blocking (a FIFO or device in its place would) and
// refuses anything that is not a regular file. A descriptor, or -1 with why.
int open_regular(const char* path, int flags, zeb_io_error* why, const char* step = "open") {
  int fd = g_platform.open(path, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return fail(why, step);
  struct stat st;
  if (g_platform.fstat(fd, &st) != 0) {
    int saved = errno;
    g_platform.close(fd);
    errno = saved;
    return fail(why, "fstat");
  }
  if (!S_ISREG(st.st_mode)) {
    g_platform.close(fd);
    return fail(why, step, kNotRegular);
  }
  return fd;
}

// Writes all of len bytes, retrying short writes and EINTR.
int write_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    long n = g_platform.write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return -1;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

// Opens a regular file for writing (created with mode 0600, flags adding O_APPEND
// or O_TRUNC), writes all of data and closes it, the close counting too.
int write_whole(const char* path, int flags, const void* data, size_t len, zeb_io_error* why) {
  int fd = open_regular(path, O_WRONLY | O_CREAT | flags, why);
  if (fd < 0) return -1;
  zeb_io_error e{};
  bool ok = write_all(fd, data, len) == 0 || fail(&e, "write") == 0;
  if (g_platform.close(fd) != 0 && ok) ok = fail(&e, "close") == 0;
  if (!ok && why) *why = e;
  return ok ? 0 : -1;
}

std::string parent_dir(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (!slash) return ".";
  if (slash == path) return "/";
  return std::string(path, static_cast<size_t>(slash - path));
}

// Makes the directory entry of path durable. 0, or -1 with why.
int sync_dir(const char* path, zeb_io_error* why) {
  int dfd = g_platform.open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dfd < 0) return fail(why, "directory open");
  zeb_io_error e{};
  bool dir_ok = g_platform.fsync(dfd) == 0 || fail(&e, "directory fsync") == 0;
  // Nothing was written through this descriptor: its close cannot lose data.
  g_platform.close(dfd);
  if (!dir_ok && why) *why = e;
  return dir_ok ? 0 : -1;
}

}  // namespace

extern "C" {

const zeb_platform_ops zeb_platform_default = {
    sys_open,   sys_read,  sys_write,     sys_fstat, sys_fchmod,   sys_fsync,
    sys_close,  sys_rename, sys_link,     sys_unlink, sys_mkdir,   sys_lock,
    sys_getrandom, sys_time, sys_sleep_ms};
zeb_platform_ops g_platform = zeb_platform_default;

const char* zeb_io_reason(const zeb_io_error* e) {
  if (!e) return "";
  return e->reason ? e->reason : std::strerror(e->err);
}

int zeb_lock_open(const char* path, zeb_io_error* why) {
  return open_regular(path, O_RDWR | O_CREAT, why, "lock open");
}

int zeb_lock_try(int fd) {
  if (g_platform.lock(fd, true) == 0) return 0;
  return errno == EAGAIN ? 1 : -1;
}

int zeb_lock_close(int fd) {
  if (fd < 0) return -1;
  g_platform.lock(fd, false);
  return g_platform.close(fd) == 0 ? 0 : -1;
}

void zeb_sleep_ms(int ms) { g_platform.sleep_ms(ms); }

struct zeb_out {
  int fd;
  bool write_failed;
  int err;
};

int zeb_out_write(zeb_out* out, const void* data, size_t len) {
  if (out->write_failed) return -1;
  if (write_all(out->fd, data, len) == 0) return 0;
  out->write_failed = true;
  out->err = errno;
  return -1;
}

int zeb_file_replace(const char* path, const char* tmp_path, const void* data, size_t len,
                     zeb_io_error* why) {
  struct Whole {
    const void* data;
    size_t len;
  } whole{data, len};
  return zeb_file_replace_by(
      path, tmp_path,
      [](void* ctx, zeb_out* out) {
        auto* w = static_cast<Whole*>(ctx);
        return zeb_out_write(out, w->data, w->len);
      },
      &whole, why);
}

int zeb_file_replace_by(const char* path, const char* tmp_path, zeb_fill_fn fill, void* ctx,
                        zeb_io_error* why) {
  zeb_io_error e{};
  int fd = open_regular(tmp_path, O_WRONLY | O_CREAT | O_TRUNC, &e);
  if (fd < 0) {
    // Opened but not examined: the file may well be one this call created.
    if (e.step && std::strcmp(e.step, "fstat") == 0) g_platform.unlink(tmp_path);
    if (why) *why = e;
    return -1;
  }
  // A temporary file left by a process with another umask keeps its mode: force it.
  bool ok = g_platform.fchmod(fd, 0600) == 0 || fail(&e, "fchmod") == 0;
  if (ok) {
    zeb_out out{fd, false, 0};
    if (fill(ctx, &out) != 0) {
      e = out.write_failed ? zeb_io_error{"write", out.err, nullptr} : zeb_io_error{"serialise", ENOMEM, nullptr};
      ok = false;
    }
  }
  ok = ok && (g_platform.fsync(fd) == 0 || fail(&e, "fsync") == 0);
  // close() can report a failed deferred write, so it counts too.
  if (g_platform.close(fd) != 0 && ok) ok = fail(&e, "close") == 0;
  ok = ok && (g_platform.rename(tmp_path, path) == 0 || fail(&e, "rename") == 0);
  if (!ok) {
    g_platform.unlink(tmp_path);
    if (why) *why = e;
    return -1;
  }
  // The rename lives in the directory: without this fsync a crash can bring the
  // old store back after the save was reported as done.
  return sync_dir(path, why);
}

int zeb_file_create(const char* path, const void* data, size_t len, zeb_io_error* why) {
  int fd = g_platform.open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(why, "open");
  zeb_io_error e{};
  // The umask may only have narrowed the mode, but the file may hold a secret.
  bool ok = g_platform.fchmod(fd, 0600) == 0 || fail(&e, "fchmod") == 0;
  ok = ok && (write_all(fd, data, len) == 0 || fail(&e, "write") == 0);
  ok = ok && (g_platform.fsync(fd) == 0 || fail(&e, "fsync") == 0);
  if (g_platform.close(fd) != 0 && ok) ok = fail(&e, "close") == 0;
  if (!ok) {
    // A file cut short would be taken for the whole: it goes.
    g_platform.unlink(path);
    if (why) *why = e;
    return -1;
  }
  return sync_dir(path, why);
}

int zeb_file_load(const char* path, size_t max, char** out, size_t* len, zeb_io_error* why) {
  *out = nullptr;
  if (len) *len = 0;
  zeb_io_error e{};
  int fd = open_regular(path, O_RDONLY, &e);
  if (fd < 0) {
    if (!e.reason && (e.err == ENOENT || e.err == ENOTDIR)) return 0;
    if (why) *why = e;
    return -1;
  }
  struct stat st;
  size_t size = g_platform.fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  char* buf = nullptr;
  // One byte more than the padding, so that the read that finds the end has room.
  size_t used = 0, cap = size + ZEB_FILE_PAD + 1;
  int rc = -1;
  if (size > max) {
    fail(why, "read", kTooLarge);
  } else if (!(buf = static_cast<char*>(std::malloc(cap = cap < 4096 ? 4096 : cap)))) {
    fail(why, "read");
  } else {
    for (;;) {
      if (used + ZEB_FILE_PAD + 1 > cap) {
        char* bigger = static_cast<char*>(std::realloc(buf, cap * 2));
        if (!bigger) {
          fail(why, "read");
          break;
        }
        buf = bigger;
        cap *= 2;
      }
      long n = g_platform.read(fd, buf + used, cap - used - ZEB_FILE_PAD);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        fail(why, "read");
        break;
      }
      if (n == 0) {
        rc = 1;
        break;
      }
      used += static_cast<size_t>(n);
      // A file that grew (or reports no size) is still held to the limit.
      if (used > max) {
        fail(why, "read", kTooLarge);
        break;
      }
    }
  }
  g_platform.close(fd);
  if (rc != 1) {
    std::free(buf);
    return -1;
  }
  std::memset(buf + used, 0, ZEB_FILE_PAD);
  *out = buf;
  if (len) *len = used;
  return 1;
}

char* zeb_file_read(const char* path, size_t* len, bool* exists) {
  return zeb_file_read_max(path, ZEB_FILE_ANY_SIZE, len, exists);
}

char* zeb_file_read_max(const char* path, size_t max, size_t* len, bool* exists) {
  char* text = nullptr;
  int rc = zeb_file_load(path, max, &text, len, nullptr);
  if (exists) *exists = rc != 0;
  return text;
}

int zeb_file_keep(const char* path, const char* keep_path) {
  if (g_platform.link(path, keep_path) == 0) return 0;
  size_t len = 0;
  char* data = nullptr;
  if (zeb_file_load(path, ZEB_FILE_ANY_SIZE, &data, &len, nullptr) != 1) return -1;
  int fd = g_platform.open(keep_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  int rc = -1;
  if (fd >= 0) {
    rc = (write_all(fd, data, len) == 0 && g_platform.fsync(fd) == 0) ? 0 : -1;
    if (g_platform.close(fd) != 0) rc = -1;
    if (rc != 0) g_platform.unlink(keep_path);
  }
  std::free(data);
  return rc;
}

int zeb_file_append(const char* path, const void* data, size_t len) {
  return write_whole(path, O_APPEND, data, len, nullptr);
}

int zeb_file_write(const char* path, const void* data, size_t len, zeb_io_error* why) {
  return write_whole(path, O_TRUNC, data, len, why);
}

int zeb_file_remove(const char* path) { return g_platform.unlink(path) == 0 ? 0 : -1; }

int zeb_mkdir(const char* path) { return g_platform.mkdir(path, 0700) == 0 ? 0 : -1; }

int zeb_become_owner_of(const char* path) {
  if (::geteuid() != 0) return 0;
  struct stat st;
  if (::stat(path, &st) != 0) return -1;
  if (st.st_uid == 0) return 0;
  // Group first: once the user is switched, the group can no longer be.
  if (::setgroups(0, nullptr) != 0 || ::setgid(st.st_gid) != 0 || ::setuid(st.st_uid) != 0)
    return -1;
  return 0;
}

int zeb_random_fill(void* buf, size_t len) {
  unsigned char* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    long n = g_platform.getrandom(p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

int64_t zeb_time_now(void) { return g_platform.time(); }

int zeb_local_time(int64_t t, struct tm* out) {
  time_t tt = static_cast<time_t>(t);
  return ::localtime_r(&tt, out) ? 0 : -1;
}

int zeb_ascii_casecmp(const char* a, const char* b) {
  return zeb_ascii_casecmp_n(a, std::strlen(a), b, std::strlen(b));
}

int zeb_ascii_casecmp_n(const char* a, size_t a_len, const char* b, size_t b_len) {
  auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
  for (size_t i = 0;; ++i) {
    // Past its end a text reads as 0, below every byte but NUL.
    int ca = i < a_len ? lower(static_cast<unsigned char>(a[i])) : 0;
    int cb = i < b_len ? lower(static_cast<unsigned char>(b[i])) : 0;
    if (ca != cb) return ca - cb;
    if (i >= a_len || i >= b_len) return a_len < b_len ? -1 : a_len > b_len ? 1 : 0;
  }
}

int zeb_hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // extern "C"
