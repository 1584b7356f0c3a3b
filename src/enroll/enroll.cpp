// The setup pages of a second factor.
#include "enroll.h"

#include <qrencode.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "web.h"
#include "zeb_cgi.h"

namespace enroll {

namespace {

// The light border every reader expects around a code, in modules.
constexpr int kQuietZone = 4;

// Writes one hidden form field. Both its name and its value go through web::put, like every other
// text these pages take from their callers.
void put_hidden(const std::string& name, const std::string& value) {
  std::fputs("<input type=\"hidden\" name=\"", stdout);
  web::put(name);
  std::fputs("\" value=\"", stdout);
  web::put(value);
  std::fputs("\">\n", stdout);
}

// The key as the app's manual entry shows it: groups of four.
std::string grouped(const char* secret) {
  // Puts a space before every fourth character after the first, so "ABCDEFGHIJ" becomes "ABCD EFGH
  // IJ" and an empty key gives "". secret must be NUL-terminated.
  std::string out;
  for (size_t i = 0; secret[i]; ++i) {
    if (i > 0 && i % 4 == 0) out += ' ';
    out += secret[i];
  }
  return out;
}

}  // namespace

std::string issuer() {
  id_config cfg;
  id_get_config(&cfg);
  std::string origin = web::origin_of(cfg.base_url);
  size_t at = origin.find("://");
  // An origin without "://" has no host to take, so the fixed name "identity" is used.
  if (at == std::string::npos) return "identity";
  std::string host = origin.substr(at + 3);
  // Apps read the label's first ":" as the end of the issuer, so the name holds
  // none: no port, and an IPv6 address's colons as "-".
  size_t port = host.rfind(':');
  // A colon marks a port only when no "]" follows it. "example.com:8080" loses ":8080" and
  // "[::1]:8443" becomes "[::1]". "[::1]" keeps its last colon because its "]" comes after it.
  if (port != std::string::npos && host.find(']', port) == std::string::npos) host.erase(port);
  // Any colons left, as in "[::1]", become dashes, which gives "[--1]".
  std::replace(host.begin(), host.end(), ':', '-');
  return host;
}

bool put_qr_svg(const std::string& text) {
  // Version 0 lets the library choose the smallest version that holds the text at level M in 8-bit
  // mode. A null result means the text did not fit or encoding failed, and nothing has been
  // written yet.
  QRcode* qr = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!qr) return false;
  // The quiet zone is added on both sides, so a 21-module code gets a 29 by 29 viewBox.
  int size = qr->width + 2 * kQuietZone;
  std::printf(
      "<svg class=\"qr\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %d %d\" "
      "shape-rendering=\"crispEdges\" role=\"img\" aria-label=\"QR code for your authenticator "
      "app\">\n<rect width=\"%d\" height=\"%d\" fill=\"#fff\"/>\n<path fill=\"#000\" d=\"",
      size, size, size, size);
  // One rectangle per run of dark modules in a row.
  for (int y = 0; y < qr->width; ++y) {
    // Each row holds width bytes, and the offset is computed in size_t.
    const unsigned char* row = qr->data + static_cast<size_t>(y) * qr->width;
    for (int x = 0; x < qr->width;) {
      // Only the lowest bit of a module's byte marks it as dark.
      if (!(row[x] & 1)) {
        ++x;
        continue;
      }
      int run = 0;
      while (x + run < qr->width && (row[x + run] & 1)) ++run;
      // Each run is drawn as a rectangle one unit high, shifted by the quiet zone. Dark modules at
      // x 3 to 5 in row 0 give "M7 4h3v1h-3z".
      std::printf("M%d %dh%dv1h-%dz", x + kQuietZone, y + kQuietZone, run, run);
      x += run;
    }
  }
  std::fputs("\"/>\n</svg>\n", stdout);
  // The code is freed only after its last row has been read.
  QRcode_free(qr);
  return true;
}

void show_setup(int status, const Setup& s, const id_mfa_new_secret& secret) {
  // The headers end before page_top, so everything after them is body.
  web::page_headers(status, s.form_action_origin);
  cgi_headers_end();
  web::page_top("Set up your authenticator app");
  if (!s.intro.empty()) {
    std::fputs("<p>", stdout);
    web::put(s.intro);
    std::fputs("</p>\n", stdout);
  }
  std::fputs(
      "<p>Use an authenticator app on your phone. After your password, signing in will ask for "
      "the 6-digit code it shows.</p>\n<ol class=\"steps\">\n<li><p>In the app, add an account "
      "and scan this QR code:</p>\n<div class=\"qr-frame\">\n",
      stdout);
  // If the URI cannot be encoded, the page still offers the typed key below it.
  if (!put_qr_svg(secret.uri)) std::fputs("<p class=\"muted\">(No QR code: type the key.)</p>\n", stdout);
  std::fputs("</div>\n<p>Or type this key:</p>\n<p><code class=\"key\">", stdout);
  web::put(grouped(secret.secret));
  std::fputs("</code></p></li>\n<li><p>Enter the code the app now shows, to check that it works.</p>\n",
             stdout);
  if (!s.message.empty()) {
    std::fputs("<p class=\"alert\" role=\"alert\">", stdout);
    web::put(s.message);
    std::fputs("</p>\n", stdout);
  }
  std::fputs("<form method=\"post\" action=\"", stdout);
  web::put(s.action);
  std::fputs("\">\n", stdout);
  web::put_form_token(s.token);
  // The hidden fields follow the token inside the form, so they are posted together with the code.
  for (const auto& [name, value] : s.hidden) put_hidden(name, value);
  std::fputs(
      "<label for=\"code\">Code</label>\n"
      "<input type=\"text\" id=\"code\" name=\"code\" autocomplete=\"one-time-code\" "
      "inputmode=\"numeric\" pattern=\"[0-9 ]*\" maxlength=\"8\" autocapitalize=\"none\" "
      "spellcheck=\"false\" required>\n"
      "<div class=\"actions\"><button type=\"submit\">Turn on</button></div>\n</form>\n</li>\n</ol>\n",
      stdout);
  if (!s.cancel.empty()) {
    std::fputs("<p><a href=\"", stdout);
    web::put(s.cancel);
    std::fputs("\">Cancel</a></p>\n", stdout);
  }
  web::page_bottom();
  // The process exits here, so the caller never writes anything after page_bottom.
  std::exit(0);
}

void show_recovery_codes(const id_mfa_recovery_codes& codes, const std::string& next,
                         const char* next_label) {
  // The status is always 200, while show_setup takes its status from the caller.
  web::page_headers(200);
  cgi_headers_end();
  web::page_top("Save your recovery codes");
  std::fputs(
      "<p class=\"notice\" role=\"status\">Your authenticator app is set up.</p>\n"
      "<p>If you lose your phone, each of these codes lets you sign in once in place of a code "
      "from the app. Write them down or store them somewhere safe now: they are not shown "
      "again.</p>\n<ol class=\"codes\">\n",
      stdout);
  // Each code gets one list item, in the order the codes are held.
  for (const auto& code : codes.codes) {
    std::fputs("<li><code>", stdout);
    web::put(code);
    std::fputs("</code></li>\n", stdout);
  }
  std::fputs("</ol>\n<p><a class=\"button\" href=\"", stdout);
  web::put(next);
  std::fputs("\">", stdout);
  web::put(next_label);
  std::fputs("</a></p>\n", stdout);
  web::page_bottom();
  std::exit(0);
}

}  // namespace enroll
