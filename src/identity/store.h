// Private to the identity core: the storage interface every stored thing goes
// through (the update cycle, the pruning cycle, the lock-free read), the JSON
// reading rules every store shares, and the server log. Which engine serves the
// interface (the JSON files of the data directory, or a PostgreSQL database) is a
// setting; see store_engine.h.
#pragma once
#include <yyjson.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "identity_common.h"
#include "platform.h"

namespace zeb {

struct DocFree {
  void operator()(yyjson_doc* d) const { yyjson_doc_free(d); }
};
struct MutDocFree {
  void operator()(yyjson_mut_doc* d) const { yyjson_mut_doc_free(d); }
};
using DocPtr = std::unique_ptr<yyjson_doc, DocFree>;
using MutDocPtr = std::unique_ptr<yyjson_mut_doc, MutDocFree>;
using JsonText = std::unique_ptr<char, decltype(&std::free)>;

// Lock retries of every store but keys.json, and of keys.json.
constexpr int kStoreRetries = 2000;
constexpr int kKeysRetries = 12000;

// Takes the lock of store name, waiting up to retries times; 0, or -1 with why.
int lock_acquire(id_lock* lock, const char* name, int retries, zeb_io_error* why);

// Holds one store's lock for its lifetime.
class StoreLock {
 public:
  StoreLock() = default;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock() { id_lock_release(&lock_); }
  // 0, or -1 with why filled (a time-out or a lock file that cannot be used).
  int acquire(const char* name, int retries, zeb_io_error* why) {
    return lock_acquire(&lock_, name, retries, why);
  }

