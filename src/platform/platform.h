// The POSIX seam: every system call the rest of the code needs goes through here,
// so that no other unit includes <fcntl.h>, <unistd.h> or <sys/random.h>, and so
// that tests can make single calls fail through g_platform.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

struct stat;

extern "C" {

// The raw calls behind the seam: every system call the stores make. Tests replace
// entries to inject failures and restore them afterwards (see tests/support/fault.h).
// Each has the POSIX contract of the call it is named after.
struct zeb_platform_ops {
  // Every open of a file or directory the core reads or writes.
  int (*open)(const char* path, int flags, int mode);
  long (*read)(int fd, void* buf, size_t len);
  long (*write)(int fd, const void* buf, size_t len);
  int (*fstat)(int fd, struct stat* st);
  int (*fchmod)(int fd, unsigned mode);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*link)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*mkdir)(const char* path, unsigned mode);
  // Takes (take true) or drops the open-file-description lock on byte 0 of fd
  // without waiting: 0, or -1 with errno (EAGAIN when another descriptor holds it).
  int (*lock)(int fd, bool take);
  long (*getrandom)(void* buf, size_t len);  // bytes produced, or -1 with errno
  int64_t (*time)(void);
  void (*sleep_ms)(int ms);  // between lock attempts
};
extern zeb_platform_ops g_platform;
// The real calls, for restoring g_platform.
extern const zeb_platform_ops zeb_platform_default;

// Why a file operation failed: the step ("open", "read", "fsync", ...) and the
// system's error, or a reason of its own (such as "not a regular file") when the
// system reported none. Filled only on failure.
struct zeb_io_error {
  const char* step;
  int err;
  const char* reason;
};
// The reason of e as text: its own reason, or the system's message for err.
const char* zeb_io_reason(const zeb_io_error* e);

// Opens (creating with mode 0600) a lock file; returns a descriptor or -1. Never
// blocks; anything but a regular file is refused. why (may be null) tells why.
int zeb_lock_open(const char* path, zeb_io_error* why);
// Tries once to take an exclusive open-file-description lock on byte 0 of fd.
// Returns 0 when taken, 1 when another descriptor holds it, -1 on any other error.
int zeb_lock_try(int fd);
// Drops the lock on byte 0 (if held) and closes fd. Returns 0 or -1.
int zeb_lock_close(int fd);
void zeb_sleep_ms(int ms);

// Writes data to tmp_path (mode 0600), fsyncs and closes it, renames it over path
// and fsyncs the directory. Returns 0 only when all of that succeeded; on any
// failure -1 is returned, why (may be null) names the failed step and tmp_path is
// gone (removed as far as it can be, or renamed). A failure before the rename
// leaves path untouched; after it ("directory open", "directory fsync") path holds
// the new data, but not durably: a crash may still bring the old back.
int zeb_file_replace(const char* path, const char* tmp_path, const void* data, size_t len,
                     zeb_io_error* why);
// The temporary file of a replacement that writes its contents in pieces.
struct zeb_out;
// Writes all of len bytes to the temporary file. Returns 0, or -1 after which the
// producer gives up: the replacement then fails at its "write" step.
int zeb_out_write(zeb_out* out, const void* data, size_t len);
// Produces the new contents through zeb_out_write; 0, or -1 when it cannot (the
// replacement then fails at its "write" step after a failed write, else at
// "serialise").
typedef int (*zeb_fill_fn)(void* ctx, zeb_out* out);
// Creates path (mode 0600; an existing file or link there is never touched) with
// data, fsyncs it and its directory. Returns 0, or -1 with why (may be null)
// naming the step: "open" with EEXIST when path exists. A failure after the
// creation removes the file again (but after "directory open" or "directory
// fsync", where the file is whole but not yet durable).
int zeb_file_create(const char* path, const void* data, size_t len, zeb_io_error* why);
// zeb_file_replace with contents produced by fill(ctx, out) once the temporary file
// is open, so that a large file never has to be held whole in memory.
int zeb_file_replace_by(const char* path, const char* tmp_path, zeb_fill_fn fill, void* ctx,
                        zeb_io_error* why);

// Reads a whole regular file of at most max bytes into a new malloc'd buffer with
// at least ZEB_FILE_PAD zero bytes after the data (*out, caller frees), so that a
// parser that reads a few bytes ahead, or works in place, can take it as it is. Never blocks on a FIFO or device.
// Returns 1 when read whole, 0 when the file does not exist (*out null), and -1
// when it exists but could not be read whole: not a regular file, larger than
// max, a read error or no memory (*out null, why filled; may be null).
int zeb_file_load(const char* path, size_t max, char** out, size_t* len, zeb_io_error* why);
#define ZEB_FILE_PAD 8
// The max of zeb_file_load for a file of any size (room left for the padding and
// the growth of the buffer).
#define ZEB_FILE_ANY_SIZE (SIZE_MAX / 2 - ZEB_FILE_PAD)

// zeb_file_load without the detail: the text, or null when the file is missing or
// cannot be read whole; *exists tells whether it existed (may be null).
char* zeb_file_read(const char* path, size_t* len, bool* exists);
// The same for files of at most max bytes: a larger file reads as null (with
// *exists true).
char* zeb_file_read_max(const char* path, size_t max, size_t* len, bool* exists);

// Keeps an extra name for path at keep_path (a hard link, or a durable copy where
// links are not possible). Returns 0 or -1. path itself is not changed.
int zeb_file_keep(const char* path, const char* keep_path);

// Appends one block of bytes to a file (created with mode 0600) with one write.
// Returns 0, or -1 when the file cannot be opened or written.
int zeb_file_append(const char* path, const void* data, size_t len);

// Replaces the contents of a regular file (created with mode 0600) in place, with
// no fsync: for small notes whose loss or a torn copy costs nothing. Returns 0, or
// -1 when the file cannot be opened, written or closed (why, may be null, tells
// the step).
int zeb_file_write(const char* path, const void* data, size_t len, zeb_io_error* why);

// Removes a file; returns 0 or -1.
int zeb_file_remove(const char* path);

// Creates one directory with mode 0700; returns 0, or -1 (errno set; EEXIST when it exists).
int zeb_mkdir(const char* path);

// When the process runs as root and path belongs to another user, switches the
// process to that user and its group (supplementary groups dropped), so that what
// an operator's tool writes under path stays readable by the service that owns it.
// Returns 0 when nothing had to change or the switch was made, -1 (errno set) when
// path cannot be examined or the switch fails.
int zeb_become_owner_of(const char* path);

// Fills buf with len bytes from the kernel's secure random source, looping over
// short reads and EINTR. Returns 0, or -1 when the source fails (nothing weaker
// is ever used instead).
int zeb_random_fill(void* buf, size_t len);

// Seconds since the epoch, through the seam.
int64_t zeb_time_now(void);
// Local broken-down time of t; returns 0 or -1.
int zeb_local_time(int64_t t, struct tm* out);

// ASCII-only case-insensitive comparison (never locale-dependent): <0, 0, >0.
int zeb_ascii_casecmp(const char* a, const char* b);
// The same over a_len and b_len bytes (a NUL is a byte like any other); a text
// that is a prefix of the other sorts first.
int zeb_ascii_casecmp_n(const char* a, size_t a_len, const char* b, size_t b_len);
// The value of an ASCII hexadecimal digit (either case), or -1.
int zeb_hex_digit(unsigned char c);

}  // extern "C"
