// The frame of every page, its security headers, and the anti-forgery token of
// every form.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "crypto.h"
#include "id_keys.h"
#include "web.h"
#include "zeb_cgi.h"

namespace web {
namespace {

constexpr char kCsrfCookie[] = "id_csrf";
constexpr size_t kCsrfBytes = 32;
// The browser's id_csrf cookie as this request brought it or made it.
std::string csrf_cookie;

bool is_origin_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("-._~:[]%", c) != nullptr;
}

// This provider's own origin, from its configured address.
std::string own_origin() {
  id_config cfg;
  id_get_config(&cfg);
  return origin_of(cfg.base_url);
}

}  // namespace

std::string flow_tag(const char* label, std::string_view text) {
  unsigned char key[32];
  if (id_get_flow_key(key) != 0) return "";
  std::string msg = std::string(label) + "\n";
  msg += text;
  unsigned char tag[32];
  zeb_hmac_sha256(key, sizeof key, msg.data(), msg.size(), tag);
  zeb_wipe(key, sizeof key);
  char out[64];
  zeb_base64url_encode(tag, sizeof tag, out, sizeof out);
  return out;
}

std::string origin_of(const char* url) {
  std::string_view u = zeb::or_empty(url);
  size_t scheme_end = u.find("://");
  if (scheme_end == std::string_view::npos) return "";
  std::string scheme = zeb::ascii_lower(std::string(u.substr(0, scheme_end)));
  if (scheme != "http" && scheme != "https") return "";
  std::string_view rest = u.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The user part of an authority is not part of the origin.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return "";
  for (char c : authority) {
    if (!is_origin_char(c)) return "";
  }
  return scheme + "://" + zeb::ascii_lower(std::string(authority));
}

void see_other(const std::string& location) {
  cgi_header_status(303, "See Other");
  cgi_header_extra("Cache-Control: no-store");
  cgi_header_extra(("Location: " + location).c_str());
  cgi_headers_end();
  std::exit(0);
}

void page_headers(int status, const std::string& form_action_origin) {
  cgi_header_status(status, nullptr);
  cgi_header_html();
  cgi_header_extra("Cache-Control: no-store");
  cgi_header_extra("Pragma: no-cache");
  std::string csp =
      "Content-Security-Policy: default-src 'none'; style-src 'self'; img-src 'self'; "
      "base-uri 'none'; frame-ancestors 'none'; form-action 'self'";
  // Chromium applies form-action to every redirect that follows a form post too.
  if (!form_action_origin.empty()) csp += " " + form_action_origin;
  cgi_header_extra(csp.c_str());
  cgi_header_extra("X-Frame-Options: DENY");
  // The origin only: with the whole address, the sign-in page's (which holds the
  // sealed request) would travel as the Referer beside the next sealed address,
  // past the web server's 8 KiB of request headers.
  cgi_header_extra("Referrer-Policy: strict-origin");
}

void page_top(const char* title, const char* card_class) {
  std::fputs(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>",
      stdout);
  put(title);
  std::fputs(
      "</title>\n<link rel=\"stylesheet\" href=\"/style.css\">\n</head>\n<body>\n"
      "<main class=\"card",
      stdout);
  if (card_class) {
    std::fputc(' ', stdout);
    put(card_class);
  }
  std::fputs("\">\n<h1>", stdout);
  put(title);
  std::fputs("</h1>\n", stdout);
}

void page_bottom() {
  std::fputs("</main>\n</body>\n</html>\n", stdout);
  std::fflush(stdout);
}

void put(const char* text) { html_escape_f(stdout, text); }

void error_page(int status, const char* title, const char* message) {
  page_headers(status);
  cgi_headers_end();
  page_top(title);
  std::fputs("<p class=\"alert\" role=\"alert\">", stdout);
  put(message);
  std::fputs("</p>\n", stdout);
  page_bottom();
  std::exit(0);
}

std::string form_token() {
  char cookie[128] = "";
  if (id_get_cookie(kCsrfCookie, cookie, sizeof cookie) && std::strlen(cookie) == 43) {
    csrf_cookie = cookie;
  } else if (csrf_cookie.empty()) {
    char fresh[64];
    if (zeb_random_token(fresh, sizeof fresh, kCsrfBytes) != 0) return "";
    csrf_cookie = fresh;
    id_set_cookie(kCsrfCookie, fresh, 86400);
  }
  return flow_tag("form", csrf_cookie);
}

bool form_post_ok() {
  std::string own = own_origin();
  const char* origin = cgi_env("HTTP_ORIGIN", nullptr);
  // Our pages' Referrer-Policy lets a browser name this origin on the posts of our
  // own forms; "null" comes from a sandboxed frame, a data: page or a redirect
  // through another site, never from one of our pages. Only a client that names
  // no origin at all (not a browser) is left to the token.
  if (*origin && own != origin) return false;
  const char* site = cgi_env("HTTP_SEC_FETCH_SITE", nullptr);
  if (*site && !zeb::same(site, "same-origin") && !zeb::same(site, "none")) return false;
  char cookie[128] = "";
  if (!id_get_cookie(kCsrfCookie, cookie, sizeof cookie) || std::strlen(cookie) != 43)
    return false;
  std::string expected = flow_tag("form", cookie);
  char posted[128] = "";
  if (id_param_copy("csrf", posted, sizeof posted) != 0) return false;
  // The tag is compared in constant time.
  return !expected.empty() &&
         zeb_ct_equal(expected.data(), expected.size(), posted, std::strlen(posted));
}

void refuse_post() {
  error_page(403, "Request refused",
             "This form was not sent from this provider's own page. Go back, reload the page "
             "and try again.");
}

void put_form_token(const std::string& token) {
  std::fputs("<input type=\"hidden\" name=\"csrf\" value=\"", stdout);
  put(token);
  std::fputs("\">\n", stdout);
}

}  // namespace web