 private:
  id_lock lock_{};
};

// What an update does when the store is missing or unreadable.
enum class Missing {
  Empty,  // start from an empty root of the expected type (an unreadable file is
          // kept beside the store first)
  Fail,   // end the update without writing (StoreResult::Missing)
  // Start from an empty root only when the file does not exist. A file that exists
  // but is unusable (does not parse, a top level of the wrong type, nested too
  // deeply) ends the update without writing (StoreResult::ReadFailed, logged): for
  // the stores whose loss cannot be made good by starting afresh.
  EmptyIfAbsent,
};

// What the mutate step asks for.
enum class Change { Save, Discard };

// One store: its file name, lock retries and top-level type.
struct StoreSpec {
  const char* name;
  int retries;
  yyjson_type root_type;  // YYJSON_TYPE_OBJ or YYJSON_TYPE_ARR
  // The largest file a lock-free read takes (0: any size); a larger one reads as
  // ReadState::Unusable, unparsed. For the stores that must stay readable by a
  // reader of bounded cost.
  size_t max_bytes = 0;
};

using Mutate = std::function<Change(yyjson_mut_doc* doc, yyjson_mut_val* root)>;

// The records of a store that one operation reads or changes. Every store is a
// document (the text of its file), and its records sit in collections (see
// store_engine.h): the files engine always hands an operation the whole document;
// a database engine hands it a document of the same shape holding only the records
// the scope names, and writes back only what the operation changed. An operation
// must therefore name every record whose presence or absence it decides on. An
// empty scope is the whole store (correct everywhere, but it costs the size of the
// store on a database).
struct Want {
  // The root member holding the records ("sessions", "refresh"); "" for a store
  // whose records are the root's own members or elements.
  const char* collection;
  // kByKey: the record named value; kAll: every record of the collection; else
  // the name of an indexed member (see store_engine.h): every record whose member
  // of that name is the text value.
  const char* field;
  std::string value;
  // With an indexed member: the text compared ignoring ASCII case ("Alice" finds
  // "alice"). An engine may hand over more records than a scope names (the
  // operation looks at what it is given); never fewer.
  bool ignore_case = false;
  // With an indexed member: all but the newest skip_newest of those records (an
  // engine that hands over whole documents hands over all of them).
  size_t skip_newest = 0;
};
inline constexpr const char* kByKey = "";
inline constexpr const char* kAll = "*";
class Learning;
struct Scope {
  std::vector<Want> wants;
  // Set by Learning::scope: the operation that learns what else it decides on
  // while it runs, and how its scope is built again once it has learned it.
  Learning* learning = nullptr;
  std::function<Scope()> rebuild;
  bool whole() const { return wants.empty(); }
  Scope& key(const char* collection, std::string_view value) {
    wants.push_back({collection, kByKey, std::string(value), false});
    return *this;
  }
  Scope& by(const char* collection, const char* field, std::string_view value) {
    wants.push_back({collection, field, std::string(value), false});
    return *this;
  }
  Scope& by_ignoring_case(const char* collection, const char* field, std::string_view value) {
    wants.push_back({collection, field, std::string(value), true});
    return *this;
  }
  Scope& by_except_newest(const char* collection, const char* field, std::string_view value, size_t n) {
    wants.push_back({collection, field, std::string(value), false, n});
    return *this;
  }
  Scope& all(const char* collection) {
    wants.push_back({collection, kAll, {}, false});
    return *this;
  }
};

// How an update cycle ended. Every failure has written one server-log line naming
// the store, the step and the reason ("store tokens.json: fsync failed: ...").
enum class StoreResult {
  Saved,       // mutate asked to save and the new version is durable
  Unchanged,   // mutate discarded its change: nothing written
  Missing,     // Missing::Fail and no usable store: nothing read, nothing written
  LockFailed,  // the lock was not obtained: nothing read
  ReadFailed,  // the store exists but could not be read whole (an I/O error, not a
               // regular file, no memory), or it is unusable under
               // Missing::EmptyIfAbsent: nothing written
  SaveFailed,  // the new version could not be made durable; the old file stands
};
inline bool store_ok(StoreResult r) { return r == StoreResult::Saved || r == StoreResult::Unchanged; }

// The update cycle: lock, read whole, mutable copy, mutate, save durably, release.
// A root of the wrong type is replaced by an empty one. A file that was read whole
// but does not parse, has the wrong root type or nests deeper than any store of
// this system is kept beside the store (name.corrupt-<time>) with a server-log
// line before it is replaced (SaveFailed when it cannot be kept).
//
// An engine may run mutate more than once for one update (a database retries a
// transaction that lost a race with another), each time on a fresh document:
// mutate must set its results afresh on every run rather than add to them.
StoreResult store_update(const StoreSpec& spec, Missing missing, const Mutate& mutate);
StoreResult store_update(const StoreSpec& spec, Missing missing, const Scope& scope,
                         const Mutate& mutate);
// The same, as 0 for Saved or Unchanged and -1 for everything else.
inline int store_update_rc(const StoreSpec& spec, Missing missing, const Mutate& mutate) {
  return store_ok(store_update(spec, missing, mutate)) ? 0 : -1;
}

// Whether the configured engine hands every operation the whole store whatever
// its scope, as the files engine does.
bool store_whole_documents();

// The scope of an operation whose records depend on what it finds: a session
// names its user, a token its family. The operation runs in passes, each one cycle
// whose scope it builds from learned() ("" at first), through scope(). Before its
// mutate (or prune) relies on the records of a value, it asks holds(value): true
// when the scope of this run named them (always, where whole stores are handed
// over); else the value is noted and the run must discard. An engine that can
// widens the scope inside the same transaction (adopt(), then the scope's
// rebuild) and runs mutate again; else the next pass is built for the value. The
// mutate is wrapped by each_run, as an engine may run it more than once.
class Learning {
 public:
  Learning() : Learning(store_whole_documents()) {}
  // whole: every run is handed the whole store.
  explicit Learning(bool whole) : whole_(whole) {}
  // How many values an operation may learn before it gives up.
  static constexpr int kMaxPasses = 4;
  const std::string& learned() const { return learned_; }
  bool known() const { return known_; }
  bool holds(std::string_view value) {
    if (whole_ || (known_ && value == learned_)) return true;
    asked_ = true;
    asked_for_ = value;
    return false;
  }
  // The scope build() makes from what is learned so far, which an engine may
  // make again after adopt().
  template <typename Build>
  Scope scope(Build build) {
    Scope s = build();
    s.learning = this;
    s.rebuild = [this, build] { return scope(build); };
    return s;
  }
  // After a run that asked for a value its scope did not hold: takes that value
  // as learned (the run's next scope names its records). False when the run
  // asked for nothing.
  bool adopt() {
    if (!asked_) return false;
    learned_ = asked_for_;
    known_ = true;
    return true;
  }
  template <typename F>
  auto each_run(F f) {
    return [this, f](auto... args) {
      asked_ = false;
      return f(args...);
    };
  }
  // Runs pass(*this) (one cycle, its result) until a pass asks for nothing. A value
  // that can change between passes changes only a bounded number of times (a
  // token, once gone, stays gone); past that the operation fails, logged as what.
  template <typename Pass>
  StoreResult run(const char* what, Pass pass);

