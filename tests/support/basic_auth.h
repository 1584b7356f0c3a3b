// Basic credentials as HTTP clients send them: standard base64 with padding.
#pragma once
#include <cstdint>
#include <string>

inline std::string std_base64(const std::string& in) {
  static const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each 3-byte group is packed into 24 bits and written as four 6-bit characters.
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += kAlpha[v >> 18 & 63];
    out += kAlpha[v >> 12 & 63];
    // Missing bytes become "="; "a" (0x61) gives v = 0x610000, hence "YQ==".
    out += i + 1 < in.size() ? kAlpha[v >> 6 & 63] : '=';
    out += i + 2 < in.size() ? kAlpha[v & 63] : '=';
  }
  return out;
}
