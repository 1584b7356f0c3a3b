/*
 * Builds the service configuration in fixed layers: built-in defaults, then config.json, then
 * environment variables, with the base URL derived last when neither source names one. The data
 * directory is created once its final value is known. id_get_config rebuilds the configuration on
 * every call until id_config_pin stores a copy, after which every call returns that copy.
 */
#include <cstdlib>
#include <cstring>

#include "identity_common.h"
#include "platform.h"
#include "store.h"
#include "zeb_cgi.h"

namespace {

const char* env_set(const char* name) {
  // An environment variable set to an empty value counts as unset.
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

// Creates the directory and every parent on the way; failures (mostly "exists")
// are left for the first real use of the directory to report.
void ensure_dir_exists(const char* path) {
  // For "data/a/b" this creates "data", "data/a" and then "data/a/b". The loop starts at index 1
  // so that a leading separator is not turned into an empty path. Paths longer than the buffer are
  // cut to its size.
  if (!path || !*path) return;
  char buf[1024];
  zeb_strlcpy(buf, path, sizeof buf);
  size_t len = std::strlen(buf);
  for (size_t i = 1; i < len; ++i) {
    if (buf[i] == '/' || buf[i] == '\\') {
      char keep = buf[i];
      buf[i] = '\0';
      zeb_mkdir(buf);
      buf[i] = keep;
    }
  }
  zeb_mkdir(buf);
}

void read_config_file(id_config* cfg) {
  size_t len = 0;
  char* text = zeb_file_read("config.json", &len, nullptr);
  if (!text) return;
  zeb::DocPtr doc(yyjson_read(text, len, 0));
  std::free(text);
  yyjson_val* root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  if (!yyjson_is_obj(root)) return;
  if (yyjson_val* v = zeb::json_member(root, "data_dir"); yyjson_is_str(v))
    zeb_strlcpy(cfg->data_dir, yyjson_get_str(v), sizeof cfg->data_dir);
  if (yyjson_val* v = zeb::json_member(root, "port"); yyjson_is_int(v))
    cfg->port = static_cast<int32_t>(static_cast<uint32_t>(yyjson_get_uint(v)));
  if (yyjson_val* v = zeb::json_member(root, "base_url"); yyjson_is_str(v))
    zeb_strlcpy(cfg->base_url, yyjson_get_str(v), sizeof cfg->base_url);
  if (yyjson_val* v = zeb::json_member(root, "admin_secret"); yyjson_is_str(v))
    zeb_strlcpy(cfg->admin_secret, yyjson_get_str(v), sizeof cfg->admin_secret);
  if (yyjson_val* v = zeb::json_member(root, "end_session_confirmation"); yyjson_is_bool(v))
    cfg->end_session_confirmation = yyjson_get_bool(v);
  if (yyjson_val* v = zeb::json_member(root, "store"); yyjson_is_str(v))
    zeb_strlcpy(cfg->store, yyjson_get_str(v), sizeof cfg->store);
  // Any present value sets the level: "none" gives "", "admins" gives "admins", and anything else,
  // including a non-string such as true, gives "all".
  if (yyjson_val* v = zeb::json_member(root, "require_mfa")) {
    const char* who = yyjson_is_str(v) ? yyjson_get_str(v) : "";
    zeb_strlcpy(cfg->require_mfa,
                zeb::same(who, "none") ? "" : zeb::same(who, "admins") ? "admins" : "all",
                sizeof cfg->require_mfa);
  }
}

void read_config(id_config* cfg) {
  // Zeroing first leaves store, admin_secret and base_url empty and the end-session confirmation
  // false unless a later layer sets them.
  std::memset(cfg, 0, sizeof *cfg);
  zeb_strlcpy(cfg->data_dir, "data", sizeof cfg->data_dir);
  cfg->port = 8080;
  read_config_file(cfg);
  if (const char* v = env_set("IDENTITY_DATA_DIR")) zeb_strlcpy(cfg->data_dir, v, sizeof cfg->data_dir);
  ensure_dir_exists(cfg->data_dir);
  if (const char* v = env_set("IDENTITY_PORT"))
    cfg->port = static_cast<int32_t>(static_cast<uint32_t>(std::strtoll(v, nullptr, 10)));
  if (const char* v = env_set("IDENTITY_STORE")) zeb_strlcpy(cfg->store, v, sizeof cfg->store);
  if (const char* v = env_set("IDENTITY_ADMIN_SECRET"))
    zeb_strlcpy(cfg->admin_secret, v, sizeof cfg->admin_secret);
  // Any other value leaves the file's setting.
  if (const char* v = env_set("IDENTITY_END_SESSION_CONFIRMATION")) {
    if (zeb::same(v, "true") || zeb::same(v, "1")) cfg->end_session_confirmation = true;
    if (zeb::same(v, "false") || zeb::same(v, "0")) cfg->end_session_confirmation = false;
  }
  if (const char* v = env_set("IDENTITY_BASE_URL")) {
    zeb_strlcpy(cfg->base_url, v, sizeof cfg->base_url);
  } else if (!cfg->base_url[0]) {
    if (const char* host = env_set("HTTP_HOST"))
      zeb_snprintf(cfg->base_url, sizeof cfg->base_url, "http://%s", host);
    else
      zeb_snprintf(cfg->base_url, sizeof cfg->base_url, "http://127.0.0.1:%d", cfg->port);
  }
  size_t n = std::strlen(cfg->base_url);
  if (n > 0 && cfg->base_url[n - 1] == '/') cfg->base_url[n - 1] = '\0';
}

// A request looks its configuration up a dozen times; a pinned copy spares as many
// reads of config.json and walks up the data directory.
id_config g_pinned;
// Once set by id_config_pin it is never cleared here; a later id_config_pin call rereads all the
// sources and replaces the pinned copy.
bool g_is_pinned = false;

}  // namespace

extern "C" void id_get_config(id_config* cfg) {
  if (g_is_pinned) {
    *cfg = g_pinned;
    return;
  }
  read_config(cfg);
}

extern "C" void id_config_pin(void) {
  read_config(&g_pinned);
  g_is_pinned = true;
}