 private:
  bool whole_;
  bool known_ = false;
  bool asked_ = false;
  std::string learned_, asked_for_;
};

// The records that a pruning cycle leaves out of the store: members of the root, or
// members or elements of a container directly in the root, of the document that
// the cycle parsed.
using Drops = std::vector<yyjson_val*>;
using Prune = std::function<Change(yyjson_val* root, Drops* drop)>;

// The update cycle of a change that only removes records: lock, read whole, parse,
// let prune choose what to drop, save durably without it, release. The saved text is
// the one store_update would save after removing the same records from its copy,
// byte for byte; but the document is parsed in place, no mutable copy is made and
// the text is written in pieces, so that a store costs about its own size and
// the size of its parsed values in memory, not three or four times that. prune
// may also Discard. A store that is absent or unusable (by the rules of
// store_update) has nothing to remove: prune is not called and the result is
// Missing, with nothing written.
StoreResult store_prune(const StoreSpec& spec, const Prune& prune);
StoreResult store_prune(const StoreSpec& spec, const Scope& scope, const Prune& prune);

// Writes the document of root in the text of store_update's saves, leaving out
// the values in drop (sorted; see Drops), through out. 0, or -1 when a write failed
// or memory ran out.
int store_write_pruned(yyjson_val* root, const Drops& drop, zeb_out* out);

// Deepest nesting of any store this system writes, with room to spare: a root
// holding collections of records that hold lists. Deeper text was not written here.
constexpr int kStoreMaxDepth = 8;

// Reads a store without a lock; null when missing or invalid.
DocPtr store_read(const char* name);
DocPtr store_read(const char* name, const Scope& scope);

// What a lock-free read of a store found.
enum class ReadState {
  Absent,    // no file
  Usable,    // read whole and usable by the rules of store_update
  Unusable,  // read whole, but not usable (does not parse, a top level of the
             // wrong type, nested too deeply)
  Unread,    // exists, but could not be read whole: an I/O error, not a regular
             // file, larger than max_bytes; an engine that cannot reach
             // its store says this too
};
inline bool read_usable_or_absent(ReadState s) { return s == ReadState::Usable || s == ReadState::Absent; }
// Reads a store without a lock by the rules of store_update (its top-level type,
// its depth); the document only when Usable. *state (may be null) tells which.
DocPtr store_read(const StoreSpec& spec, ReadState* state);
DocPtr store_read(const StoreSpec& spec, const Scope& scope, ReadState* state);

// JSON reading rules shared by all stores: the first member of a name counts; a
// missing or non-string text reads as ""; a missing or non-integer number reads as
// 0 (signed 64-bit); a container of the wrong type reads as null.
const char* json_str(yyjson_val* obj, const char* key);
int64_t json_int(yyjson_val* obj, const char* key);
yyjson_val* json_obj(yyjson_val* obj, const char* key);
yyjson_val* json_arr(yyjson_val* obj, const char* key);
const char* json_str(yyjson_mut_val* obj, const char* key);
int64_t json_int(yyjson_mut_val* obj, const char* key);
yyjson_mut_val* json_obj(yyjson_mut_val* obj, const char* key);
yyjson_mut_val* json_arr(yyjson_mut_val* obj, const char* key);
// The first member named key, of whatever type; null when obj is not an object or
// has no such member (for callers that must tell a missing member from a wrong type).
yyjson_val* json_member(yyjson_val* obj, const char* key);
yyjson_mut_val* json_member(yyjson_mut_val* obj, const char* key);
// Value as text / integer by the same rules (for array elements and members).
const char* json_as_str(yyjson_val* v);
int64_t json_as_int(yyjson_val* v);
const char* json_as_str(yyjson_mut_val* v);
int64_t json_as_int(yyjson_mut_val* v);

// Removes every member of obj for which drop(key, value) holds, or every element
// of arr for which drop(element) holds (obj not an object, arr not an array:
// nothing); they return how many went. To remove the members of one name, use
// yyjson_mut_obj_remove_keyn, which removes every member of that name.
template <typename Pred>
size_t json_obj_remove_if(yyjson_mut_val* obj, Pred drop) {
  size_t removed = 0;
  yyjson_mut_obj_iter it = yyjson_mut_obj_iter_with(obj);
  while (yyjson_mut_val* key = yyjson_mut_obj_iter_next(&it)) {
    if (!drop(key, yyjson_mut_obj_iter_get_val(key))) continue;
    yyjson_mut_obj_iter_remove(&it);
    ++removed;
  }
  return removed;
}
template <typename Pred>
size_t json_arr_remove_if(yyjson_mut_val* arr, Pred drop) {
  size_t removed = 0;
  yyjson_mut_arr_iter it = yyjson_mut_arr_iter_with(arr);
  while (yyjson_mut_val* e = yyjson_mut_arr_iter_next(&it)) {
    if (!drop(e)) continue;
    yyjson_mut_arr_iter_remove(&it);
    ++removed;
  }
  return removed;
}
// Removes the first element of arr for which match(element) holds and returns it
// (it stays valid in the document), or null.
template <typename Pred>
yyjson_mut_val* json_arr_take_first(yyjson_mut_val* arr, Pred match) {
  yyjson_mut_val* taken = nullptr;
  json_arr_remove_if(arr, [&](yyjson_mut_val* e) {
    if (taken || !match(e)) return false;
    taken = e;
    return true;
  });
  return taken;
}

// Builds one object member by member, in call order, every text copied; member
// names are kept as given (pass literals). The first member that cannot be added
// (out of memory, a null document, text or value) spoils the record: done() then
// returns null, so that the caller discards its change rather than save a partial
// record. The record belongs to the document.
class RecordBuilder {
 public:
  explicit RecordBuilder(yyjson_mut_doc* doc);
  RecordBuilder& str(const char* key, const char* text);
  RecordBuilder& strn(const char* key, const char* text, size_t len);
  // The member is left out when text is null (str_given), or null or empty
  // (str_nonempty).
  RecordBuilder& str_given(const char* key, const char* text);
  RecordBuilder& str_nonempty(const char* key, const char* text);
  // The whole text of v (embedded NULs included) when v is a string; else the
  // member is left out.
  RecordBuilder& str_of(const char* key, yyjson_val* v);
  RecordBuilder& sint(const char* key, int64_t value);
  RecordBuilder& boolean(const char* key, bool value);
  // A value built in the same document.
  RecordBuilder& val(const char* key, yyjson_mut_val* value);
  // Spoils the record, for a member whose value could not be made.
  RecordBuilder& fail();
  // The record, or null when any member failed.
  yyjson_mut_val* done() const { return obj_; }

 private:
  RecordBuilder& add(const char* key, yyjson_mut_val* value);
  yyjson_mut_doc* doc_;
  yyjson_mut_val* obj_;
};

// Appends value to obj under a copy of name. False (obj unchanged) when value is
// null, obj is not an object or the copy cannot be made.
bool json_obj_put(yyjson_mut_doc* doc, yyjson_mut_val* obj, std::string_view name,
                  yyjson_mut_val* value);

// Appends one time-stamped line to server.log in the data directory. Control bytes
// of the formatted message are written as \xHH so that no message can start a new
// line. Returns 0 when the log could not be opened, else the close result (0 on
// success).
int id_log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

template <typename Pass>
StoreResult Learning::run(const char* what, Pass pass) {
  for (int i = 0; i < kMaxPasses; ++i) {
    asked_ = false;
    StoreResult r = pass(*this);
    // Only a run that discarded may have asked: a failure after an engine widened
    // the scope ends the operation like any other.
    if (r != StoreResult::Unchanged || !adopt()) return r;
  }
  id_log_line("store: %s: the records it depends on kept changing; nothing done", what);
  return StoreResult::LockFailed;
}

}  // namespace zeb
