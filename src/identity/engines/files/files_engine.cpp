#include "store_engine.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "crypto.h"
#include "platform.h"
#include "zeb_cgi.h"

namespace zeb {
namespace {

constexpr int kRetrySleepMs = 5;

struct StorePaths {
  char path[1024];
  char tmp[1040];
};

void store_paths(const char* name, StorePaths* p) {
  id_get_file_path(name, p->path, sizeof p->path);
  zeb_snprintf(p->tmp, sizeof p->tmp, "%s.tmp", p->path);
}

int save_to(const StorePaths& p, yyjson_mut_doc* doc, zeb_io_error* why) {
  size_t len = 0;
  JsonText text(yyjson_mut_write(doc, YYJSON_WRITE_PRETTY, &len), &std::free);
  if (!text) {
    *why = zeb_io_error{"serialise", ENOMEM, nullptr};
    return -1;
  }
  return zeb_file_replace(p.path, p.tmp, text.get(), len, why);
}

void log_failure(const char* name, const zeb_io_error& why) {
  id_log_line("store %s: %s failed: %s", name, why.step, zeb_io_reason(&why));
}

// True when v nests more containers than room allows (v itself counting as one).
// The walk never goes deeper than room, so hostile nesting costs no stack.
bool too_deep(yyjson_val* v, int room) {
  if (!yyjson_is_ctn(v)) return false;
  if (room == 0) return true;
  yyjson_val* child = nullptr;
  if (yyjson_is_arr(v)) {
    yyjson_arr_iter it = yyjson_arr_iter_with(v);
    while ((child = yyjson_arr_iter_next(&it)))
      if (too_deep(child, room - 1)) return true;
  } else {
    yyjson_obj_iter it = yyjson_obj_iter_with(v);
    while (yyjson_val* key = yyjson_obj_iter_next(&it))
      if (too_deep(yyjson_obj_iter_get_val(key), room - 1)) return true;
  }
  return false;
}

// Why a document read whole cannot serve as the store; null when it can.
const char* unusable(yyjson_doc* doc, const yyjson_read_err& err, const StoreSpec& spec) {
  yyjson_val* root = doc ? yyjson_doc_get_root(doc) : nullptr;
  if (!root) return err.msg ? err.msg : "not JSON";
  if (yyjson_get_type(root) != spec.root_type) return "a top level of the wrong type";
  if (too_deep(root, kStoreMaxDepth)) return "nested too deeply";
  return nullptr;
}

// A store's text and its parsed document. Parsed in place, the document's texts
// live in the store's text, which must then outlive it.
struct Parsed {
  JsonText text{nullptr, &std::free};
  DocPtr doc;
  const char* unusable = nullptr;  // why the document cannot serve as the store
};

// Reads and parses a store (flags: yyjson's, YYJSON_READ_INSITU or 0). Returns what
// zeb_file_load returns, 1 read whole, 0 absent, -1 with why filled when it could
// not be read whole or parsed for lack of memory: only a file read whole that does
// not parse counts as unreadable, as a read error or a lack of memory says nothing
// about the store and must not replace it.
int parse_store(const StoreSpec& spec, const char* path, yyjson_read_flag flags, Parsed* out, zeb_io_error* why,
                size_t max = ZEB_FILE_ANY_SIZE) {
  char* text = nullptr;
  size_t len = 0;
  int loaded = zeb_file_load(path, max, &text, &len, why);
  if (loaded < 0) return -1;
  out->text.reset(text);
  yyjson_read_err err{};
  // zeb_file_load pads the text, as yyjson's reading in place needs.
  static_assert(ZEB_FILE_PAD >= YYJSON_PADDING_SIZE);
  out->doc.reset(text ? yyjson_read_opts(text, len, flags, nullptr, &err) : nullptr);
  if (!(flags & YYJSON_READ_INSITU)) out->text.reset();
  if (text && !out->doc && err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) {
    *why = zeb_io_error{"parse", ENOMEM, nullptr};
    return -1;
  }
  out->unusable = unusable(out->doc.get(), err, spec);
  return loaded;
}

// Writes text through a zeb_out in pieces of a mebibyte.
class PieceWriter {
 public:
  explicit PieceWriter(zeb_out* out) : out_(out) { buf_.reserve(kPiece); }
  bool put(const char* p, size_t n) {
    if (buf_.size() + n > kPiece && !flush()) return false;
    if (n >= kPiece) return zeb_out_write(out_, p, n) == 0;
    buf_.insert(buf_.end(), p, p + n);
    return true;
  }
  bool put(std::string_view s) { return put(s.data(), s.size()); }
  bool indent(int depth) {
    static constexpr char kSpaces[] = "                                ";
    for (size_t n = static_cast<size_t>(depth) * 4; n > 0;) {
      size_t k = n < sizeof kSpaces - 1 ? n : sizeof kSpaces - 1;
      if (!put(kSpaces, k)) return false;
      n -= k;
    }
    return true;
  }
  bool flush() {
    bool ok = buf_.empty() || zeb_out_write(out_, buf_.data(), buf_.size()) == 0;
    buf_.clear();
    return ok;
  }

