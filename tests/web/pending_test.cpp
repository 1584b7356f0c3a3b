#include <gtest/gtest.h>

#include <string>

#include "fake_clock.h"
#include "run_program.h"
#include "temp_dir.h"
#include "web.h"

namespace {

class PendingTest : public TempDataDirTest {
 protected:
  FakeClock clock{1700000000};
  web::Request sample() {
    web::Request r;
    r.client_id = "client_a";
    r.redirect_uri = "https://rp.test/cb?x=1&y=2";
    r.response_type = "code";
    r.scope = "openid profile";
    r.state = "s t&a=t\xC3\xA9";
    r.nonce = "n%00";
    r.code_challenge = std::string(43, 'c');
    r.code_challenge_method = "S256";
    r.prompt = "login consent";
    r.max_age = "60";
    r.login_hint = "alice";
    r.user_id = "usr_1";
    return r;
  }
};

TEST_F(PendingTest, SealedRequestComesBackWhole) {
  web::Request r = sample();
  std::string sealed = web::seal(r);
  ASSERT_FALSE(sealed.empty());
  web::Request back;
  ASSERT_TRUE(web::unseal(sealed.c_str(), &back));
  EXPECT_EQ(back.client_id, r.client_id);
  EXPECT_EQ(back.redirect_uri, r.redirect_uri);
  EXPECT_EQ(back.state, r.state);
  EXPECT_EQ(back.nonce, r.nonce);
  EXPECT_EQ(back.prompt, r.prompt);
  EXPECT_EQ(back.user_id, r.user_id);
  EXPECT_EQ(back.issued, 1700000000);
  // A request sealed again keeps its first stamp: its 10 minutes never restart.
  FakeClock::advance(300);
  ASSERT_TRUE(web::unseal(web::seal(back).c_str(), &back));
  EXPECT_EQ(back.issued, 1700000000);
}

// Short values and values made only of escaped bytes need the most room once
// percent-encoded: each comes back whole, not cut or dropped.
TEST_F(PendingTest, ShortAndFullyEscapedValuesComeBackWhole) {
  for (const char* value : {"x", "1", "%", "/?&", "/?&\xC3\xA4", "\xC3\xA4"}) {
    SCOPED_TRACE(value);
    web::Request r = sample();
    r.state = value;
    r.nonce = value;
    r.max_age = value;
    web::Request back;
    ASSERT_TRUE(web::unseal(web::seal(r).c_str(), &back));
    EXPECT_EQ(back.state, value);
    EXPECT_EQ(back.nonce, value);
    EXPECT_EQ(back.max_age, value);
  }
}

TEST_F(PendingTest, AnyChangedOrForeignTextIsRefused) {
  std::string sealed = web::seal(sample());
  web::Request out;
  out.client_id = "untouched";
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string t = sealed;
    t[i] = t[i] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(web::unseal(t.c_str(), &out)) << "changed at " << i;
  }
  size_t dot = sealed.find('.');
  for (const std::string& t : {sealed.substr(0, dot), sealed.substr(0, dot + 1), sealed + "A",
                               "." + sealed.substr(dot + 1), std::string(), std::string(".")}) {
    EXPECT_FALSE(web::unseal(t.c_str(), &out)) << t;
  }
  EXPECT_FALSE(web::unseal(nullptr, &out));
  EXPECT_EQ(out.client_id, "untouched");
}

TEST_F(PendingTest, ExpiresAfterTenMinutesAndDependsOnFlowKey) {
  std::string sealed = web::seal(sample());
  web::Request out;
  FakeClock::advance(600);
  EXPECT_TRUE(web::unseal(sealed.c_str(), &out));
  FakeClock::advance(1);
  EXPECT_FALSE(web::unseal(sealed.c_str(), &out));
  // Stamped in the future (a clock set back) by more than a few seconds.
  FakeClock::set(1700000000 - 6);
  EXPECT_FALSE(web::unseal(sealed.c_str(), &out));
  // Another provider's secret: the same text no longer unseals.
  FakeClock::set(1700000000);
  TempDataDir::write_file(dir.path("flow.key"), std::string(32, 'k'));
  EXPECT_FALSE(web::unseal(sealed.c_str(), &out));
}

// One key tags the form tokens (label "form", over the browser's cookie) and the
// sealed requests: a form token's tag never seals a request.
TEST_F(PendingTest, AFormTokensTagIsNeverASeal) {
  std::string sealed = web::seal(sample());
  std::string payload = sealed.substr(0, sealed.find('.'));
  web::Request out;
  EXPECT_FALSE(web::unseal((payload + "." + web::flow_tag("form", payload)).c_str(), &out));
  EXPECT_TRUE(web::unseal(sealed.c_str(), &out));
}

TEST_F(PendingTest, ProviderMarkersTravelSealedButAreNeverTakenFromARequest) {
  web::Request r = sample();
  r.ticket = "t-1";
  r.hint_sub = "usr_2";
  web::Request back;
  ASSERT_TRUE(web::unseal(web::seal(r).c_str(), &back));
  EXPECT_EQ(back.ticket, "t-1");
  EXPECT_EQ(back.hint_sub, "usr_2");
  ProgramResult got = run_in_child([] {
    set_environment({"REQUEST_METHOD=GET", "QUERY_STRING=client_id=c&user_id=u&ticket=t&hint_sub=h&issued=5"});
    web::Request q = web::request_from_params();
    std::printf("%s|%s|%s|%s|%lld", q.client_id.c_str(), q.user_id.c_str(), q.ticket.c_str(),
                q.hint_sub.c_str(), static_cast<long long>(q.issued));
    return 0;
  });
  EXPECT_EQ(got.out, "c||||0");
}

}  // namespace
