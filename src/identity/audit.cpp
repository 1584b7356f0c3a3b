// The audit log, audit_log.json: an array of events, oldest first, holding at
// most the newest kAuditCap events of callers who proved who they are, and apart
// from them at most the newest kAnonymousCap of callers who did not.
#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "store.h"
#include "zeb_cgi.h"

namespace {

constexpr const char* kAuditFile = "audit_log.json";
constexpr size_t kAuditCap = 2000;
// Anyone can cause as many failures as they like without proving who they are;
// kept apart, they can never push the other events out of the log.
constexpr size_t kAnonymousCap = 500;
constexpr const char* kAnonymousMark = "anonymous";
constexpr size_t kDefaultListLimit = 200;
constexpr zeb::StoreSpec kAuditStore{kAuditFile, zeb::kStoreRetries, YYJSON_TYPE_ARR};

// Request values reach the log whole: an event keeps at most the first 1024 bytes
// of each text (cut between characters), so that no event holds megabytes.
constexpr size_t kMaxText = 1024;

// The text members of an event, in their stored order after its "ts".
enum Text { kEvent, kUserId, kUsername, kIp, kDetail, kTextCount };
constexpr const char* kTextNames[kTextCount] = {"event", "user_id", "username", "ip", "detail"};

struct AuditEvent {
  int64_t ts;
  const char* text[kTextCount];
  bool anonymous = false;
};

// The event object with its members in their stored order, texts copied; null
// when out of memory.
yyjson_mut_val* build_event(yyjson_mut_doc* doc, const AuditEvent& e) {
  zeb::RecordBuilder b(doc);
  b.sint("ts", e.ts);
  for (int i = 0; i < kTextCount; ++i) {
    std::string_view t = zeb::utf8_prefix(zeb::or_empty(e.text[i]), kMaxText);
    b.strn(kTextNames[i], t.data(), t.size());
  }
  if (e.anonymous) b.boolean(kAnonymousMark, true);
  return b.done();
}

bool is_anonymous(yyjson_mut_val* e) { return yyjson_mut_is_true(zeb::json_member(e, kAnonymousMark)); }

// Removes the oldest events of one kind (anonymous or not) until at most keep of
// that kind remain.
void drop_oldest_of_kind(yyjson_mut_val* events, bool anonymous, size_t keep) {
  size_t n = 0;
  yyjson_mut_arr_iter it = yyjson_mut_arr_iter_with(events);
  while (yyjson_mut_val* e = yyjson_mut_arr_iter_next(&it)) n += is_anonymous(e) == anonymous;
  size_t excess = n > keep ? n - keep : 0;
  zeb::json_arr_remove_if(events, [&](yyjson_mut_val* e) {
    if (excess == 0 || is_anonymous(e) != anonymous) return false;
    --excess;
    return true;
  });
}

// Removes the oldest events until at most keep remain; returns how many went.
size_t drop_oldest(yyjson_mut_val* events, size_t keep) {
  size_t n = yyjson_mut_arr_size(events);
  if (n <= keep) return 0;
  yyjson_mut_arr_remove_range(events, 0, n - keep);
  return n - keep;
}

// The whole log: the caps count every event of a kind.
int record(const AuditEvent& e) {
  const char* event = e.text[kEvent];
  const size_t cap = e.anonymous ? kAnonymousCap : kAuditCap;
  // An engine that keeps a row per event hands over only the events of this kind
  // that the new one pushes out: all but the newest cap - 1.
  const bool whole = zeb::store_whole_documents();
  zeb::Scope scope;
  if (!whole) scope.by_except_newest("", kAnonymousMark, e.anonymous ? "true" : "", cap - 1);
  zeb::StoreResult r = zeb::store_update(kAuditStore, zeb::Missing::Empty, scope, [&](yyjson_mut_doc* doc, yyjson_mut_val* root) {
    if (!yyjson_mut_arr_append(root, build_event(doc, e))) return zeb::Change::Discard;
    drop_oldest_of_kind(root, e.anonymous, whole ? cap : 1);
    return zeb::Change::Save;
  });
  // Callers go on whatever happens here, so the operator learns of a lost event
  // only from the server log.
  switch (r) {
    case zeb::StoreResult::Saved:
      return 0;
    case zeb::StoreResult::Unchanged:
    case zeb::StoreResult::Missing:
      zeb::id_log_line("AUDIT: out of memory building audit_log.json (event=%s)", event);
      return -1;
    case zeb::StoreResult::LockFailed:
      zeb::id_log_line("AUDIT: lock failed for audit_log.json (event=%s) \xE2\x80\x94 sign-in unaffected",
                       event);
      return -1;
    case zeb::StoreResult::ReadFailed:
    case zeb::StoreResult::SaveFailed:
      break;
  }
  zeb::id_log_line("AUDIT: save failed for audit_log.json (event=%s) \xE2\x80\x94 sign-in unaffected",
                   event);
  return -1;
}

}  // namespace

