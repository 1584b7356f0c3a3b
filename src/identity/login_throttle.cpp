// Sign-in throttling: login_attempts.json holds one record per account ("acc_" +
// username), login_attempts_ip.json the failure events of the last 600 s of all
// client addresses, oldest first.
//
// Both stores are bounded so that the lock-free readers, which refuse a file above
// their limit unparsed, can always read what the writers make: names and addresses
// are stored as they are only when their JSON text is short, else by their hash;
// every failure first drops what can no longer count (records past every window,
// events past the address window, an address's events beyond its budget); and a
// store that is still full takes no new account or address. A failure that cannot
// be counted must not go free, so a full store, or one the reader cannot read
// whole, reads as locked (accounts) or over budget (addresses) for whatever it
// could not count.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "crypto.h"
#include "platform.h"
#include "store.h"
#include "zeb_cgi.h"

namespace {

constexpr const char* kAccountsFile = "login_attempts.json";
constexpr const char* kAddressFile = "login_attempts_ip.json";
constexpr size_t kAccountsMaxBytes = 1048576;
constexpr size_t kAddressMaxBytes = 1048575;

constexpr int64_t kRunWindow = 600;
constexpr int32_t kStrikesBeforeLockout = 3;
constexpr int64_t kFirstLockout = 30;
constexpr int64_t kLockoutCap = 900;
constexpr int64_t kAddressWindow = 600;
constexpr int kAddressBudget = 20;
constexpr int64_t kLongestWindow = std::max(kRunWindow, kAddressWindow);

// Their lock-free reads take no more than the limits above. Every decision but a
// success's counts the live records of its whole store (is it full?), so the
// operations below take the whole store, which these bounds keep small.
constexpr zeb::StoreSpec kAccountsStore{kAccountsFile, zeb::kStoreRetries, YYJSON_TYPE_OBJ, kAccountsMaxBytes};
constexpr zeb::StoreSpec kAddressStore{kAddressFile, zeb::kStoreRetries, YYJSON_TYPE_ARR, kAddressMaxBytes};

// A name or address is stored as it is when its JSON text (escapes counted) is at
// most this long and it is valid UTF-8, else as "sha256:" + the hex digest of its
// bytes: 71 characters, so no text stored as it is can equal a digest form.
constexpr size_t kPlainTextMax = 64;
constexpr char kDigestPrefix[] = "sha256:";
constexpr size_t kDigestTextLen = sizeof kDigestPrefix - 1 + 64;
static_assert(kDigestTextLen > kPlainTextMax);

// The bounds: the longest record each writer makes, pretty-printed with its comma
// and line feeds (an account: "acc_" + the longest stored name, two 32-bit and two
// 64-bit integers; an event: a 64-bit time and the longest stored address), times
// the most records a store takes, with the brackets of the whole, stays within
// the reader's limit.
constexpr size_t kAccountRecordMax = 240;
constexpr size_t kMaxAccounts = 4096;
constexpr size_t kEventMax = 137;
constexpr size_t kMaxEvents = 7168;
static_assert(3 + kMaxAccounts * kAccountRecordMax <= kAccountsMaxBytes);
static_assert(3 + kMaxEvents * kEventMax <= kAddressMaxBytes);

// True when text is well-formed UTF-8 (no overlong forms, surrogates or code points
// past U+10FFFF), which the JSON writer requires.
bool valid_utf8(const unsigned char* p, size_t len) {
  for (size_t i = 0; i < len;) {
    unsigned c = p[i];
    // n: the continuation bytes of this character; 9 for a byte no character starts with.
    size_t n = c < 0x80             ? 0
               : (c & 0xE0) == 0xC0 ? 1
               : (c & 0xF0) == 0xE0 ? 2
               : (c & 0xF8) == 0xF0 ? 3
                                    : 9;
    if (n == 9 || (n == 1 && c < 0xC2) || c > 0xF4 || (n > 0 && i + n >= len)) return false;
    uint32_t cp = n == 0 ? c : c & (0x3F >> n);
    for (size_t k = 1; k <= n; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    bool overlong_or_surrogate = n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF));
    if (overlong_or_surrogate || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    i += n + 1;
  }
  return true;
}

// The length of text as a JSON string's content: a control byte may take six
// characters ("\u0001"), a quote or backslash two.
size_t json_text_len(const char* text) {
  size_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    n += *p < 0x20 ? 6 : (*p == '"' || *p == '\\') ? 2 : 1;
  return n;
}

// How a name or address is stored: prefix, then the text itself or its digest form.
struct StoredKey {
  char text[4 + kDigestTextLen + 1];
  size_t len;
};

StoredKey stored_key(const char* prefix, const char* text) {
  StoredKey k;
  const size_t len = std::strlen(text);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  if (json_text_len(text) <= kPlainTextMax && valid_utf8(bytes, len)) {
    zeb_snprintf(k.text, sizeof k.text, "%s%s", prefix, text);
  } else {
    unsigned char digest[32];
    char hex[65];
    zeb_sha256(text, len, digest);
    zeb_hex_encode(digest, sizeof digest, hex, sizeof hex);
    zeb_snprintf(k.text, sizeof k.text, "%s%s%s", prefix, kDigestPrefix, hex);
  }
  k.len = std::strlen(k.text);
  return k;
}

StoredKey account_key(const char* username) { return stored_key("acc_", username); }

struct Attempts {
  int32_t count = 0;
  int32_t strikes = 0;
  int64_t locked_until = 0;
  int64_t last_ts = 0;
};

// rec may be null or of any type (all zeros). The counters are written as 64-bit
// integers but are 32-bit counts; a hand-edited wider value keeps its low bits.
template <typename Val>
Attempts attempts_of(Val* rec) {
  Attempts a;
  a.count = static_cast<int32_t>(zeb::json_int(rec, "count"));
  a.strikes = static_cast<int32_t>(zeb::json_int(rec, "strikes"));
  a.locked_until = zeb::json_int(rec, "locked_until");
  a.last_ts = zeb::json_int(rec, "last_ts");
  return a;
}

// Every member of that exact key, not just the first: a hand-edited duplicate must
// not come back into force once the first is gone.
void remove_account(yyjson_mut_val* root, const StoredKey& key) {
  yyjson_mut_obj_remove_keyn(root, key.text, key.len);
}

// True when a record counts exactly as a missing one does: its lock has ended and
// its last failure is older than every window. Compared against now - window:
// last_ts comes from the file and must not overflow.
bool past_every_window(const Attempts& a, int64_t now) {
  return a.locked_until <= now && a.last_ts < now - kLongestWindow;
}

// The first second at which the record is past every window (saturating).
int64_t past_every_window_at(const Attempts& a) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t after_last = a.last_ts > kMax - kLongestWindow - 1 ? kMax : a.last_ts + kLongestWindow + 1;
  return std::max(a.locked_until, after_last);
}

