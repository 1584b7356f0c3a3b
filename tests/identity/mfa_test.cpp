// The second factor on the store: enrollment, checks, recovery codes, removal, and
// the sealing key failing closed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yyjson.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "identity_common.h"
#include "run_program.h"
#include "temp_dir.h"
#include "test_store.h"

namespace {

// The fixture's clock starts here, and the enrollment date is checked against this value, so a
// change here changes that expectation too.
constexpr int64_t kStart = 1700000010;  // 10 s into a step

// Each test starts with the user alice created, a sealing key made by id_mfa_key_create and a
// fresh secret that is not yet enrolled. The helpers below compute codes from the shared fake
// clock.
class MfaTest : public TempDataDirTest {
 protected:
  // The code helper reads FakeClock::now() rather than this member, so each FakeClock::advance in
  // a test also moves the codes it computes.
  FakeClock clock{kStart};
  std::string uid;
  std::string secret;

  // The order matters: enrollment fails with -1 when the key file is absent, so the key must exist
  // before any test calls enroll().
  void SetUp() override {
    char id[64], msg[128];
    ASSERT_EQ(id_user_create_v("alice", "alice's password", nullptr, id, sizeof id, msg, sizeof msg), 0) << msg;
    uid = id;
    ASSERT_EQ(id_mfa_key_create(msg, sizeof msg), 0) << msg;
    id_mfa_new_secret s;
    // Only the base32 secret is kept; the URI is checked in its own test.
    ASSERT_EQ(id_mfa_secret_new("Zeb", "alice", &s), 0);
    secret = s.secret;
  }

