// The token-side programs behind a real lighttpd with mod_cgi, driven with curl as
// a relying party would: the Authorization header reaches the programs, and the
// statuses and headers of the answers come through.
#include "lighttpd_server.h"
#include "token_fixture.h"

namespace {

class TokenHttpTest : public TokenProgramTest {
 protected:
  void SetUp() override {
    TokenProgramTest::SetUp();
    if (!lighttpd_test::installed()) GTEST_SKIP() << "lighttpd is not installed (scripts/setup)";
    std::vector<std::string> programs;
    for (const char* p : {"token", "userinfo", "revoke", "introspect"}) programs.push_back(program_path(p));
    server.start(dir.root() + "/run", dir.data_dir(), programs);
  }
  void TearDown() override { server.stop(); }

  std::string curl(const std::vector<std::string>& args) { return lighttpd_test::Server::curl(args); }
  static bool has_line(const std::string& r, const std::string& line) { return lighttpd_test::Server::has_line(r, line); }

  lighttpd_test::Server server;
};

TEST_F(TokenHttpTest, CodeToUserinfoToRevocation) {
  std::string code = code_for(client_id, nullptr, nullptr, "openid profile");
  std::string r = curl({"-u", client_id + ":" + client_secret, "-d", "grant_type=authorization_code", "-d",
                        "code=" + code, "-d", "redirect_uri=" + kRpUriEncoded, server.base() + "/token"});
  EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
  EXPECT_TRUE(has_line(r, "Cache-Control: no-store")) << r;
  EXPECT_TRUE(has_line(r, "Pragma: no-cache")) << r;
  std::string access = json_member(body_of(r), "access_token");

  std::string expected = "{\"sub\":\"" + user_id + "\",\"preferred_username\":\"alice\"}\n";
  r = curl({"-H", "Authorization: Bearer " + access, server.base() + "/userinfo"});
  EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
  EXPECT_EQ(body_of(r), expected);

  r = curl({"-u", client_id + ":" + client_secret, "-d", "token=" + access, server.base() + "/revoke"});
  EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
  r = curl({"-H", "Authorization: Bearer " + access, server.base() + "/userinfo"});
  EXPECT_EQ(r.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << r;
  EXPECT_TRUE(has_line(r, "WWW-Authenticate: Bearer error=\"invalid_token\"")) << r;
  r = curl({"-u", client_id + ":" + client_secret, "-d", "token=" + access, server.base() + "/introspect"});
  EXPECT_EQ(body_of(r), "{\"active\":false}\n");

  // A wrong secret is challenged, and a GET is refused.
  r = curl({"-u", client_id + ":wrong", "-d", "grant_type=authorization_code", "-d", "code=" + code,
            server.base() + "/token"});
  EXPECT_EQ(r.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << r;
  EXPECT_TRUE(has_line(r, "WWW-Authenticate: Basic realm=\"clients\"")) << r;
  r = curl({"-X", "GET", server.base() + "/token"});
  EXPECT_EQ(r.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << r;
  EXPECT_TRUE(has_line(r, "Allow: POST")) << r;
}

}  // namespace