// Removes the account records past every window; returns how many.
int remove_stale_accounts(yyjson_mut_val* root, int64_t now) {
  return static_cast<int>(zeb::json_obj_remove_if(root, [&](yyjson_mut_val*, yyjson_mut_val* rec) {
    return past_every_window(attempts_of(rec), now);
  }));
}

// A whole store read without its lock. refused: it exists but was not read whole
// (larger than the reader's limit, not a regular file, a read error), and so tells
// nothing about the failures it holds. An empty or unusable file reads as no
// document: the next failure starts it afresh.
struct LimitedRead {
  zeb::DocPtr doc;
  bool refused = false;
  yyjson_val* root() const { return doc ? yyjson_doc_get_root(doc.get()) : nullptr; }
};

LimitedRead read_limited(const zeb::StoreSpec& spec) {
  zeb::ReadState state = zeb::ReadState::Absent;
  LimitedRead r;
  r.doc = zeb::store_read(spec, &state);
  r.refused = state == zeb::ReadState::Unread;
  return r;
}

// What the account store says about one account.
struct AccountView {
  bool refused = false;  // the store could not be read whole
  bool full = false;     // no live record, and no room for one
  Attempts attempts;     // the account's record (all zeros when none counts)
  int64_t room_at = 0;   // when full: the first second a record leaves
};

AccountView account_view(const StoredKey& key, int64_t now) {
  AccountView v;
  LimitedRead store = read_limited(kAccountsStore);
  v.refused = store.refused;
  yyjson_val* rec = zeb::json_member(store.root(), key.text);
  if (rec && !past_every_window(attempts_of(rec), now)) {
    v.attempts = attempts_of(rec);
    return v;
  }
  // No record that counts: the next failure needs room for a new one.
  size_t live = 0;
  v.room_at = std::numeric_limits<int64_t>::max();
  yyjson_obj_iter it = yyjson_obj_iter_with(store.root());
  while (yyjson_val* k = yyjson_obj_iter_next(&it)) {
    Attempts a = attempts_of(yyjson_obj_iter_get_val(k));
    if (past_every_window(a, now)) continue;
    ++live;
    v.room_at = std::min(v.room_at, past_every_window_at(a));
  }
  v.full = live >= kMaxAccounts;
  return v;
}