  // The code of secret at the step `steps` away from now.
  std::string code(int steps = 0, const std::string& of = "") const {
    unsigned char key[64];
    size_t len = 0;
    // An empty `of` means the fixture's secret. The decoded key must fit in 64 bytes.
    EXPECT_EQ(id_base32_decode((of.empty() ? secret : of).c_str(), key, sizeof key, &len), 0);
    char out[8];
    // The time is now plus whole periods, so steps = -1 gives the code of the previous step and
    // steps = 1 the next, with the same 10 s offset into the step.
    EXPECT_EQ(id_totp_code(key, len, FakeClock::now() + steps * ID_TOTP_PERIOD, 6, out, sizeof out), 0);
    return out;
  }
  // Enrolls with the current step's code, which spends that step. A later check at the same step
  // is refused, so most tests advance the clock first.
  id_mfa_recovery_codes enroll() {
    id_mfa_recovery_codes codes;
    EXPECT_EQ(id_mfa_enroll(uid.c_str(), secret.c_str(), code().c_str(), &codes), 0);
    return codes;
  }
  std::string users() const { return dir.read_store("users.json"); }
  std::string server_log() const {
    std::string path = dir.path("server.log");
    // Returns an empty string when there is no log yet, so a test can take the log's length before
    // a call and read only what the call appended.
    return TempDataDir::exists(path) ? TempDataDir::read_file(path) : "";
  }
  int recovery_left() const {
    id_mfa_status s;
    EXPECT_EQ(id_mfa_status_get(uid.c_str(), &s), 0);
    return s.recovery_left;
  }
};

// The key is looked up relative to the working directory, not in the data directory. It must be 32
// bytes with mode 0600. A second create returns -2 with a message and leaves the bytes as they
// were.
TEST_F(MfaTest, TheKeyFileIsMadeOnceAndNeverReplaced) {
  struct stat st;
  ASSERT_EQ(stat("mfa.key", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_FALSE(TempDataDir::exists(dir.path("mfa.key")));
  std::string key = TempDataDir::read_file("mfa.key");
  char msg[128];
  EXPECT_EQ(id_mfa_key_create(msg, sizeof msg), -2);
  EXPECT_NE(std::string(msg).find("mfa.key exists"), std::string::npos) << msg;
  EXPECT_EQ(TempDataDir::read_file("mfa.key"), key);
}

TEST_F(MfaTest, NewSecretsAre160RandomBitsWithTheirUri) {
  id_mfa_new_secret a, b;
  ASSERT_EQ(id_mfa_secret_new("Zeb Identity", "alice@example.org", &a), 0);
  ASSERT_EQ(id_mfa_secret_new("Zeb Identity", "alice@example.org", &b), 0);
  // 32 base32 characters at 5 bits each give 160 bits. Two calls with the same labels must still
  // differ.
  EXPECT_EQ(std::strlen(a.secret), 32u);
  EXPECT_STRNE(a.secret, b.secret);
  // A space is encoded as %20 and @ as %40, in both the label and the issuer.
  EXPECT_EQ(std::string(a.uri), "otpauth://totp/Zeb%20Identity:alice%40example.org?secret=" +
                                    std::string(a.secret) +
                                    "&issuer=Zeb%20Identity&algorithm=SHA1&digits=6&period=30");
  // An empty issuer is rejected, and the output secret is left empty rather than half filled.
  EXPECT_EQ(id_mfa_secret_new("", "alice", &a), -1);
  EXPECT_STREQ(a.secret, "");
}

TEST_F(MfaTest, EnrollmentSavesOnlyAfterAValidCode) {
  const std::string before = users();
  id_mfa_recovery_codes codes;
  // Filling the output with 'x' shows whether a failed enrollment wrote any recovery codes.
  std::memset(&codes, 'x', sizeof codes);
  // Two steps away on either side is outside the window, so it gets the same -2 as a malformed
  // code.
  for (int steps : {-2, 2}) EXPECT_EQ(id_mfa_enroll(uid.c_str(), secret.c_str(), code(steps).c_str(), &codes), -2);
  for (const char* wrong : {"", "12345", "abcdef", "1234567"})
    EXPECT_EQ(id_mfa_enroll(uid.c_str(), secret.c_str(), wrong, &codes), -2) << wrong;
  // A secret that is not base32, or that decodes too short, gives -4. This is checked before the
  // user lookup that gives -1.
  EXPECT_EQ(id_mfa_enroll(uid.c_str(), "not base32!", "123456", &codes), -4);
  EXPECT_EQ(id_mfa_enroll(uid.c_str(), "MZXW6YTBOI", code().c_str(), &codes), -4);  // 6 bytes
  EXPECT_EQ(id_mfa_enroll("usr_nobody", secret.c_str(), code().c_str(), &codes), -1);
  EXPECT_EQ(users(), before);
  EXPECT_EQ(codes.codes[0][0], 'x');
  EXPECT_EQ(id_mfa_has_factor(uid.c_str()), 0);

  // One step back is still inside the window at enrollment, so that step is accepted and spent
  // here.
  ASSERT_EQ(id_mfa_enroll(uid.c_str(), secret.c_str(), code(-1).c_str(), &codes), 0);
  std::vector<std::string> shown;
  for (const auto& c : codes.codes) {
    std::string s = c;
    EXPECT_EQ(s.size(), 11u);
    EXPECT_EQ(s[5], '-');
    // Each code has two groups of five lowercase base32 characters joined by a dash.
    EXPECT_EQ(s.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567-"), std::string::npos) << s;
    shown.push_back(s);
  }
  std::sort(shown.begin(), shown.end());
  // After sorting, std::unique returns end() only when no two codes are equal.
  EXPECT_EQ(std::unique(shown.begin(), shown.end()), shown.end());
  // Neither the secret nor a recovery code is stored as it was shown.
  const std::string stored = users();
  EXPECT_EQ(stored.find(secret), std::string::npos);
  // Only the first five characters are searched. This also catches a code stored without its dash.
  for (const std::string& s : shown) EXPECT_EQ(stored.find(s.substr(0, 5)), std::string::npos);
  EXPECT_NE(stored.find("\"last_step\""), std::string::npos);
  id_mfa_status st;
  ASSERT_EQ(id_mfa_status_get(uid.c_str(), &st), 0);
  EXPECT_EQ(st.enrolled, 1);
  EXPECT_EQ(st.added, kStart);
  EXPECT_EQ(st.recovery_left, 10);
  // A second factor is refused, and the first one stays as it was.
  EXPECT_EQ(id_mfa_enroll(uid.c_str(), secret.c_str(), code(1).c_str(), &codes), -3);
  EXPECT_EQ(users(), stored);
  // The step the enrollment used is spent.
  EXPECT_EQ(id_mfa_verify(uid.c_str(), code(-1).c_str()), ID_MFA_REFUSED);
}

// Each case runs ten steps after the last accepted one, so that only the window
// decides.
TEST_F(MfaTest, CodesOneStepEitherSideAreAcceptedTwoAreNot) {
  enroll();
  const struct {
    int steps;
    int want;
  } cases[] = {{-2, ID_MFA_REFUSED}, {-1, ID_MFA_TOTP}, {0, ID_MFA_TOTP}, {1, ID_MFA_TOTP}, {2, ID_MFA_REFUSED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    // Ten periods between checks keep every tested step after the last accepted one. Without this,
    // the spent step would refuse the -1 case.
    FakeClock::advance(10 * ID_TOTP_PERIOD);
    EXPECT_EQ(id_mfa_verify(uid.c_str(), code(c.steps).c_str()), c.want);
  }
  EXPECT_EQ(id_mfa_verify(uid.c_str(), "12345"), ID_MFA_REFUSED);
  EXPECT_EQ(id_mfa_verify(uid.c_str(), ""), ID_MFA_REFUSED);
}

// The code fields take blanks, as apps show a code in two groups: blanks are left
// out of a code, and what remains must be six digits.
TEST_F(MfaTest, BlanksInACodeAreLeftOut) {
  enroll();
  const struct {
    const char* what;
    std::string (*typed)(const std::string&);
    int want;
  } cases[] = {
      {"two groups", [](const std::string& c) { return c.substr(0, 3) + " " + c.substr(3); }, ID_MFA_TOTP},
      {"blanks around", [](const std::string& c) { return " " + c + " "; }, ID_MFA_TOTP},
      {"a digit short", [](const std::string& c) { return c.substr(0, 3) + " " + c.substr(3, 2); }, ID_MFA_REFUSED},
      {"a digit more", [](const std::string& c) { return c.substr(0, 3) + " " + c.substr(3) + "0"; }, ID_MFA_REFUSED},
      {"blanks only", [](const std::string&) { return std::string("      "); }, ID_MFA_REFUSED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock::advance(10 * ID_TOTP_PERIOD);
    // Each case is checked against a fresh step, so an accepted case cannot spend the code for the
    // next one.
    EXPECT_EQ(id_mfa_verify(uid.c_str(), c.typed(code()).c_str()), c.want);
  }
}

TEST_F(MfaTest, ACodeWorksOnceAndNoEarlierStepAfterIt) {
  enroll();
  FakeClock::advance(5 * ID_TOTP_PERIOD);
  // Both codes are taken before verifying, at the same clock time.
  const std::string now = code(), earlier = code(-1);
  ASSERT_EQ(id_mfa_verify(uid.c_str(), now.c_str()), ID_MFA_TOTP);
  const std::string after = users();
  EXPECT_EQ(id_mfa_verify(uid.c_str(), now.c_str()), ID_MFA_REFUSED);
  EXPECT_EQ(id_mfa_verify(uid.c_str(), earlier.c_str()), ID_MFA_REFUSED);
  // A refusal writes nothing to the store.
  EXPECT_EQ(users(), after);
  // The next step is still later than the spent one, so it is accepted.
  EXPECT_EQ(id_mfa_verify(uid.c_str(), code(1).c_str()), ID_MFA_TOTP);
}

TEST_F(MfaTest, RecoveryCodesWorkOnceEach) {
  id_mfa_recovery_codes codes = enroll();
  std::string typed = codes.codes[3];
  // The code is typed uppercase with a blank in place of the dash, and it is still accepted as a
  // recovery code.
  for (char& c : typed) c = c == '-' ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(id_mfa_verify(uid.c_str(), typed.c_str()), ID_MFA_RECOVERY);
  EXPECT_EQ(recovery_left(), 9);
  EXPECT_EQ(id_mfa_verify(uid.c_str(), codes.codes[3]), ID_MFA_REFUSED);
  // A well-formed code that was never issued is refused. An issued code with one extra character
  // is refused too.
  EXPECT_EQ(id_mfa_verify(uid.c_str(), "aaaaa-aaaaa"), ID_MFA_REFUSED);
  std::string longer = std::string(codes.codes[0]) + "a";
  EXPECT_EQ(id_mfa_verify(uid.c_str(), longer.c_str()), ID_MFA_REFUSED);
  // Failed recovery attempts do not use up a code; the count stays at 9.
  EXPECT_EQ(recovery_left(), 9);
  EXPECT_EQ(id_mfa_verify(uid.c_str(), codes.codes[9]), ID_MFA_RECOVERY);
  EXPECT_EQ(recovery_left(), 8);
}

// Both checks of one code wait for the user store; the step saved by the first
// refuses the second.
TEST_F(MfaTest, TwoChecksOfOneCodeAtOnceLetExactlyOneIn) {
  id_mfa_recovery_codes codes = enroll();
  FakeClock::advance(3 * ID_TOTP_PERIOD);
  for (const std::string& c : {code(), std::string(codes.codes[0])}) {
    SCOPED_TRACE(c);
    // Two calls run while users.json is held, so both wait. Sorting the results makes the check
    // independent of which call wins.
    std::vector<int> rcs = run_held_at_store(dir.data_dir(), "users.json", 2, [&](int) {
      return id_mfa_verify(uid.c_str(), c.c_str());
    });
    std::sort(rcs.begin(), rcs.end());
    // A six-character input is the TOTP code; the eleven-character one is the recovery code.
    int kind = c.size() == 6 ? ID_MFA_TOTP : ID_MFA_RECOVERY;
    EXPECT_EQ(rcs, (std::vector<int>{ID_MFA_REFUSED, kind}));
  }
}

TEST_F(MfaTest, WithoutTheRightKeyEveryCheckFailsClosedWithALogLine) {
  id_mfa_recovery_codes codes = enroll();
  char other[64], msg[128];
  ASSERT_EQ(id_user_create_v("bob", "bob's password", nullptr, other, sizeof other, msg, sizeof msg), 0);
  const std::string good_key = TempDataDir::read_file("mfa.key");
  const std::string sealed_users = users();
  // Finds the string value of "sealed" and toggles one character near its end between A and B. The
  // value always changes, and its length stays the same.
  auto flip_tag = [](std::string s) {
    size_t at = s.find("\"sealed\"");
    at = s.find('"', s.find(':', at)) + 1;
    size_t end = s.find('"', at);
    char& c = s[end - 4];  // inside the tag, all six bits whole
    c = c == 'A' ? 'B' : 'A';
    return s;
  };
  // The sealed secret of alice moved into bob's record, unchanged.
  auto move_to_bob = [&](const std::string& s) {
    yyjson_doc* in = yyjson_read(s.data(), s.size(), 0);
    yyjson_mut_doc* doc = yyjson_doc_mut_copy(in, nullptr);
    yyjson_doc_free(in);
    yyjson_mut_val* root = yyjson_mut_doc_get_root(doc);
    yyjson_mut_val* mfa = yyjson_mut_obj_remove_key(yyjson_mut_arr_get(root, 0), "mfa");
    yyjson_mut_obj_add_val(doc, yyjson_mut_arr_get(root, 1), "mfa", mfa);
    char* text = yyjson_mut_write(doc, 0, nullptr);
    std::string out = text ? text : "";
    free(text);
    yyjson_mut_doc_free(doc);
    return out;
  };
  const struct {
    const char* what;
    std::string key;  // "" removes the file
    std::string users;
    const char* user;
    std::string log;
  } cases[] = {
      {"missing key", "", sealed_users, uid.c_str(), "mfa: the sealing key mfa.key is missing"},
      {"short key", good_key.substr(0, 31), sealed_users, uid.c_str(), "is 31 bytes, not 32"},
      {"another key", std::string(32, 'k'), sealed_users, uid.c_str(), "does not open the stored secret of user " + uid},
      {"tampered tag", good_key, flip_tag(sealed_users), uid.c_str(), "does not open the stored secret"},
      {"another user's secret", good_key, move_to_bob(sealed_users), other, "does not open the stored secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case advances ten steps so the code has not been spent. Each case then rewrites both
    // the key file and the store, so no case depends on the one before.
    FakeClock::advance(10 * ID_TOTP_PERIOD);
    std::remove("mfa.key");
    if (!c.key.empty()) TempDataDir::write_file(dir.root() + "/mfa.key", c.key);
    dir.write_store("users.json", c.users);
    const std::string before = users(), log = server_log();
    // Both a TOTP code and a recovery code give -1 rather than a refusal. The store stays
    // unchanged, so no step or recovery code is spent.
    EXPECT_EQ(id_mfa_verify(c.user, code().c_str()), -1);
    EXPECT_EQ(id_mfa_verify(c.user, codes.codes[0]), -1);
    EXPECT_EQ(users(), before);
    // Only the text appended during this case is searched for the expected log line.
    std::string added = server_log().substr(log.size());
    EXPECT_NE(added.find(c.log), std::string::npos) << added;
  }
  // Enrollment too: nothing is stored without a key.
  std::remove("mfa.key");
  const std::string before = users();
  // No output buffer is passed, because the call must fail before any codes are made.
  EXPECT_EQ(id_mfa_enroll(other, secret.c_str(), code().c_str(), nullptr), -1);
  EXPECT_EQ(users(), before);
  // The right key back in place opens the secret again.
  TempDataDir::write_file(dir.root() + "/mfa.key", good_key);
  dir.write_store("users.json", sealed_users);
  // The current step was never accepted during the failing cases, so this proves they spent
  // nothing.
  EXPECT_EQ(id_mfa_verify(uid.c_str(), code().c_str()), ID_MFA_TOTP);
}

std::string python(const std::string& args) {
  // Runs the helper script and keeps only the first line of its output.
  return lines(command_output("python3 " ZEB_SOURCE_DIR "/tests/identity/mfa_interop.py " + args)).at(0);
}

// The stored secret is AES-256-GCM as an independent implementation reads and
// writes it: nonce | ciphertext | tag, the user id as additional data.
TEST_F(MfaTest, TheSealedSecretInteroperates) {
  enroll();
  // Returns the start and end offsets of the "sealed" string value, without its quotes.
  auto sealed_of = [&](const std::string& text) {
    size_t at = text.find("\"sealed\"");
    at = text.find('"', text.find(':', at)) + 1;
    return std::make_pair(at, text.find('"', at));
  };
  std::string text = users();
  auto [at, end] = sealed_of(text);
  const std::string key = dir.root() + "/mfa.key";
  EXPECT_EQ(python("open " + key + " " + uid + " " + text.substr(at, end - at)), secret);
  // The user id is the additional data, so opening the value under another id fails.
  EXPECT_EQ(python("open " + key + " usr_other " + text.substr(at, end - at)), "bad");
  // Sealed by the other side, the secret opens here and its codes are accepted.
  text.replace(at, end - at, python("seal " + key + " " + uid + " " + secret));
  dir.write_store("users.json", text);
  // Moves one period past the step spent at enrollment, so the helper's code falls on an unspent
  // step.
  FakeClock::advance(ID_TOTP_PERIOD);
  std::string code = python("totp " + secret + " " + std::to_string(FakeClock::now()));
  EXPECT_EQ(id_mfa_verify(uid.c_str(), code.c_str()), ID_MFA_TOTP);
}

TEST_F(MfaTest, WrongCodesCountTowardTheAccountsThrottle) {
  enroll();
  FakeClock::advance(10 * ID_TOTP_PERIOD);
  char msg[256];
  std::string wrong = code();
  // Changing the first digit makes the code wrong for the current step, without touching the
  // clock.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(id_mfa_signin_check(uid.c_str(), "alice", "192.0.2.7", wrong.c_str(), msg, sizeof msg), ID_MFA_REFUSED);
  // Three wrong codes through the sign-in check lock the account's login throttle.
  EXPECT_FALSE(id_login_allowed("alice", nullptr, msg, sizeof msg));
  const std::string before = users();
  // While the throttle holds, the call returns -2 with a message before it looks at the code.
  EXPECT_EQ(id_mfa_signin_check(uid.c_str(), "alice", "192.0.2.7", code().c_str(), msg, sizeof msg), -2);
  EXPECT_NE(std::string(msg), "");
  EXPECT_EQ(users(), before);  // the code was not looked at, and stays good
  FakeClock::advance(31);
  // Once the throttle lets the call through, the same step's code is accepted. An accepted code
  // reopens the account for login.
  EXPECT_EQ(id_mfa_signin_check(uid.c_str(), "alice", "192.0.2.7", code().c_str(), msg, sizeof msg), ID_MFA_TOTP);
  EXPECT_TRUE(id_login_allowed("alice", nullptr, msg, sizeof msg));
}

TEST_F(MfaTest, RemovalTakesTheFactorAndItsRecoveryCodes) {
  // Removal before enrollment returns -2, the same as a second removal after the factor is gone.
  EXPECT_EQ(id_mfa_remove(uid.c_str()), -2);
  id_mfa_recovery_codes codes = enroll();
  ASSERT_EQ(id_mfa_has_factor(uid.c_str()), 1);
  ASSERT_EQ(id_mfa_remove(uid.c_str()), 0);
  EXPECT_EQ(id_mfa_has_factor(uid.c_str()), 0);
  // The whole "mfa" member is removed, and the recovery codes go with it.
  EXPECT_EQ(users().find("\"mfa\""), std::string::npos);
  EXPECT_EQ(id_mfa_verify(uid.c_str(), codes.codes[0]), ID_MFA_REFUSED);
  EXPECT_EQ(id_mfa_remove(uid.c_str()), -2);
  // An unknown, an empty and a null user id all give -1 from each of the three calls.
  for (const char* nobody : {"usr_nobody", "", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(id_mfa_remove(nobody), -1);
    EXPECT_EQ(id_mfa_has_factor(nobody), -1);
    EXPECT_EQ(id_mfa_verify(nobody, "123456"), -1);
  }
  // The user's other members are untouched by the round trip.
  id_user u;
  ASSERT_TRUE(id_user_find_by_id(uid.c_str(), &u));
  // The password hash still verifies after the store was rewritten by enrollment and removal.
  EXPECT_TRUE(id_verify_password("alice's password", u.pass_hash));
}

}  // namespace
