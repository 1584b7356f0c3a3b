#!/usr/bin/env python3
"""The independent side of the second factor's tests, built on python's
cryptography (AES-GCM) and hmac.

  open KEY_FILE USER_ID SEALED        print the base32 of the secret that SEALED
                                      (base64url of nonce | ciphertext | tag) holds
                                      for USER_ID, or "bad" when it does not open.
  seal KEY_FILE USER_ID SECRET_B32    print SECRET_B32 sealed for USER_ID with a fresh
                                      nonce.
  totp SECRET_B32 TIME                print the 6-digit RFC 6238 code at TIME.
"""
import base64
import hashlib
import hmac
import os
import struct
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b32_decode(text):
    return base64.b32decode(text + "=" * (-len(text) % 8))


def main(argv):
    if argv[1] == "open":
        key = open(argv[2], "rb").read()
        box = b64url_decode(argv[4])
        try:
            secret = AESGCM(key).decrypt(box[:12], box[12:], argv[3].encode())
        except InvalidTag:
            print("bad")
            return 0
        print(base64.b32encode(secret).decode().rstrip("="))
    elif argv[1] == "seal":
        key = open(argv[2], "rb").read()
        nonce = os.urandom(12)
        box = nonce + AESGCM(key).encrypt(nonce, b32_decode(argv[4]), argv[3].encode())
        print(base64.urlsafe_b64encode(box).decode().rstrip("="))
    elif argv[1] == "totp":
        counter = int(argv[3]) // 30
        mac = hmac.new(b32_decode(argv[2]), struct.pack(">Q", counter), hashlib.sha1).digest()
        off = mac[-1] & 0x0F
        value = (struct.unpack(">I", mac[off:off + 4])[0] & 0x7FFFFFFF) % 1000000
        print("%06d" % value)
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