// Saturating, so that counters read from a hostile file cannot overflow.
int32_t plus_one(int32_t v) { return v < std::numeric_limits<int32_t>::max() ? v + 1 : v; }

int64_t lockout_seconds(int32_t strikes) {
  int64_t secs = kFirstLockout;
  for (int32_t s = kStrikesBeforeLockout; s < strikes && secs < kLockoutCap; ++s) secs *= 2;
  return std::min(secs, kLockoutCap);
}

Attempts after_failure(Attempts a, int64_t now) {
  a.count = plus_one(a.count);
  // Written as a comparison against now - window, since last_ts comes from the
  // file and now - last_ts could overflow.
  if (a.last_ts != 0 && a.last_ts < now - kRunWindow) {
    a.locked_until = 0;
    a.strikes = 1;
  } else {
    a.strikes = plus_one(a.strikes);
    // An account is open again from the second its lock names (id_login_allowed),
    // so a failure in that second must lock again rather than go free.
    if (a.strikes >= kStrikesBeforeLockout && a.locked_until <= now)
      a.locked_until = now + lockout_seconds(a.strikes);
  }
  a.last_ts = now;
  return a;
}

yyjson_mut_val* build_attempts(yyjson_mut_doc* doc, const Attempts& a) {
  return zeb::RecordBuilder(doc)
      .sint("count", a.count)
      .sint("strikes", a.strikes)
      .sint("locked_until", a.locked_until)
      .sint("last_ts", a.last_ts)
      .done();
}

// Removes the address events that have left the window (and any without a time);
// returns how many.
int remove_old_events(yyjson_mut_val* root, int64_t now) {
  return static_cast<int>(zeb::json_arr_remove_if(root, [&](yyjson_mut_val* ev) {
    yyjson_mut_val* ts = zeb::json_member(ev, "ts");
    return !ts || zeb::json_as_int(ts) <= now - kAddressWindow;
  }));
}

template <typename Val>
bool event_of(Val* ev, const StoredKey& ip) {
  if constexpr (std::is_same_v<Val, yyjson_val>) {
    return yyjson_equals_strn(zeb::json_member(ev, "ip"), ip.text, ip.len);
  } else {
    return yyjson_mut_equals_strn(zeb::json_member(ev, "ip"), ip.text, ip.len);
  }
}

// Removes the oldest events of the address until at most keep remain; returns how
// many went. Only the newest kAddressBudget events of an address ever decide its
// budget, so the older ones count for nothing.
int keep_newest_events(yyjson_mut_val* root, const StoredKey& ip, size_t keep) {
  std::vector<int64_t> times;
  size_t idx, max;
  yyjson_mut_val* ev;
  yyjson_mut_arr_foreach(root, idx, max, ev) {
    if (event_of(ev, ip)) times.push_back(zeb::json_int(ev, "ts"));
  }
  if (times.size() <= keep) return 0;
  size_t excess = times.size() - keep;
  auto cut = times.begin() + static_cast<std::ptrdiff_t>(excess - 1);
  std::nth_element(times.begin(), cut, times.end());
  const int64_t newest_dropped = *cut;
  // Of the events at the cut's time, those first in the file go.
  size_t ties = excess - static_cast<size_t>(std::count_if(
                             times.begin(), times.end(), [&](int64_t t) { return t < newest_dropped; }));
  return static_cast<int>(zeb::json_arr_remove_if(root, [&](yyjson_mut_val* e) {
    if (!event_of(e, ip)) return false;
    int64_t t = zeb::json_int(e, "ts");
    if (t == newest_dropped && ties > 0) {
      --ties;
      return true;
    }
    return t < newest_dropped;
  }));
}

