/*
 * Checks how id_get_config builds its settings: built-in defaults first, then a config.json in the
 * fixture's directory, then the IDENTITY_* variables, with HTTP_HOST used for the base URL only
 * when none is configured. Before each case, EnvGuard clears every variable the code reads and the
 * file is removed, so no case sees what an earlier one left behind. The other tests cover creation
 * of the data directory, truncation of long values, id_get_file_path, and id_config_pin, which
 * freezes the settings for the whole process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "identity_common.h"
#include "temp_dir.h"

namespace {

// Sets or clears environment variables for one scope.
class EnvGuard {
 public:
  // Clearing on entry keeps values from earlier tests out; clearing again on exit keeps this
  // scope's values out of later ones.
  EnvGuard() {
    for (const char* n : kNames) unsetenv(n);
  }
  ~EnvGuard() {
    for (const char* n : kNames) unsetenv(n);
  }
  // The final 1 tells setenv to overwrite any value set before.
  void set(const char* name, const char* value) { setenv(name, value, 1); }

 private:
  static constexpr const char* kNames[] = {"IDENTITY_DATA_DIR", "IDENTITY_PORT", "IDENTITY_ADMIN_SECRET",
                                           "IDENTITY_BASE_URL", "HTTP_HOST"};
};

// One row of the table: the file text, the variables to set, and the four fields id_get_config
// must produce from them.
struct Case {
  const char* name;
  const char* config_json;  // null: no file
  std::vector<std::pair<const char*, const char*>> env;
  const char* data_dir;
  int port;
  const char* base_url;
  const char* admin_secret;
};

class ConfigTest : public TempDataDirTest {};

TEST_F(ConfigTest, SourcesMergeInOrder) {
  const Case cases[] = {
      {"defaults", nullptr, {}, "data", 8080, "http://127.0.0.1:8080", ""},
      {"real port ignored", R"({"port":81.5})", {}, "data", 8080, "http://127.0.0.1:8080", ""},
      {"string port ignored", R"({"port":"81"})", {}, "data", 8080, "http://127.0.0.1:8080", ""},
      {"integer port", R"({"port":81})", {}, "data", 81, "http://127.0.0.1:81", ""},
      {"port low 32 bits", R"({"port":4294967297})", {}, "data", 1, "http://127.0.0.1:1", ""},
      {"file values", R"({"data_dir":"d2","base_url":"https://id.example/","admin_secret":"s","data_dir":"ignored"})",
       {}, "d2", 8080, "https://id.example", "s"},
      {"one slash only", R"({"base_url":"http://h//"})", {}, "data", 8080, "http://h/", ""},
      {"array root ignored", R"([{"port":81}])", {}, "data", 8080, "http://127.0.0.1:8080", ""},
      {"invalid file ignored", R"({"port":81,})", {}, "data", 8080, "http://127.0.0.1:8080", ""},
      {"env wins", R"({"port":81,"base_url":"http://file"})",
       {{"IDENTITY_PORT", "9000"}, {"IDENTITY_BASE_URL", "http://env/"}, {"IDENTITY_ADMIN_SECRET", "x"},
        {"IDENTITY_DATA_DIR", "envdata"}},
       "envdata", 9000, "http://env", "x"},
      {"port not a number", nullptr, {{"IDENTITY_PORT", "abc"}}, "data", 0, "http://127.0.0.1:0", ""},
      {"empty env ignored", nullptr, {{"IDENTITY_DATA_DIR", ""}, {"IDENTITY_PORT", ""}}, "data", 8080,
       "http://127.0.0.1:8080", ""},
      {"host fallback", nullptr, {{"HTTP_HOST", "id.test:8443"}}, "data", 8080, "http://id.test:8443", ""},
      {"configured url beats host", R"({"base_url":"http://conf"})", {{"HTTP_HOST", "h"}}, "data", 8080,
       "http://conf", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    // Removing the previous case's file makes a null config_json truly mean no file.
    std::remove("config.json");
    if (c.config_json) TempDataDir::write_file("config.json", c.config_json);
    for (auto& [k, v] : c.env) env.set(k, v);
    id_config cfg;
    // Filling the struct with 0x5a bytes makes any field that id_get_config leaves unset show up
    // as garbage rather than pass by chance.
    memset(&cfg, 0x5a, sizeof cfg);
    id_get_config(&cfg);
    EXPECT_STREQ(cfg.data_dir, c.data_dir);
    EXPECT_EQ(cfg.port, c.port);
    EXPECT_STREQ(cfg.base_url, c.base_url);
    EXPECT_STREQ(cfg.admin_secret, c.admin_secret);
    struct stat st{};
    // The data directory must exist after every read, even one that used only defaults.
    EXPECT_EQ(stat(c.data_dir, &st), 0) << "data directory not created";
  }
}

TEST_F(ConfigTest, DataDirectoryIsCreatedWithParentsAndPrivateMode) {
  EnvGuard env;
  // With umask 0 the mode checked below is exactly what the code asked for; the old mask is
  // restored right after.
  mode_t old = umask(0);
  env.set("IDENTITY_DATA_DIR", "a/b/c");
  id_config cfg;
  id_get_config(&cfg);
  id_get_config(&cfg);  // again: nothing changes, nothing fails
  umask(old);
  for (const char* d : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(d);
    struct stat st{};
    ASSERT_EQ(stat(d, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // An existing directory keeps its mode.
  mkdir("open", 0755);
  // mkdir's mode is reduced by the restored umask, so chmod sets 0755 exactly.
  chmod("open", 0755);
  env.set("IDENTITY_DATA_DIR", "open");
  id_get_config(&cfg);
  struct stat st{};
  ASSERT_EQ(stat("open", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(ConfigTest, LongValuesAreCut) {
  EnvGuard env;
  std::string long_url = "http://" + std::string(400, 'h');
  env.set("IDENTITY_BASE_URL", long_url.c_str());
  id_config cfg;
  id_get_config(&cfg);
  // The 407-character URL comes back as 255 characters.
  EXPECT_EQ(strlen(cfg.base_url), 255u);
}

TEST_F(ConfigTest, FilePathJoinsDataDir) {
  char path[1024];
  id_get_file_path("users.json", path, sizeof path);
  // The name is joined to the fixture's data directory.
  EXPECT_EQ(std::string(path), dir.path("users.json"));
}

// A pinned configuration outlives changes of the file and the variables; pinning
// is for the whole process, so it is tried in a child of its own.
TEST_F(ConfigTest, PinnedConfigurationStaysAsRead) {
  EnvGuard env;
  TempDataDir::write_file("config.json", R"({"base_url":"http://pinned","port":81})");
  env.set("IDENTITY_DATA_DIR", "pinned-data");
  pid_t pid = fork();
  if (pid == 0) {
    id_config_pin();
    TempDataDir::write_file("config.json", R"({"base_url":"http://changed","port":82})");
    setenv("IDENTITY_DATA_DIR", "changed-data", 1);
    id_config cfg;
    id_get_config(&cfg);
    struct stat st{};
    // Besides the old values, the child checks that "changed-data" was never created.
    bool same = std::string(cfg.data_dir) == "pinned-data" && std::string(cfg.base_url) == "http://pinned" &&
                cfg.port == 81 && stat("pinned-data", &st) == 0 && stat("changed-data", &st) != 0;
    // _exit ends the child without running the exit handlers and test teardown it inherited from
    // the parent.
    _exit(same ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // This process never pinned: it reads afresh.
  TempDataDir::write_file("config.json", R"({"base_url":"http://again"})");
  id_config cfg;
  // The parent's read sees the file as just rewritten.
  id_get_config(&cfg);
  EXPECT_STREQ(cfg.base_url, "http://again");
}

}  // namespace