 private:
  static constexpr size_t kPiece = size_t{1} << 20;
  zeb_out* out_;
  std::vector<char> buf_;
};

// Writes a parsed document as yyjson's pretty writer writes the same document
// (four spaces a level, members as "name": value, separated by ",\n", an empty
// container as {} or []), leaving out the dropped values. The two levels where
// values may be dropped are written here; each value below them is written whole
// by yyjson and indented to its place, which makes the bytes yyjson's own.
class PrunedWriter {
 public:
  PrunedWriter(zeb_out* out, const Drops& drop) : w_(out), drop_(drop), pool_(kPoolSize) {
    yyjson_alc_pool_init(&alc_, pool_.data(), pool_.size());
  }

  bool value(yyjson_val* v, int depth) {
    if (depth >= kWholeDepth || !yyjson_is_ctn(v)) return whole(v, depth);
    bool obj = yyjson_is_obj(v);
    bool first = true;
    // The members of an object are a name and a value in a row; an array's, values.
    size_t n = yyjson_get_len(v) * (obj ? 2 : 1);
    yyjson_val* child = unsafe_yyjson_get_first(v);
    for (size_t i = 0; i < n; i += obj ? 2 : 1) {
      yyjson_val* key = obj ? child : nullptr;
      yyjson_val* val = obj ? child + 1 : child;
      child = unsafe_yyjson_get_next(val);
      if (std::binary_search(drop_.begin(), drop_.end(), val)) continue;
      if (!w_.put(first ? (obj ? "{\n" : "[\n") : ",\n") || !w_.indent(depth + 1)) return false;
      first = false;
      if (key && (!whole(key, 0) || !w_.put(": "))) return false;
      if (!value(val, depth + 1)) return false;
    }
    if (first) return w_.put(obj ? "{}" : "[]");
    return w_.put("\n") && w_.indent(depth) && w_.put(obj ? "}" : "]");
  }

  bool flush() { return w_.flush(); }

 private:
  static constexpr int kWholeDepth = 2;
  static constexpr size_t kPoolSize = 64 * 1024;

  // v's pretty text, each line after the first indented by depth levels: its
  // lines break only between tokens, since yyjson writes no raw line break inside
  // a string.
  bool whole(yyjson_val* v, int depth) {
    size_t len = 0;
    yyjson_alc* alc = &alc_;
    char* text = yyjson_val_write_opts(v, YYJSON_WRITE_PRETTY, alc, &len, nullptr);
    if (!text) {  // larger than the pool
      alc = nullptr;
      text = yyjson_val_write_opts(v, YYJSON_WRITE_PRETTY, nullptr, &len, nullptr);
      if (!text) return false;
    }
    bool ok = true;
    std::string_view rest(text, len);
    for (size_t nl; ok && (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1))
      ok = w_.put(rest.substr(0, nl + 1)) && w_.indent(depth);
    ok = ok && w_.put(rest);
    if (alc) alc->free(alc->ctx, text);
    else std::free(text);
    return ok;
  }