// False when the account store's lock was not obtained, in which case the address
// must not be recorded either.
bool record_account_failure(const char* username, const char* ip, int64_t now) {
  const StoredKey key = account_key(username);
  Attempts next;
  bool full = false;
  zeb::StoreResult r = zeb::store_update(
      kAccountsStore, zeb::Missing::Empty, [&](yyjson_mut_doc* doc, yyjson_mut_val* root) {
        next = {};
        int dropped = remove_stale_accounts(root, now);
        // Read under the lock: two failures at once must not both count from the
        // same old record.
        yyjson_mut_val* old = zeb::json_member(root, key.text);
        full = !old && yyjson_mut_obj_size(root) >= kMaxAccounts;
        if (full) return dropped ? zeb::Change::Save : zeb::Change::Discard;
        next = after_failure(attempts_of(old), now);
        yyjson_mut_val* rec = build_attempts(doc, next);
        yyjson_mut_val* k = yyjson_mut_strncpy(doc, key.text, key.len);
        if (!rec || !k) return zeb::Change::Discard;
        remove_account(root, key);
        return yyjson_mut_obj_add(root, k, rec) ? zeb::Change::Save : zeb::Change::Discard;
      });
  if (r == zeb::StoreResult::LockFailed) return false;
  if (full && zeb::store_ok(r)) {
    zeb::id_log_line("SECURITY: failed login for '%s' not counted: %s holds %zu accounts; every "
                     "account without a record reads as locked ip=%s",
                     username, kAccountsFile, kMaxAccounts, ip ? ip : "?");
  } else if (r == zeb::StoreResult::Saved) {
    zeb::id_log_line("SECURITY: failed login for '%s' (attempt=%d strikes=%d)%s ip=%s", username,
                     next.count, next.strikes, now < next.locked_until ? " -> LOCKOUT" : "",
                     ip ? ip : "?");
  }
  return true;
}

void record_address_failure(const char* ip, int64_t now) {
  const StoredKey key = stored_key("", ip);
  bool full = false;
  zeb::StoreResult r = zeb::store_update(
      kAddressStore, zeb::Missing::Empty, [&](yyjson_mut_doc* doc, yyjson_mut_val* root) {
    // Room for this failure first: what can no longer count goes.
    int dropped = remove_old_events(root, now) + keep_newest_events(root, key, kAddressBudget - 1);
    full = yyjson_mut_arr_size(root) >= kMaxEvents;
    if (full) return dropped ? zeb::Change::Save : zeb::Change::Discard;
    yyjson_mut_val* ev = zeb::RecordBuilder(doc).sint("ts", now).strn("ip", key.text, key.len).done();
    return yyjson_mut_arr_append(root, ev) ? zeb::Change::Save : zeb::Change::Discard;
  });
  if (full && zeb::store_ok(r)) {
    zeb::id_log_line("SECURITY: failed login from %s not counted: %s holds %zu events; every "
                     "address reads as over its budget",
                     ip, kAddressFile, kMaxEvents);
  }
}

// What the address store says about one address.
struct AddressWindow {
  int count = 0;         // its failures in the window
  int64_t oldest = 0;    // the oldest of them
  bool refused = false;  // the store could not be read whole
  bool full = false;     // no room for another event
  int64_t oldest_any = 0;  // when full: the oldest event in the window
};

AddressWindow address_window(const char* ip, int64_t now) {
  AddressWindow w;
  LimitedRead store = read_limited(kAddressStore);
  w.refused = store.refused;
  const StoredKey key = stored_key("", ip);
  size_t live = 0;
  size_t idx, max;
  yyjson_val* ev;
  yyjson_arr_foreach(store.root(), idx, max, ev) {
    yyjson_val* ts = zeb::json_member(ev, "ts");
    if (!ts) continue;
    int64_t t = zeb::json_as_int(ts);
    if (t <= now - kAddressWindow) continue;
    w.oldest_any = live++ == 0 ? t : std::min(w.oldest_any, t);
    if (!event_of(ev, key)) continue;
    w.oldest = w.count == 0 ? t : std::min(w.oldest, t);
    ++w.count;
  }
  w.full = live >= kMaxEvents;
  return w;
}

// True when the address may not try again: over its budget, or its next failure
// could not be counted.
bool address_closed(const AddressWindow& w) { return w.count >= kAddressBudget || w.refused || w.full; }

}  // namespace

