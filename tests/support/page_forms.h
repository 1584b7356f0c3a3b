// What the tests of the page programs read from an answer and send in a form.
#pragma once
#include <cctype>
#include <cstdio>
#include <map>
#include <string>

// The value of the first header line called name ("" when none).
inline std::string header(const std::string& out, const std::string& name) {
  size_t at = out.find(name + ": ");
  if (at == std::string::npos || at > out.find("\r\n\r\n")) return "";
  at += name.size() + 2;
  return out.substr(at, out.find("\r\n", at) - at);
}

// The value of the first hidden input called name in a page ("" when none).
inline std::string field(const std::string& page, const std::string& name) {
  std::string key = "name=\"" + name + "\" value=\"";
  size_t at = page.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return page.substr(at, page.find('"', at) - at);
}

// The fields as an application/x-www-form-urlencoded body.
inline std::string form_encoded(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += k + '=';
    for (unsigned char c : v) {
      if (std::isalnum(c) || std::string("-._~").find(static_cast<char>(c)) != std::string::npos) {
        out += static_cast<char>(c);
      } else {
        char esc[4];
        std::snprintf(esc, sizeof esc, "%%%02X", c);
        out += esc;
      }
    }
  }
  return out;
}

// The cookies of jar as the Cookie header's value ("" when none).
inline std::string cookie_header(const std::map<std::string, std::string>& jar) {
  std::string out;
  for (const auto& [k, v] : jar) out += (out.empty() ? "" : "; ") + k + "=" + v;
  return out;
}

// Keeps in jar every cookie that the answer out sets.
inline void keep_cookies(const std::string& out, std::map<std::string, std::string>* jar) {
  const std::string head = out.substr(0, out.find("\r\n\r\n"));
  for (size_t at = 0; at < head.size();) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(at, end - at);
    at = end + 2;
    if (line.rfind("Set-Cookie: ", 0) != 0) continue;
    std::string kv = line.substr(12, line.find(';') - 12);
    (*jar)[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  }
}