  PieceWriter w_;
  const Drops& drop_;
  std::vector<char> pool_;
  yyjson_alc alc_{};
};

}  // namespace

int lock_acquire(id_lock* lock, const char* name, int retries, zeb_io_error* why) {
  std::memset(lock, 0, sizeof *lock);
  lock->lock_handle = -1;
  char path[1024];
  id_get_file_path(name, path, sizeof path);
  zeb_snprintf(lock->lock_path, sizeof lock->lock_path, "%s.lock", path);
  int fd = zeb_lock_open(lock->lock_path, why);
  if (fd < 0) return -1;
  for (int tries = 0;; ++tries) {
    int r = zeb_lock_try(fd);
    if (r == 0) break;
    if (r != 1 || tries >= retries) {
      *why = r != 1 ? zeb_io_error{"lock", errno, nullptr}
                    : zeb_io_error{"lock", 0, "timed out: another process holds it"};
      zeb_lock_close(fd);
      return -1;
    }
    zeb_sleep_ms(kRetrySleepMs);
  }
  lock->lock_handle = fd;
  lock->lock_held = 1;
  return 0;
}

// Keeps an unreadable store under a name of its own before it is replaced, so that
// a damaged file can still be looked at (and mended by hand) afterwards.
int keep_corrupt(const char* name, const char* path) {
  char keep[1100];
  int64_t now = zeb_time_now();
  zeb_snprintf(keep, sizeof keep, "%s.corrupt-%lld", path, static_cast<long long>(now));
  // A second damaged file within the same second gets a counter behind the time.
  for (int i = 1; zeb_file_keep(path, keep) != 0; ++i) {
    if (i > 20) {
      id_log_line("store %s is unreadable and could not be kept; it is left as it is", name);
      return -1;
    }
    zeb_snprintf(keep, sizeof keep, "%s.corrupt-%lld-%d", path, static_cast<long long>(now), i);
  }
  id_log_line("store %s was unreadable; kept as %s and replaced", name, keep);
  return 0;
}

// The start of every update cycle: takes the store's lock, then reads and parses
// the store. The failure, logged, or nothing.
std::optional<StoreResult> begin_cycle(const StoreSpec& spec, yyjson_read_flag flags, StoreLock* lock,
                                       StorePaths* p, Parsed* s, int* loaded) {
  zeb_io_error why{};
  if (lock->acquire(spec.name, spec.retries, &why) != 0) {
    log_failure(spec.name, why);
    return StoreResult::LockFailed;
  }
  store_paths(spec.name, p);
  *loaded = parse_store(spec, p->path, flags, s, &why);
  if (*loaded < 0) {
    log_failure(spec.name, why);
    return StoreResult::ReadFailed;
  }
  return std::nullopt;
}

StoreResult files_update(const StoreSpec& spec, Missing missing, const Mutate& mutate) {
  StoreLock lock;
  StorePaths p;
  Parsed s;
  int loaded = 0;
  if (auto failed = begin_cycle(spec, 0, &lock, &p, &s, &loaded)) return *failed;
  zeb_io_error why{};
  DocPtr doc = std::move(s.doc);
  const char* why_unusable = s.unusable;
  bool usable = !why_unusable;
  if (!usable && missing == Missing::Fail) return StoreResult::Missing;
  if (!usable && loaded == 1 && missing == Missing::EmptyIfAbsent) {
    id_log_line("store %s is unreadable (%s); left as it is and the change refused", spec.name,
                why_unusable);
    return StoreResult::ReadFailed;
  }

  MutDocPtr mdoc(usable ? yyjson_doc_mut_copy(doc.get(), nullptr) : yyjson_mut_doc_new(nullptr));
  yyjson_mut_val* fresh = nullptr;
  if (mdoc && !usable) {
    fresh = spec.root_type == YYJSON_TYPE_ARR ? yyjson_mut_arr(mdoc.get()) : yyjson_mut_obj(mdoc.get());
    if (fresh) yyjson_mut_doc_set_root(mdoc.get(), fresh);
  }
  if (!mdoc || (!usable && !fresh)) {
    log_failure(spec.name, zeb_io_error{"copy", ENOMEM, nullptr});
    return StoreResult::ReadFailed;
  }
  doc.reset();
  if (mutate(mdoc.get(), yyjson_mut_doc_get_root(mdoc.get())) == Change::Discard)
    return StoreResult::Unchanged;
  if (loaded == 1 && !usable && keep_corrupt(spec.name, p.path) != 0) return StoreResult::SaveFailed;
  if (save_to(p, mdoc.get(), &why) != 0) {
    log_failure(spec.name, why);
    return StoreResult::SaveFailed;
  }
  return StoreResult::Saved;
}

DocPtr files_read(const StoreSpec& spec, ReadState* state) {
  StorePaths p;
  store_paths(spec.name, &p);
  Parsed s;
  zeb_io_error why{};
  int loaded = parse_store(spec, p.path, 0, &s, &why, spec.max_bytes ? spec.max_bytes : ZEB_FILE_ANY_SIZE);
  bool usable = loaded == 1 && !s.unusable;
  if (state)
    *state = loaded == 0 ? ReadState::Absent
             : loaded < 0 ? ReadState::Unread
             : usable     ? ReadState::Usable
                          : ReadState::Unusable;
  if (!usable) s.doc.reset();
  return std::move(s.doc);
}

StoreResult files_prune(const StoreSpec& spec, const Prune& prune) {
  StoreLock lock;
  StorePaths p;
  Parsed s;
  int loaded = 0;
  if (auto failed = begin_cycle(spec, YYJSON_READ_INSITU, &lock, &p, &s, &loaded)) return *failed;
  if (loaded == 0 || s.unusable) return StoreResult::Missing;
  struct Fill {
    yyjson_val* root;
    Drops drop;
  } fill{yyjson_doc_get_root(s.doc.get()), {}};
  if (prune(fill.root, &fill.drop) == Change::Discard) return StoreResult::Unchanged;
  std::sort(fill.drop.begin(), fill.drop.end());
  auto write = [](void* ctx, zeb_out* out) {
    auto* f = static_cast<Fill*>(ctx);
    return store_write_pruned(f->root, f->drop, out);
  };
  zeb_io_error why{};
  if (zeb_file_replace_by(p.path, p.tmp, write, &fill, &why) != 0) {
    log_failure(spec.name, why);
    return StoreResult::SaveFailed;
  }
  return StoreResult::Saved;
}

int store_write_pruned(yyjson_val* root, const Drops& drop, zeb_out* out) {
  PrunedWriter w(out, drop);
  return w.value(root, 0) && w.flush() ? 0 : -1;
}
namespace {

constexpr size_t kSecretLen = 32;

// True when the file holds at least 32 bytes; they are copied to out. A shorter
// file counts as absent.
bool read_secret(const char* path, unsigned char* out) {
  size_t len = 0;
  char* data = zeb_file_read(path, &len, nullptr);
  if (!data) return false;
  bool ok = len >= kSecretLen;
  if (ok) std::memcpy(out, data, kSecretLen);
  zeb_wipe(data, len);
  std::free(data);
  return ok;
}

class FilesEngine final : public StoreEngine {
 public:
  const char* name() const override { return "files"; }
  StoreResult update(const StoreSpec& spec, Missing missing, const Scope&, const Mutate& mutate) override {
    return files_update(spec, missing, mutate);
  }
  StoreResult prune(const StoreSpec& spec, const Scope&, const Prune& prune) override {
    return files_prune(spec, prune);
  }
  // Without a state to report, the read is the plain one of id_load_json_file,
  // which leaves the checks of the document to the caller.
  DocPtr read(const StoreSpec& spec, const Scope&, ReadState* state) override {
    if (!state) return DocPtr(id_load_json_file(spec.name));
    return files_read(spec, state);
  }
  // Two processes that find no secret at once must not each make their own: the
  // first creates it under the lock, the other reads it once the lock is free.
  int secret(const char* file, unsigned char out[32]) override {
    char path[1024];
    id_get_file_path(file, path, sizeof path);
    if (read_secret(path, out)) return 0;
    unsigned char fresh[kSecretLen];
    if (zeb_random_bytes(fresh, kSecretLen) != 0) {
      id_log_line("store %s: random failed: the random source failed", file);
      zeb_wipe(out, kSecretLen);
      return -1;
    }
    int rc = put(file, fresh, false, out);
    zeb_wipe(fresh, kSecretLen);
    return rc;
  }
  int purge_lapsed(int64_t, int*) override { return 0; }
  int secret_get(const char* file, unsigned char out[32]) override {
    char path[1024];
    id_get_file_path(file, path, sizeof path);
    return read_secret(path, out) ? 1 : 0;
  }
  int secret_put(const char* file, const unsigned char in[32], bool replace) override {
    unsigned char kept[kSecretLen];
    int rc = put(file, in, replace, kept);
    zeb_wipe(kept, kSecretLen);
    return rc;
  }

