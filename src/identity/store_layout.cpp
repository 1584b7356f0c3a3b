// The layout of every store: which collections its records sit in, what each
// record is named by, and what operations look records up by.
#include <cstring>

#include "store_engine.h"

namespace zeb {
namespace {

// Short aliases keep each collection's entry in the table on one line.
constexpr Shape M = Shape::Members;
constexpr Shape E = Shape::Elements;

// Each collection gives member ("" for the root), shape, key, table, lookup columns, expiry member
// and lazy; slots past ncollections are left empty. In tokens.json only redeemed and rotated are
// lazy, and audit_log.json is the only relaxed store.
const StoreLayout kLayouts[] = {
    {"tokens.json",
     YYJSON_TYPE_OBJ,
     {{"sessions", M, nullptr, "sessions", {"user_id", nullptr}, "expires_at"},
      {"auth_codes", M, nullptr, "auth_codes", {"user_id", "client_id"}, "expires_at"},
      {"refresh", E, "token", "refresh_tokens", {"user_id", "family"}, "expires_at"},
      {"redeemed", M, nullptr, "redeemed_codes", {"family", nullptr}, "expires_at", true},
      {"rotated", E, "token", "rotated_tokens", {"family", nullptr}, nullptr, true}},
     5},
    {"users.json", YYJSON_TYPE_ARR, {{"", E, "id", "users", {"username", "role"}, nullptr}}, 1},
    {"clients.json", YYJSON_TYPE_ARR, {{"", E, "client_id", "clients", {nullptr, nullptr}, nullptr}}, 1},
    {"consents.json", YYJSON_TYPE_OBJ, {{"", M, nullptr, "consents", {nullptr, nullptr}, nullptr}}, 1},
    {"revoked.json", YYJSON_TYPE_OBJ, {{"", M, nullptr, "revoked_tokens", {nullptr, nullptr}, "exp"}}, 1},
    {"login_attempts.json", YYJSON_TYPE_OBJ, {{"", M, nullptr, "login_accounts", {nullptr, nullptr}, nullptr}}, 1},
    {"login_attempts_ip.json", YYJSON_TYPE_ARR, {{"", E, nullptr, "login_addresses", {"ip", nullptr}, nullptr}}, 1},
    {"audit_log.json", YYJSON_TYPE_ARR, {{"", E, nullptr, "audit_log", {"user_id", "anonymous"}, nullptr}}, 1, true},
    {"keys.json", YYJSON_TYPE_OBJ, {{"keys", E, "kid", "signing_keys", {nullptr, nullptr}, nullptr}}, 1},
};

}  // namespace

// The count comes from the array size, nine stores here, so adding a row to kLayouts needs no
// other change.
const StoreLayout* store_layouts(size_t* count) {
  *count = sizeof kLayouts / sizeof kLayouts[0];
  return kLayouts;
}

// Exact, case-sensitive match by file name; name must not be null, because it goes straight to
// strcmp.
const StoreLayout* store_layout(const char* name) {
  for (const StoreLayout& l : kLayouts)
    if (std::strcmp(l.name, name) == 0) return &l;
  return nullptr;
}

// Only the first ncollections slots are searched, so empty slots with a null member never reach
// strcmp.
const Collection* layout_collection(const StoreLayout& layout, const char* member) {
  for (int i = 0; i < layout.ncollections; ++i)
    if (std::strcmp(layout.collections[i].member, member) == 0) return &layout.collections[i];
  return nullptr;
}

}  // namespace zeb
