// What the tests of the second factor's pages type, as an authenticator app would.
#pragma once
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "identity_common.h"

// The code of the base32 secret `steps` steps from now, by the clock the programs
// read too.
inline std::string totp_code(const std::string& secret, int steps = 0) {
  unsigned char key[64];
  size_t len = 0;
  EXPECT_EQ(id_base32_decode(secret.c_str(), key, sizeof key, &len), 0) << secret;
  char out[8] = "";
  EXPECT_EQ(id_totp_code(key, len, std::time(nullptr) + steps * ID_TOTP_PERIOD, 6, out, sizeof out), 0);
  return out;
}

// The key a setup page shows for typing, without its blanks ("" when none).
inline std::string key_on_page(const std::string& page) {
  const std::string open = "<code class=\"key\">";
  size_t at = page.find(open);
  if (at == std::string::npos) return "";
  at += open.size();
  std::string key;
  for (size_t i = at; i < page.size() && page[i] != '<'; ++i) {
    if (page[i] != ' ') key += page[i];
  }
  return key;
}

// The recovery codes a page lists.
inline std::vector<std::string> codes_on_page(const std::string& page) {
  std::vector<std::string> out;
  for (size_t at = 0; (at = page.find("<li><code>", at)) != std::string::npos;) {
    at += 10;
    out.push_back(page.substr(at, page.find('<', at) - at));
  }
  return out;
}