extern "C" {

int id_login_allowed(const char* username, const char*, char* msg, size_t msg_cap) {
  const int64_t now = zeb_time_now();
  zeb_strlcpy(msg, "", msg_cap);
  if (!username || !*username) return 1;
  AccountView v = account_view(account_key(username), now);
  if (v.refused || v.full) {
    // The account's next failure could not be counted: it must not be tried.
    zeb::id_log_line("sign-in throttling: %s %s; an account without a record reads as locked",
                     kAccountsFile,
                     v.refused ? "cannot be read whole (over its limit?)" : "is full");
    int64_t wait = v.refused || v.room_at > now + kLockoutCap ? kLockoutCap : v.room_at - now;
    zeb_snprintf(msg, msg_cap, "Sign-in is paused after too many failed attempts. Try again in %d s.",
                 static_cast<int>(std::max<int64_t>(wait, 1)));
    return 0;
  }
  const Attempts& a = v.attempts;
  if (a.locked_until <= now) return 1;
  int64_t wait = std::min(a.locked_until - now, kLockoutCap);
  zeb_snprintf(msg, msg_cap,
               "Account temporarily locked after repeated failures. Try again in %d s.",
               static_cast<int>(wait));
  return 0;
}

void id_login_failed(const char* username, const char* ip) {
  const int64_t now = zeb_time_now();
  if (username && *username && !record_account_failure(username, ip, now)) return;
  if (ip && *ip) record_address_failure(ip, now);
}

bool id_login_failed_and_throttled(const char* username, const char* ip) {
  id_login_failed(username, ip);
  return id_login_ip_over_budget(ip);
}

bool id_login_ip_over_budget(const char* ip) {
  if (!ip || !*ip) return false;
  AddressWindow w = address_window(ip, zeb_time_now());
  if (w.count < kAddressBudget && (w.refused || w.full)) {
    zeb::id_log_line("sign-in throttling: %s %s; every address reads as over its budget",
                     kAddressFile,
                     w.refused ? "cannot be read whole (over its limit?)" : "is full");
  }
  return address_closed(w);
}

int id_login_ip_retry_after(const char* ip) {
  if (!ip || !*ip) return 0;
  const int64_t now = zeb_time_now();
  AddressWindow w = address_window(ip, now);
  if (!address_closed(w)) return 0;
  if (w.count < kAddressBudget && w.refused) return static_cast<int>(kAddressWindow);
  // Over budget: until its oldest counted failure leaves; full: until any does.
  // Either is > now - window, so this cannot overflow the way t + window could.
  int64_t oldest = w.count >= kAddressBudget ? w.oldest : w.oldest_any;
  int64_t wait = oldest - (now - kAddressWindow);
  return static_cast<int>(std::clamp<int64_t>(wait, 1, kAddressWindow));
}

int id_login_attempts_purge(id_purge_counts* out) {
  const int64_t now = zeb_time_now();
  int accounts = 0, events = 0;
  // Missing::Fail: an unreadable store is left exactly as it is.
  zeb::StoreResult a = zeb::store_update(kAccountsStore, zeb::Missing::Fail,
      [&](yyjson_mut_doc*, yyjson_mut_val* root) {
    accounts = remove_stale_accounts(root, now);
    return accounts ? zeb::Change::Save : zeb::Change::Discard;
  });
  zeb::StoreResult b = zeb::store_update(kAddressStore, zeb::Missing::Fail,
      [&](yyjson_mut_doc*, yyjson_mut_val* root) {
    events = remove_old_events(root, now);
    return events ? zeb::Change::Save : zeb::Change::Discard;
  });
  bool ok_a = zeb::store_ok(a) || a == zeb::StoreResult::Missing;
  bool ok_b = zeb::store_ok(b) || b == zeb::StoreResult::Missing;
  if (out) {
    if (a == zeb::StoreResult::Saved) out->accounts += accounts;
    if (b == zeb::StoreResult::Saved) out->address_events += events;
  }
  return ok_a && ok_b ? 0 : -1;
}

void id_login_success(const char* username) {
  if (!username || !*username) return;
  const StoredKey key = account_key(username);
  // Missing::Fail: an unreadable store, or one whose top level is not an object, is
  // left exactly as it is. Only the account's record decides.
  zeb::store_update(kAccountsStore, zeb::Missing::Fail, zeb::Scope().key("", std::string_view(key.text, key.len)),
      [&](yyjson_mut_doc*, yyjson_mut_val* root) {
    remove_account(root, key);
    return zeb::Change::Save;
  });
}

}  // extern "C"
