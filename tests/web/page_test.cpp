/*
 * These tests check two web helpers. The first is origin_of, which reduces an address to its
 * lowercased scheme, host and port, or to an empty string. The second is form_post_ok, which
 * passes a POST only when its origin checks hold and its csrf field equals the token that
 * form_token derives from the browser's id_csrf cookie. Every form check runs in a child process
 * with its own environment and standard input. Both helpers point IDENTITY_DATA_DIR at the same
 * temporary directory, so the tokens they make and check share one data directory.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_program.h"
#include "temp_dir.h"
#include "web.h"

namespace {

TEST(PageTest, OriginOfAnAddress) {
  // Userinfo, path, query and fragment are dropped and the port is kept. Any scheme other than
  // http or https, a missing scheme or host, or a host holding ';', ',' or a space yields "", as
  // does a null pointer.
  const struct {
    const char* url;
    const char* origin;
  } cases[] = {
      {"https://rp.test/cb?x=1", "https://rp.test"},
      {"HTTP://RP.Test:8443/cb", "http://rp.test:8443"},
      {"https://user:pw@rp.test/cb", "https://rp.test"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"http://[::1]:9000/x", "http://[::1]:9000"},
      {"https://rp.test#f", "https://rp.test"},
      {"ftp://rp.test/", ""},
      {"rp.test/cb", ""},
      {"https:///cb", ""},
      {"https://rp.test;script-src*/", ""},
      {"https://rp.test,evil/", ""},
      {"https://rp 'unsafe-inline'/", ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url ? c.url : "(null)");
    EXPECT_EQ(web::origin_of(c.url), c.origin);
  }
}

class FormPostTest : public TempDataDirTest {
 protected:
  // form_post_ok in a child with the request environment env, the body posted.
  bool post_ok(std::vector<std::string> env, const std::string& body) {
    env.push_back("IDENTITY_DATA_DIR=" + dir.data_dir());
    env.push_back("IDENTITY_BASE_URL=http://127.0.0.1:8080");
    env.push_back("REQUEST_METHOD=POST");
    // Sets the length to the body's size so the child reads exactly the posted bytes.
    env.push_back("CONTENT_LENGTH=" + std::to_string(body.size()));
    ProgramResult r = run_in_child([&] {
      set_environment(env);
      return web::form_post_ok() ? 0 : 1;
    }, body);
    // An exit code of 0 means form_post_ok returned true; anything else means it refused.
    return r.exit_code == 0;
  }
  // The token for the cookie value, as form_token gives it to that browser.
  std::string token_for(const std::string& cookie) {
    ProgramResult r = run_in_child([&] {
      set_environment({"IDENTITY_DATA_DIR=" + dir.data_dir(), "HTTP_COOKIE=id_csrf=" + cookie});
      // Printed with no newline, so the child's output is the token itself.
      std::printf("%s", web::form_token().c_str());
      return 0;
    });
    return r.out;
  }
};

TEST_F(FormPostTest, OnlyThisBrowsersTokenFromThisOriginPasses) {
  // Both cookies are 43 characters long; the "short cookie" case shows that 3 characters fail.
  const std::string cookie(43, 'c'), other(43, 'o');
  const std::string token = token_for(cookie);
  ASSERT_EQ(token.size(), 43u);
  // Two cookies must not share a token, so a token read from one browser is useless in another.
  ASSERT_NE(token, token_for(other));
  const std::string jar = "HTTP_COOKIE=id_csrf=" + cookie;
  const struct {
    // The Origin must match ours exactly: a prefix, a longer port or a trailing slash fails, and
    // "null" fails even with a same-origin fetch. Without an Origin, a missing Sec-Fetch-Site or
    // "same-origin" passes, but "same-site" does not.
    const char* what;
    std::vector<std::string> env;
    std::string body;
    bool ok;
  } cases[] = {
      {"same origin", {jar, "HTTP_ORIGIN=http://127.0.0.1:8080"}, "csrf=" + token, true},
      {"no Origin, same-origin fetch", {jar, "HTTP_SEC_FETCH_SITE=same-origin"}, "csrf=" + token, true},
      {"no Origin at all", {jar}, "a=1&csrf=" + token, true},
      {"another origin", {jar, "HTTP_ORIGIN=http://evil.test"}, "csrf=" + token, false},
      {"another port", {jar, "HTTP_ORIGIN=http://127.0.0.1:8081"}, "csrf=" + token, false},
      // A planted cookie and its token posted from a sandboxed frame or a data: page.
      {"opaque origin", {jar, "HTTP_ORIGIN=null"}, "csrf=" + token, false},
      {"opaque origin, same-origin fetch", {jar, "HTTP_ORIGIN=null", "HTTP_SEC_FETCH_SITE=same-origin"},
       "csrf=" + token, false},
      {"an origin that only begins like ours", {jar, "HTTP_ORIGIN=http://127.0.0.1:8080.evil.test"},
       "csrf=" + token, false},
      {"a longer port", {jar, "HTTP_ORIGIN=http://127.0.0.1:80801"}, "csrf=" + token, false},
      {"ours with a path", {jar, "HTTP_ORIGIN=http://127.0.0.1:8080/"}, "csrf=" + token, false},
      {"opaque origin from another site", {jar, "HTTP_ORIGIN=null", "HTTP_SEC_FETCH_SITE=cross-site"},
       "csrf=" + token, false},
      {"cross-site fetch", {jar, "HTTP_SEC_FETCH_SITE=cross-site"}, "csrf=" + token, false},
      {"same-site fetch", {jar, "HTTP_SEC_FETCH_SITE=same-site"}, "csrf=" + token, false},
      {"no token", {jar}, "a=1", false},
      {"empty token", {jar}, "csrf=", false},
      {"token cut", {jar}, "csrf=" + token.substr(0, 42), false},
      {"another browser's token", {jar}, "csrf=" + token_for(other), false},
      // The same key seals pending requests, under another label.
      {"the seal's tag of the cookie", {jar}, "csrf=" + web::flow_tag("pending authorization request", cookie),
       false},
      {"no cookie", {}, "csrf=" + token, false},
      {"short cookie", {"HTTP_COOKIE=id_csrf=ccc"}, "csrf=" + token, false},
  };
  for (const auto& c : cases) {
    // Each case runs in a fresh child, so nothing set by an earlier case is seen.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(post_ok(c.env, c.body), c.ok);
  }
}

}  // namespace