extern "C" {

int id_audit_record(const char* event, const char* user_id, const char* username,
                    const char* ip, const char* detail) {
  if (!event || !*event) return -1;
  return record({zeb_time_now(),
                 {event, zeb::or_empty(user_id), zeb::or_empty(username), ip && *ip ? ip : "?",
                  zeb::or_empty(detail)}});
}

int id_audit_record_anonymous(const char* event, const char* ip, const char* detail) {
  if (!event || !*event) return -1;
  return record({zeb_time_now(), {event, "", "", ip && *ip ? ip : "?", zeb::or_empty(detail)}, true});
}

char* id_audit_list_json(int max_events) {
  size_t limit = max_events < 1 ? kDefaultListLimit : static_cast<size_t>(max_events);
  zeb::DocPtr doc = zeb::store_read(kAuditFile);
  yyjson_val* root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  zeb::MutDocPtr out(yyjson_mut_doc_new(nullptr));
  yyjson_mut_val* list = out ? yyjson_mut_arr(out.get()) : nullptr;
  if (!list) return strdup("[]");
  yyjson_mut_doc_set_root(out.get(), list);

  size_t n = yyjson_arr_size(root);
  size_t first = n > limit ? n - limit : 0;
  size_t idx, max;
  yyjson_val* v;
  yyjson_arr_foreach(root, idx, max, v) {
    // Visited oldest first: prepending puts the newest at the front. A position
    // that is not an object still counts against the limit.
    if (idx < first || !yyjson_is_obj(v)) continue;
    AuditEvent e{zeb::json_int(v, "ts"), {}};
    for (int i = 0; i < kTextCount; ++i) e.text[i] = zeb::json_str(v, kTextNames[i]);
    if (!yyjson_is_str(zeb::json_member(v, "ip"))) e.text[kIp] = "?";
    if (!yyjson_mut_arr_prepend(list, build_event(out.get(), e))) return strdup("[]");
  }
  char* text = yyjson_mut_write(out.get(), 0, nullptr);
  return text ? text : strdup("[]");
}

int id_audit_count(void) {
  zeb::DocPtr doc = zeb::store_read(kAuditFile);
  yyjson_val* root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  return static_cast<int>(yyjson_arr_size(root));
}

int id_audit_prune(int keep) {
  size_t kept = keep < 0 ? 0 : static_cast<size_t>(keep);
  size_t removed = 0;
  int rc = zeb::store_update_rc(kAuditStore, zeb::Missing::Empty, [&](yyjson_mut_doc*, yyjson_mut_val* root) {
    // A missing or unreadable log reaches here as an empty array: nothing to do,
    // and the unreadable file stays as it is.
    removed = drop_oldest(root, kept);
    return removed ? zeb::Change::Save : zeb::Change::Discard;
  });
  return rc == 0 ? static_cast<int>(removed) : -1;
}

}  // extern "C"
