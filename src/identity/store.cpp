#include "store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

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

// yyjson's lookups walk the members in order and return the first of a name, in
// mutable documents as in parsed ones, and answer null for anything but an object
// (store_test's JsonRules.YyjsonLookupsReturnTheFirstOfDuplicateNames holds them
// to it).
yyjson_mut_val* mut_get(yyjson_mut_val* obj, const char* key) {
  return yyjson_mut_obj_getn(obj, key, std::strlen(key));
}

yyjson_val* imm_get(yyjson_val* obj, const char* key) {
  return yyjson_obj_getn(obj, key, std::strlen(key));
}

StoreResult store_update(const StoreSpec& spec, Missing missing, const Mutate& mutate) {
  zeb_io_error why{};
  StoreLock lock;
  if (lock.acquire(spec.name, spec.retries, &why) != 0) {
    log_failure(spec.name, why);
    return StoreResult::LockFailed;
  }
  StorePaths p;
  store_paths(spec.name, &p);

  // Only a file read whole that does not parse counts as unreadable: a read error
  // or a lack of memory says nothing about the store and must not replace it.
  char* text = nullptr;
  size_t len = 0;
  int loaded = zeb_file_load(p.path, ZEB_FILE_ANY_SIZE, &text, &len, &why);
  if (loaded < 0) {
    log_failure(spec.name, why);
    return StoreResult::ReadFailed;
  }
  yyjson_read_err err{};
  DocPtr doc(text ? yyjson_read_opts(text, len, 0, nullptr, &err) : nullptr);
  std::free(text);
  if (text && !doc && err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) {
    log_failure(spec.name, zeb_io_error{"parse", ENOMEM, nullptr});
    return StoreResult::ReadFailed;
  }
  const char* why_unusable = unusable(doc.get(), err, spec);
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

DocPtr store_read(const char* name) { return DocPtr(id_load_json_file(name)); }

DocPtr store_read(const StoreSpec& spec, ReadState* state) {
  StorePaths p;
  store_paths(spec.name, &p);
  char* text = nullptr;
  size_t len = 0;
  int loaded = zeb_file_load(p.path, ZEB_FILE_ANY_SIZE, &text, &len, nullptr);
  yyjson_read_err err{};
  DocPtr doc(text ? yyjson_read_opts(text, len, 0, nullptr, &err) : nullptr);
  std::free(text);
  bool usable = loaded == 1 && !unusable(doc.get(), err, spec);
  if (state) *state = loaded == 0 ? ReadState::Absent : usable ? ReadState::Usable : ReadState::Unusable;
  if (!usable) doc.reset();
  return doc;
}

const char* json_as_str(yyjson_val* v) { return yyjson_is_str(v) ? yyjson_get_str(v) : ""; }
int64_t json_as_int(yyjson_val* v) { return yyjson_is_int(v) ? yyjson_get_sint(v) : 0; }
const char* json_as_str(yyjson_mut_val* v) { return yyjson_mut_is_str(v) ? yyjson_mut_get_str(v) : ""; }
int64_t json_as_int(yyjson_mut_val* v) { return yyjson_mut_is_int(v) ? yyjson_mut_get_sint(v) : 0; }

yyjson_val* json_member(yyjson_val* obj, const char* key) { return imm_get(obj, key); }
yyjson_mut_val* json_member(yyjson_mut_val* obj, const char* key) { return mut_get(obj, key); }
const char* json_str(yyjson_val* obj, const char* key) { return json_as_str(imm_get(obj, key)); }
int64_t json_int(yyjson_val* obj, const char* key) { return json_as_int(imm_get(obj, key)); }
yyjson_val* json_obj(yyjson_val* obj, const char* key) {
  yyjson_val* v = imm_get(obj, key);
  return yyjson_is_obj(v) ? v : nullptr;
}
yyjson_val* json_arr(yyjson_val* obj, const char* key) {
  yyjson_val* v = imm_get(obj, key);
  return yyjson_is_arr(v) ? v : nullptr;
}
const char* json_str(yyjson_mut_val* obj, const char* key) { return json_as_str(mut_get(obj, key)); }
int64_t json_int(yyjson_mut_val* obj, const char* key) { return json_as_int(mut_get(obj, key)); }
yyjson_mut_val* json_obj(yyjson_mut_val* obj, const char* key) {
  yyjson_mut_val* v = mut_get(obj, key);
  return yyjson_mut_is_obj(v) ? v : nullptr;
}
yyjson_mut_val* json_arr(yyjson_mut_val* obj, const char* key) {
  yyjson_mut_val* v = mut_get(obj, key);
  return yyjson_mut_is_arr(v) ? v : nullptr;
}

RecordBuilder::RecordBuilder(yyjson_mut_doc* doc)
    : doc_(doc), obj_(doc ? yyjson_mut_obj(doc) : nullptr) {}

RecordBuilder& RecordBuilder::add(const char* key, yyjson_mut_val* value) {
  if (obj_ && !yyjson_mut_obj_add_val(doc_, obj_, key, value)) obj_ = nullptr;
  return *this;
}

RecordBuilder& RecordBuilder::str(const char* key, const char* text) {
  return obj_ ? add(key, yyjson_mut_strcpy(doc_, text)) : *this;
}
RecordBuilder& RecordBuilder::strn(const char* key, const char* text, size_t len) {
  return obj_ ? add(key, yyjson_mut_strncpy(doc_, text, len)) : *this;
}
RecordBuilder& RecordBuilder::str_given(const char* key, const char* text) {
  return text ? str(key, text) : *this;
}
RecordBuilder& RecordBuilder::str_nonempty(const char* key, const char* text) {
  return text && *text ? str(key, text) : *this;
}
RecordBuilder& RecordBuilder::str_of(const char* key, yyjson_val* v) {
  return yyjson_is_str(v) ? strn(key, yyjson_get_str(v), yyjson_get_len(v)) : *this;
}
RecordBuilder& RecordBuilder::sint(const char* key, int64_t value) {
  return obj_ ? add(key, yyjson_mut_sint(doc_, value)) : *this;
}
RecordBuilder& RecordBuilder::boolean(const char* key, bool value) {
  return obj_ ? add(key, yyjson_mut_bool(doc_, value)) : *this;
}
RecordBuilder& RecordBuilder::val(const char* key, yyjson_mut_val* value) { return add(key, value); }
RecordBuilder& RecordBuilder::fail() {
  obj_ = nullptr;
  return *this;
}

bool json_obj_put(yyjson_mut_doc* doc, yyjson_mut_val* obj, std::string_view name,
                  yyjson_mut_val* value) {
  if (!value || !yyjson_mut_is_obj(obj)) return false;
  return yyjson_mut_obj_add(obj, yyjson_mut_strncpy(doc, name.data(), name.size()), value);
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
