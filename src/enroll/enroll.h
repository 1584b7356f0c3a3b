// Setting up a second factor, as the account page and the sign-in page both offer
// it: the page that shows a new secret (a QR code of its otpauth URI, and the
// key as text) with a field for the app's first code, and the page that shows the
// recovery codes once.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "identity_common.h"

namespace enroll {

// The name the authenticator app lists the account under: the host of the
// provider's address, without its port.
std::string issuer();

// Writes text as a QR code (error correction M) in an inline SVG element, black
// modules on white with the standard quiet zone; false (nothing written) when
// the text does not fit a QR code.
bool put_qr_svg(const std::string& text);

// What the setup page shows and where its form goes.
struct Setup {
  std::string action;  // the form's action ("/account", "/login")
  std::vector<std::pair<std::string, std::string>> hidden;  // the form's hidden fields
  std::string token;   // the form's anti-forgery token
  std::string intro;   // a paragraph before the steps ("" for none)
  std::string message; // an alert above the form ("" for none)
  std::string cancel;  // an address to go back to ("" for no link)
  std::string form_action_origin;  // as web::page_headers takes it
};

// The whole setup page of secret (an id_mfa_secret_new result); exits.
[[noreturn]] void show_setup(int status, const Setup& s, const id_mfa_new_secret& secret);

// The page that shows the recovery codes once, with a link on to next labelled
// next_label; exits. The caller may have written header lines already.
[[noreturn]] void show_recovery_codes(const id_mfa_recovery_codes& codes, const std::string& next,
                                      const char* next_label);

}  // namespace enroll
