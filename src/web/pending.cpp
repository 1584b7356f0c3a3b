// The pending authorization request: read from the request's parameters, and
// sealed with an HMAC under flow.key while it travels between the pages.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "crypto.h"
#include "platform.h"
#include "web.h"
#include "zeb_cgi.h"

namespace web {
namespace {

constexpr char kLabel[] = "pending authorization request";
constexpr size_t kMaxValue = 2048;
constexpr size_t kMaxSealed = 32768;
// The longest sealed request sent on in a redirect's address. A web server takes
// request headers of 8 KiB (lighttpd's default): this leaves room for the rest of
// the request line and a browser's headers and cookies.
constexpr size_t kMaxTravel = 6400;

struct Field {
  const char* name;
  std::string Request::*member;
  bool from_request;  // false: only ever added by the provider
};

constexpr Field kFields[] = {
    {"client_id", &Request::client_id, true},
    {"redirect_uri", &Request::redirect_uri, true},
    {"response_type", &Request::response_type, true},
    {"scope", &Request::scope, true},
    {"state", &Request::state, true},
    {"nonce", &Request::nonce, true},
    {"code_challenge", &Request::code_challenge, true},
    {"code_challenge_method", &Request::code_challenge_method, true},
    {"prompt", &Request::prompt, true},
    {"max_age", &Request::max_age, true},
    {"login_hint", &Request::login_hint, true},
    {"acr_values", &Request::acr_values, true},
    {"user_id", &Request::user_id, false},
    {"ticket", &Request::ticket, false},
    {"hint_sub", &Request::hint_sub, false},
};

}  // namespace

Request request_from_params() {
  Request r;
  // The value of name, or "" when it cannot come back as it was sent.
  auto whole = [&r](const char* name, size_t max) {
    size_t len = 0;
    if (id_param_count(name, &len) > 1 && r.repeated.empty()) r.repeated = name;
    std::string value = id_param(name);
    const char* why = len >= max ? " is too long" : len != value.size() ? " holds a NUL byte" : nullptr;
    if (!why) return value;
    if (r.refused.empty()) r.refused = name + std::string(why);
    return std::string();
  };
  for (const Field& f : kFields) {
    if (f.from_request) r.*f.member = whole(f.name, kMaxValue);
  }
  // The hint stays here: only the user it names travels on, in hint_sub.
  r.id_token_hint = whole("id_token_hint", kMaxSealed);
  // Request objects, by value or by reference, are not supported.
  for (const char* name : {"request", "request_uri"}) {
    if (*id_param(name)) r.unsupported = name;
  }
  return r;
}

bool travels(const Request& r) {
  Request full = r;
  full.user_id.resize(std::max<size_t>(full.user_id.size(), 64), 'u');
  full.ticket.resize(std::max<size_t>(full.ticket.size(), 43), 't');
  return seal(full).size() <= kMaxTravel;
}

std::string seal(Request r) {
  std::string form;
  for (const Field& f : kFields) form += form_pair(f.name, r.*f.member);
  return seal_form(kLabel, form, r.issued);
}

bool unseal(const char* text, Request* out) {
  std::string form;
  if (!unseal_form(kLabel, zeb::or_empty(text), kPendingLifetime, &form)) return false;
  Request r;
  r.issued = std::strtoll(form_field(form, "issued").c_str(), nullptr, 10);
  for (const Field& f : kFields) r.*f.member = form_field(form, f.name);
  *out = r;
  return true;
}

bool pending_param(Request* r) {
  const char* pending = id_param("pending");
  if (!*pending) return false;
  if (!unseal(pending, r))
    error_page(400, "Sign-in expired",
               "The sign-in request is no longer valid (it lasts 10 minutes). Go back to the "
               "application and start again.");
  return true;
}

}  // namespace web
