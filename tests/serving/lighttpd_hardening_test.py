#!/usr/bin/env python3
"""lighttpd as scripts/lighttpd-conf lays it out, over the built programs.

  lighttpd_hardening_test.py BUILD_DIR

Every answer carries the security headers, lighttpd's own error pages included,
while the headers a program sets itself come through once and unchanged. One
address holding a few thousand slow connections (127.0.0.2, which Linux routes
over loopback like 127.0.0.1) neither stops /token answering others nor gets
answers of its own past its limit. Exits 77 (skipped) without lighttpd."""
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.realpath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.join(SOURCE, "build")
LIGHTTPD = "/usr/sbin/lighttpd"
SLOW = 3000          # slow connections of the one address
ATTACKER = "127.0.0.2"

DEFAULT_CSP = "default-src 'none'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"
SECURITY = {
    "x-content-type-options": "nosniff",
    "x-frame-options": "DENY",
    "content-security-policy": DEFAULT_CSP,
    "referrer-policy": "no-referrer",
    "cache-control": "no-store",
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def exchange(port, request, source="127.0.0.1", timeout=10):
    """Sends raw request bytes; returns (status, {lower-case name: [values]}, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0)) as s:
        s.sendall(request)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    return int(lines[0].split()[1]), headers, body


def get(port, path, source="127.0.0.1"):
    return exchange(port, f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode(), source)


def post(port, path, body, source="127.0.0.1"):
    return exchange(port, (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\n"
                           f"Content-Length: {len(body)}\r\n\r\n{body}").encode(), source)


class Served(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zeb-hardening-")
        broken = os.path.join(cls.tmp, "broken")  # a program that fails: lighttpd answers 500
        with open(broken, "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(broken, 0o755)
        programs = [os.path.join(BUILD, p) for p in ("token", "login", "jwks")] + [broken]
        for p in programs:
            if not os.access(p, os.X_OK):
                raise unittest.SkipTest(f"{p} is not built")
        cls.port = free_port()
        conf = subprocess.run([os.path.join(SOURCE, "scripts", "lighttpd-conf"), os.path.join(cls.tmp, "run"),
                               str(cls.port), os.path.join(cls.tmp, "data"), *programs],
                              check=True, capture_output=True, text=True).stdout.strip()
        cls.server = subprocess.Popen([LIGHTTPD, "-D", "-f", conf])
        for _ in range(500):
            try:
                socket.create_connection(("127.0.0.1", cls.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.01)

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_lighttpd_own_answers_carry_the_security_headers(self):
        too_big = (b"POST /token HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                   b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 2097152\r\n\r\n")
        cases = [
            ("no such path", lambda: get(self.port, "/nothing-here"), 404),
            ("the programs' directory", lambda: get(self.port, "/cgi-bin/config.json"), 404),
            ("a program that fails", lambda: get(self.port, "/broken"), 500),
            ("a body past the programs' limit", lambda: exchange(self.port, too_big), 413),
        ]
        for what, call, want in cases:
            with self.subTest(what):
                status, headers, _ = call()
                self.assertEqual(status, want)
                for name, value in SECURITY.items():
                    self.assertEqual(headers.get(name), [value], name)

    def test_a_program_keeps_its_own_headers(self):
        status, headers, body = get(self.port, "/login")
        self.assertEqual(status, 200, body)
        csp = headers.get("content-security-policy", [])
        self.assertEqual(len(csp), 1, csp)
        self.assertIn("form-action", csp[0])
        self.assertNotEqual(csp[0], DEFAULT_CSP)
        for name in ("x-content-type-options", "x-frame-options", "referrer-policy", "cache-control"):
            self.assertEqual(len(headers.get(name, [])), 1, (name, headers.get(name)))
        # A key set may be cached: lighttpd does not make it no-store.
        status, headers, _ = get(self.port, "/jwks")
        self.assertEqual(headers.get("cache-control"), ["public, max-age=300"])
        self.assertEqual(headers.get("content-security-policy"), [DEFAULT_CSP])

    def test_token_answers_while_one_address_holds_thousands_of_slow_connections(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        need = SLOW + 200
        if hard != resource.RLIM_INFINITY and hard < need:
            self.skipTest(f"the descriptor limit {hard} is below {need}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))
        slow = []
        try:
            # Each sends the start of a request and never its end. A server that
            # stops accepting makes the connects time out: stop adding then.
            failures = 0
            while len(slow) + failures < SLOW and failures < 20:
                s = socket.socket()
                s.settimeout(0.5)
                try:
                    s.bind((ATTACKER, 0))
                    s.connect(("127.0.0.1", self.port))
                    s.sendall(b"POST /token HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                    slow.append(s)
                except OSError:
                    s.close()
                    failures += 1
            time.sleep(0.5)
            try:
                status, headers, body = post(self.port, "/token", "grant_type=password")
            except OSError as e:
                self.fail(f"/token did not answer with {len(slow)} slow connections open: {e}")
            self.assertIn(status, (400, 401), body)
            self.assertIn(b'"error"', body)
            self.assertEqual(len(slow), SLOW)
            # The address that holds them gets no answer of its own.
            status, _, _ = post(self.port, "/token", "grant_type=password", source=ATTACKER)
            self.assertEqual(status, 429)
        finally:
            for s in slow:
                s.close()
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


if __name__ == "__main__":
    if not os.access(LIGHTTPD, os.X_OK):
        print("lighttpd is not installed (scripts/setup): skipped")
        sys.exit(77)
    unittest.main(verbosity=2)
