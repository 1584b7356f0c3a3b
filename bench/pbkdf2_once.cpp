// The yardstick of a sign-in: a static program that does the one PBKDF2 of 100000
// iterations that checking a password costs, prints an answer of the floor's size
// and nothing else.
#include <cstdio>

#include "crypto.h"

int main() {
  static const char salt[16] = "0123456789abcde";
  unsigned char key[32];
  if (zeb_pbkdf2_sha256("a password of ours", 18, salt, sizeof salt, 100000, key, sizeof key) != 0)
    return 1;
  std::printf("Status: 303 See Other\r\nCache-Control: no-store\r\nLocation: /login\r\n\r\n%02x\n", key[0]);
  return 0;
}
