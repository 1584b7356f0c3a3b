// The programs open libpq only when the database engine is used: a libpq.so.5
// that cannot be loaded (found first through LD_LIBRARY_PATH) leaves a program on
// the files untouched, and fails a program on the database as an unreachable
// database does, saying why.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "run_program.h"
#include "temp_data_dir.h"
#include "test_store.h"

namespace {

using Words = std::vector<std::string>;

struct Broken {
  const char* name;
  bool empty_file;     // an empty file, else a library without libpq's functions
  const char* reason;  // what the loader says after the library's path
};
const Broken kBroken[] = {
    {"NoLibrary", true, "file too short"},
    {"NoFunctions", false, "undefined symbol: PQclear"},
};

class PqLoaderTest : public ::testing::TestWithParam<Broken> {
 protected:
  void SetUp() override {
    // Nothing here reaches a database: once is enough.
    if (!test_store_is_files()) GTEST_SKIP() << "needs no database";
    dir_.emplace();
    if (GetParam().empty_file) {
      lib_dir_ = dir_->root() + "/lib";
      command_output("mkdir '" + lib_dir_ + "'");
      TempDataDir::write_file(lib_dir_ + "/libpq.so.5", "");
    } else {
      lib_dir_ = ZEB_BINARY_DIR "/pq-without-functions";
    }
    // A database whose server is not there.
    no_server_ = "host=" + dir_->root() + "/no-server dbname=identity";
  }

  // Runs program with the data directory, the broken libpq when broken, and
  // the database named by store (none: the files).
  ProgramResult run(const char* program, const Words& args, bool broken, const std::string& store,
                    const Words& extra = {}) const {
    Words env = {"IDENTITY_DATA_DIR=" + dir_->data_dir()};
    if (broken) env.push_back("LD_LIBRARY_PATH=" + lib_dir_);
    if (!store.empty()) env.push_back("IDENTITY_STORE=" + store);
    env.insert(env.end(), extra.begin(), extra.end());
    return run_program(program, env, "", dir_->root(), args);
  }

  // The lines server.log got since the last call, without their times.
  std::vector<std::string> take_log() const {
    const std::string path = dir_->path("server.log");
    std::vector<std::string> out;
    if (!TempDataDir::exists(path)) return out;
    for (const std::string& line : lines(TempDataDir::read_file(path))) out.push_back(line.substr(line.find("store ")));
    command_output("rm '" + path + "'");
    return out;
  }

  std::optional<TempDataDir> dir_;
  std::string lib_dir_;
  std::string no_server_;
};

const Words kSignOut = {"REQUEST_METHOD=GET", "HTTP_COOKIE=id_session=unknown-session"};

// Neither a sign-out nor the administration of users on the files loads libpq.
TEST_P(PqLoaderTest, ProgramsOnTheFilesNeverLoadIt) {
  const struct {
    const char* program;
    Words args;
  } runs[] = {{ZEB_END_SESSION, {}}, {ZEB_PROGRAM, {"users", "list"}}};
  for (const auto& r : runs) {
    SCOPED_TRACE(r.program);
    ProgramResult good = run(r.program, r.args, false, "", kSignOut);
    ASSERT_EQ(good.exit_code, 0) << good.err;
    ProgramResult with_broken = run(r.program, r.args, true, "", kSignOut);
    EXPECT_EQ(with_broken.exit_code, 0) << with_broken.err;
    EXPECT_EQ(with_broken.out, good.out);
    EXPECT_EQ(with_broken.err, good.err);
  }
  EXPECT_EQ(take_log(), std::vector<std::string>{});
}

// On the database, a libpq that cannot be loaded is a database that cannot be
// reached: the same answer, the same log lines with the loader's reason, and the
// store commands refuse with it.
TEST_P(PqLoaderTest, ProgramsOnTheDatabaseFailAsWithoutTheDatabase) {
  const std::string why = "cannot load libpq: " + lib_dir_ + "/libpq.so.5: " + GetParam().reason;

  ProgramResult unreachable = run(ZEB_END_SESSION, {}, false, no_server_, kSignOut);
  const std::vector<std::string> unreachable_log = take_log();
  ASSERT_FALSE(unreachable_log.empty());
  ProgramResult r = run(ZEB_END_SESSION, {}, true, no_server_, kSignOut);
  EXPECT_EQ(r.exit_code, unreachable.exit_code);
  EXPECT_EQ(r.out, unreachable.out);
  EXPECT_EQ(take_log(), std::vector<std::string>(unreachable_log.size(),
                                                 "store postgresql: tokens.json: connect failed: " + why));

  const Words commands[] = {{"store", "init"}, {"store", "copy", "--to", no_server_}};
  for (const Words& args : commands) {
    SCOPED_TRACE(args[1]);
    r = run(ZEB_PROGRAM, args, true, no_server_);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "identity-admin: " + args[0] + " " + args[1] + ": " + why + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(BrokenLibpq, PqLoaderTest, ::testing::ValuesIn(kBroken),
                         [](const ::testing::TestParamInfo<Broken>& info) { return std::string(info.param.name); });

}  // namespace