 private:
  // Writes in as the secret of file under its lock unless (replace false) one is
  // there already; out receives the secret that stands afterwards.
  static int put(const char* file, const unsigned char in[32], bool replace, unsigned char out[32]) {
    char path[1024];
    id_get_file_path(file, path, sizeof path);
    StoreLock lock;
    zeb_io_error why{};
    if (lock.acquire(file, kStoreRetries, &why) == 0) {
      if (!replace && read_secret(path, out)) return 0;
      char tmp[1040];
      zeb_snprintf(tmp, sizeof tmp, "%s.tmp", path);
      if (zeb_file_replace(path, tmp, in, kSecretLen, &why) == 0) {
        std::memcpy(out, in, kSecretLen);
        return 0;
      }
    }
    id_log_line("store %s: %s failed: %s", file, why.step, zeb_io_reason(&why));
    zeb_wipe(out, kSecretLen);
    return -1;
  }
};

}  // namespace

StoreEngine& files_engine() {
  static FilesEngine engine;
  return engine;
}

}  // namespace zeb

extern "C" {

void id_get_file_path(const char* name, char* out, size_t cap) {
  id_config cfg;
  id_get_config(&cfg);
  zeb_path_join(out, cap, cfg.data_dir, name);
}

yyjson_doc* id_load_json_file(const char* name) {
  char path[1024];
  id_get_file_path(name, path, sizeof path);
  size_t len = 0;
  char* text = zeb_file_read(path, &len, nullptr);
  if (!text) return nullptr;
  yyjson_doc* doc = yyjson_read(text, len, 0);
  std::free(text);
  return doc;
}

int id_save_json_file(const char* name, yyjson_mut_doc* doc) {
  if (!doc) return -1;
  zeb::StorePaths p;
  zeb::store_paths(name, &p);
  zeb_io_error why{};
  if (zeb::save_to(p, doc, &why) == 0) return 0;
  zeb::log_failure(name, why);
  return -1;
}

int id_lock_acquire_wait(id_lock* lock, const char* name, int retries) {
  zeb_io_error why{};
  return zeb::lock_acquire(lock, name, retries, &why);
}

int id_lock_acquire(id_lock* lock, const char* name) {
  return id_lock_acquire_wait(lock, name, zeb::kStoreRetries);
}

int id_lock_release(id_lock* lock) {
  if (!lock->lock_held) return 0;
  int rc = zeb_lock_close(lock->lock_handle);
  lock->lock_handle = -1;
  lock->lock_held = 0;
  return rc == 0 ? 1 : 0;
}

}  // extern "C"
