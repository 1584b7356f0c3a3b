#include "tokens.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <cstring>
#include <set>
#include <string>

#include "crypto.h"
#include "store_engine.h"
#include "zeb_cgi.h"

namespace zeb {
namespace {

// Appends an empty container under `key` unless a member of that name exists;
// only the name counts, not the type. A container that cannot be made stays
// missing, which every operation already handles as a file without it (nothing
// to remove, nowhere to issue), so its failure needs no answer of its own.
void ensure_member(yyjson_mut_doc* doc, yyjson_mut_val* root, const char* key, bool object) {
  if (json_member(root, key)) return;
  yyjson_mut_obj_add_val(doc, root, key, object ? yyjson_mut_obj(doc) : yyjson_mut_arr(doc));
}

struct ExpiringKind {
  const char* name;
  bool object;          // an object of records by name, else an array of records
  bool through_second;  // good through the second of its expiry, else until it
};
constexpr ExpiringKind kExpiring[kExpKinds] = {
    {"sessions", true, true}, {"auth_codes", true, false}, {"refresh", false, false}, {"redeemed", true, false}};

// Whether a record of that kind has lapsed; a record without an expiry never does.
template <typename Val>
bool lapsed(const ExpiringKind& k, Val* rec, int64_t now) {
  // One look-up of the member: every save walks every record.
  Val* member = json_member(rec, "expires_at");
  if (!member) return false;
  int64_t exp = json_as_int(member);
  return k.through_second ? now > exp : exp < now;
}

}  // namespace

int expired_remove(yyjson_mut_val* root, int64_t now, int* removed) {
  int total = 0;
  for (int i = 0; i < kExpKinds; ++i) {
    const ExpiringKind& k = kExpiring[i];
    size_t n = k.object ? json_obj_remove_if(json_obj(root, k.name),
                                             [&](yyjson_mut_val*, yyjson_mut_val* rec) { return lapsed(k, rec, now); })
                        : json_arr_remove_if(json_arr(root, k.name),
                                             [&](yyjson_mut_val* rec) { return lapsed(k, rec, now); });
    if (removed) removed[i] += static_cast<int>(n);
    total += static_cast<int>(n);
  }
  return total;
}

void expired_select(yyjson_val* root, int64_t now, Drops* drop) {
  for (const ExpiringKind& k : kExpiring) {
    yyjson_val* c = k.object ? json_obj(root, k.name) : json_arr(root, k.name);
    size_t idx, max;
    yyjson_val *key, *rec;
    if (k.object) {
      yyjson_obj_foreach(c, idx, max, key, rec) if (lapsed(k, rec, now)) drop->push_back(rec);
    } else {
      yyjson_arr_foreach(c, idx, max, rec) if (lapsed(k, rec, now)) drop->push_back(rec);
    }
  }
}

StoreResult tokens_change(const Mutate& mutate) { return tokens_change(Scope{}, mutate); }

int tokens_update(const Mutate& mutate) { return tokens_update(Scope{}, mutate); }

StoreResult tokens_change(const Scope& scope, const Mutate& mutate) {
  return store_update(kTokensStore, Missing::Empty, scope,
                      [&](yyjson_mut_doc* doc, yyjson_mut_val* root) {
                        ensure_member(doc, root, "sessions", true);
                        ensure_member(doc, root, "auth_codes", true);
                        ensure_member(doc, root, "refresh", false);
                        Change c = mutate(doc, root);
                        // Every save leaves out what has lapsed, so that the file
                        // holds what can still be honoured and no more.
                        if (c == Change::Save) expired_remove(root, zeb_time_now(), nullptr);
                        return c;
                      });
}

int tokens_update(const Scope& scope, const Mutate& mutate) {
  return store_ok(tokens_change(scope, mutate)) ? 0 : -1;
}

}  // namespace zeb

extern "C" int id_tokens_purge_expired(id_purge_counts* out) {
  using namespace zeb;
  const int64_t now = zeb_time_now();
  id_purge_counts n{};
  int removed[kExpKinds] = {};
  int by_engine[kExpKinds + 1] = {};
  if (int rc = store_engine().purge_lapsed(now, by_engine); rc != 0) {
    if (rc < 0) return -1;
    if (out) {
      out->sessions += by_engine[kExpSessions];
      out->codes += by_engine[kExpCodes];
      out->refresh_tokens += by_engine[kExpRefresh];
      out->rotated += by_engine[kExpKinds];
    }
    return 0;
  }
  // Every record: each lapsed one goes, and each rotated entry whose family has no
  // live token left.
  StoreResult r = tokens_change([&](yyjson_mut_doc*, yyjson_mut_val* root) {
    std::fill(std::begin(removed), std::end(removed), 0);
    n = {};
    expired_remove(root, now, removed);
    n.sessions = removed[kExpSessions];
    n.codes = removed[kExpCodes];
    n.refresh_tokens = removed[kExpRefresh];
    yyjson_mut_val* refresh = json_arr(root, "refresh");
    // A rotated entry only serves to revoke the live tokens of its family when a
    // retired token comes back; with none left it can no longer matter.
    std::set<std::string> live;
    yyjson_mut_arr_iter it = yyjson_mut_arr_iter_with(refresh);
    while (yyjson_mut_val* rec = yyjson_mut_arr_iter_next(&it)) {
      const char* family = json_str(rec, "family");
      live.insert(*family ? family : json_str(rec, "token"));
    }
    n.rotated = static_cast<int>(json_arr_remove_if(json_arr(root, "rotated"), [&](yyjson_mut_val* e) {
      const char* family = json_str(e, "family");
      return !*family || !live.count(family);
    }));
    return n.rotated || removed[kExpSessions] + removed[kExpCodes] + removed[kExpRefresh] + removed[kExpRedeemed]
               ? Change::Save
               : Change::Discard;
  });
  if (!store_ok(r)) return -1;
  if (out && r == StoreResult::Saved) {
    out->sessions += n.sessions;
    out->codes += n.codes;
    out->refresh_tokens += n.refresh_tokens;
    out->rotated += n.rotated;
  }
  return 0;
}

namespace zeb {

int random_id(const IdShape& shape, char* out, size_t cap) {
  size_t plen = std::strlen(shape.prefix);
  if (cap <= plen) return -1;
  if (zeb_random_token(out + plen, cap - plen, shape.nbytes) != 0) return -1;
  std::memcpy(out, shape.prefix, plen);
  return 0;
}

}  // namespace zeb
