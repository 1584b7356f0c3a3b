/*
 * Implements the JSON reading rules and the record builder that every store shares, and hands each
 * storage call to whichever engine store_engine() returns. Every lookup goes through mut_get or
 * imm_get, which pass the key's length, and the typed readers turn a member of the wrong type into
 * "", 0 or null. RecordBuilder adds members to one object until a failure nulls obj_, after which
 * every further call does nothing. Each overload without a scope passes an empty Scope, which
 * means the whole store.
 */
#include "store.h"

#include <cstring>

#include "platform.h"
#include "store_engine.h"
#include "zeb_cgi.h"

namespace zeb {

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

// A missing or non-string value yields a literal "", never null, so callers can test the first
// byte directly, as the session code does with uid[0] and *methods.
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

// With a null document obj_ starts null, so the record is spoiled from the start and done()
// returns null.
RecordBuilder::RecordBuilder(yyjson_mut_doc* doc)
    : doc_(doc), obj_(doc ? yyjson_mut_obj(doc) : nullptr) {}

RecordBuilder& RecordBuilder::add(const char* key, yyjson_mut_val* value) {
  // The first failed add clears obj_; because str, sint and the others check obj_ first, no later
  // member is added.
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
  // The type check comes before the obj_ check in strn, and the explicit length keeps any embedded
  // NULs that a plain str copy would cut short.
  return yyjson_is_str(v) ? strn(key, yyjson_get_str(v), yyjson_get_len(v)) : *this;
}
RecordBuilder& RecordBuilder::sint(const char* key, int64_t value) {
  return obj_ ? add(key, yyjson_mut_sint(doc_, value)) : *this;
}
RecordBuilder& RecordBuilder::boolean(const char* key, bool value) {
  return obj_ ? add(key, yyjson_mut_bool(doc_, value)) : *this;
}
// val has no obj_ guard of its own; add provides it, and a null value fails the add and so spoils
// the record.
RecordBuilder& RecordBuilder::val(const char* key, yyjson_mut_val* value) { return add(key, value); }
RecordBuilder& RecordBuilder::fail() {
  obj_ = nullptr;
  return *this;
}

bool json_obj_put(yyjson_mut_doc* doc, yyjson_mut_val* obj, std::string_view name,
                  yyjson_mut_val* value) {
  if (!value || !yyjson_mut_is_obj(obj)) return false;
  // This appends without removing an existing member of the same name; a duplicate then sits
  // behind the first, and lookups keep answering the first one.
  return yyjson_mut_obj_add(obj, yyjson_mut_strncpy(doc, name.data(), name.size()), value);
}

// ---- the storage interface, served by the configured engine ----------------------

StoreResult store_update(const StoreSpec& spec, Missing missing, const Scope& scope,
                         const Mutate& mutate) {
  return store_engine().update(spec, missing, scope, mutate);
}
StoreResult store_update(const StoreSpec& spec, Missing missing, const Mutate& mutate) {
  return store_update(spec, missing, Scope{}, mutate);
}
StoreResult store_prune(const StoreSpec& spec, const Scope& scope, const Prune& prune) {
  return store_engine().prune(spec, scope, prune);
}
StoreResult store_prune(const StoreSpec& spec, const Prune& prune) { return store_prune(spec, Scope{}, prune); }
DocPtr store_read(const StoreSpec& spec, const Scope& scope, ReadState* state) {
  return store_engine().read(spec, scope, state);
}
DocPtr store_read(const StoreSpec& spec, ReadState* state) { return store_read(spec, Scope{}, state); }
DocPtr store_read(const char* name, const Scope& scope) {
  // An unknown store name reads as null, the same as a missing or unusable file, because no state
  // is reported here.
  const StoreLayout* layout = store_layout(name);
  if (!layout) return nullptr;
  // max_bytes keeps its default of 0, so a read by name takes a file of any size.
  StoreSpec spec{layout->name, kStoreRetries, layout->root_type};
  return store_read(spec, scope, nullptr);
}
DocPtr store_read(const char* name) { return store_read(name, Scope{}); }
// Compares the engine objects by address, so this is true only while the files engine is the one
// configured.
bool store_whole_documents() { return &store_engine() == &files_engine(); }

}  // namespace zeb
