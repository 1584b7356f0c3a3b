// Private to the identity core: the engines behind the storage interface of
// store.h, and the layout of every store (its collections of records) that an
// engine keeping one record per row needs.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "store.h"

namespace zeb {

// ---- layouts -------------------------------------------------------------------

// How a collection holds its records.
enum class Shape {
  Members,   // the members of an object, each record named by its member name
  Elements,  // the elements of an array, named by their `key` member, or by their
             // place when the collection has no key (kept oldest first)
};

// One collection of a store: the records of one root member, or of the root itself.
struct Collection {
  const char* member;  // the root member holding the records; "" for the root itself
  Shape shape;
  const char* key;     // Elements: the member naming each record; null when unnamed
  const char* table;   // the database table of its records
  // Members of each record that operations look records up by (a Want's field),
  // each kept in an indexed text column of the same name (a text as it is, true as
  // "true", anything else as ""); null when unused.
  const char* columns[2];
  // An integer member after which the record lapses, kept in an indexed column
  // "expires" for housekeeping; null when the records do not lapse.
  const char* expires;
  // Made by the operation that first adds a record to it (an update cycle of the
  // whole store finds it missing until then), where the others always stand in a
  // store that exists.
  bool lazy = false;
};

constexpr int kMaxCollections = 6;

// One store: its file name and top-level type, and its collections. Members of an
// object root that belong to no collection (keys.json's "active") are kept as they
// are, apart from the records ("store_meta").
struct StoreLayout {
  const char* name;
  yyjson_type root_type;
  Collection collections[kMaxCollections];
  int ncollections;
  // A log that every request appends to: its changes run one at a time under a
  // lock of its own, without the conflict checks of serializable transactions
  // that every other store's changes need.
  bool relaxed = false;
};

// Every store of the system, and the one named name (null when unknown).
const StoreLayout* store_layouts(size_t* count);
const StoreLayout* store_layout(const char* name);
// The collection of layout that holds the records of the root member `member`
// ("" for the root itself); null when there is none.
const Collection* layout_collection(const StoreLayout& layout, const char* member);

// The 32-byte secrets, each created once and never changed.
inline constexpr const char* kSecretNames[] = {"secret.key", "flow.key"};

// ---- engines -------------------------------------------------------------------

// What every engine provides: the cycles of store.h with their meanings and
// results, and the secrets. Every failure writes one server-log line naming the
// engine, the store and the operation's step, and the reason.
class StoreEngine {
 public:
  virtual ~StoreEngine() = default;
  // "files" or "postgresql".
  virtual const char* name() const = 0;
  virtual StoreResult update(const StoreSpec& spec, Missing missing, const Scope& scope,
                             const Mutate& mutate) = 0;
  virtual StoreResult prune(const StoreSpec& spec, const Scope& scope, const Prune& prune) = 0;
  virtual DocPtr read(const StoreSpec& spec, const Scope& scope, ReadState* state) = 0;
  // Copies the named secret (kSecretNames) into out, creating it first when there
  // is none; 0, or -1 (logged, out wiped).
  virtual int secret(const char* name, unsigned char out[32]) = 0;
  // The named secret as it is: 1 with out filled, 0 when there is none, -1 (logged)
  // when it cannot be read.
  virtual int secret_get(const char* name, unsigned char out[32]) = 0;
  // Stores in as the named secret: replacing one that exists, or only when there is
  // none yet (replace false). 0, or -1 (logged).
  virtual int secret_put(const char* name, const unsigned char in[32], bool replace) = 0;
  // Housekeeping of tokens.json by the engine's own indexes: removes in one change
  // every lapsed session, code, refresh token and redeemed-code entry (expiry before
  // now) and every rotated entry whose family has no refresh token left, counting
  // them into removed (those four kinds in that order, then the rotated entries),
  // and the revocation list's lapsed entries. 1 when done, -1 when it failed
  // (logged, nothing removed), 0 when the engine leaves it to an update cycle of
  // the whole store.
  virtual int purge_lapsed(int64_t now, int removed[5]) = 0;
};

// The JSON files of the data directory.
StoreEngine& files_engine();
// A PostgreSQL database reached through conninfo (a libpq connection string).
// The connection is made at the first operation; an engine that cannot connect
// fails every operation.
std::unique_ptr<StoreEngine> postgresql_engine(const char* conninfo);

// Creates the schema in the database conninfo names, or upgrades it: each numbered
// step runs once, in a transaction of its own, and the database's schema version
// says how far it got. With grant_role non-empty, that role is given row access
// (select, insert, update, delete) to every table, and nothing more. 0, or -1 with
// *error telling why.
int postgresql_store_init(const char* conninfo, const char* grant_role, std::string* error);

// The SQL of the schema step that makes version `version` ("" for none): what
// databases of that version were made with, so never to change once released.
std::string postgresql_schema_step(int version);

// Whether conninfo is a libpq connection string this system takes: it parses and
// holds no password (libpq's password file supplies one). 0, or -1 with *error.
int postgresql_conninfo_check(const char* conninfo, std::string* error);

// Copies every store and secret of from into to, which must hold nothing (no
// store, no secret). 0, or -1 with *error telling why; a copy that fails part of
// the way empties the stores it wrote (a secret it wrote stays).
int store_copy(StoreEngine& from, StoreEngine& to, std::string* error);

// The engine the configuration names (its "store" setting): made once per process
// and again when the setting changes.
StoreEngine& store_engine();

}  // namespace zeb
