// Form-encoded texts that travel through a page and must come back unchanged,
// sealed with an HMAC under flow.key under the label of their use.
#include <cstdlib>
#include <string_view>
#include <vector>

#include "crypto.h"
#include "platform.h"
#include "web.h"
#include "zeb_cgi.h"

namespace web {
namespace {

// Longer texts are refused before any tag is computed or anything decoded.
constexpr size_t kMaxSealedForm = 32768;

}  // namespace

std::string form_pair(const char* name, const std::string& value) {
  return std::string("&") + name + "=" + zeb::url_encoded(value);
}

std::string form_field(std::string_view form, const char* name) {
  // Sized to the whole form plus a terminator, since a decoded value is never longer than the text
  // it comes from; the result stops at the first NUL.
  std::vector<char> value(form.size() + 1);
  cgi_form_value(form.data(), form.size(), name, value.data(), value.size());
  return value.data();
}

std::string seal_form(const char* label, const std::string& form, int64_t issued) {
  // Each form_pair begins with "&", so the stamp leads: "issued=1000&client_id=…". A positive
  // issued is kept, so sealing again never extends a lifetime counted from the first sealing.
  std::string stamped = "issued=" + std::to_string(issued > 0 ? issued : zeb_time_now()) + form;
  std::vector<char> payload(stamped.size() * 4 / 3 + 4);
  if (zeb_base64url_encode(stamped.data(), stamped.size(), payload.data(), payload.size()) < 0)
    return "";
  // The tag covers the payload as sent, so unseal_form checks it before decoding anything.
  std::string tag = flow_tag(label, payload.data());
  if (tag.empty()) return "";
  return std::string(payload.data()) + "." + tag;
}

bool unseal_form(const char* label, std::string_view text, int64_t max_age, std::string* form) {
  size_t dot = text.find('.');
  // base64url never holds '.', so the first dot splits payload from tag.
  if (dot == std::string_view::npos || text.size() > kMaxSealedForm) return false;
  std::string_view payload = text.substr(0, dot), tag = text.substr(dot + 1);
  std::string expected = flow_tag(label, payload);
  // The tag is compared in constant time.
  if (expected.empty() || !zeb_ct_equal(expected.data(), expected.size(), tag.data(), tag.size()))
    return false;
  std::vector<unsigned char> decoded(payload.size());
  size_t len = 0;
  if (zeb_base64url_decode_canonical(payload.data(), payload.size(), decoded.data(),
                                     decoded.size(), &len) != 0)
    return false;
  std::string stamped(reinterpret_cast<const char*>(decoded.data()), len);
  int64_t issued = std::strtoll(form_field(stamped, "issued").c_str(), nullptr, 10);
  int64_t now = zeb_time_now();
  // Up to 5 seconds of clock skew is allowed; with max_age 600 and issued 1000, now 1601 is
  // refused.
  if (issued <= 0 || issued > now + 5 || now - issued > max_age) return false;
  *form = stamped;
  return true;
}

}  // namespace web
