#include "hub/executor/executor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "log/log_testing.h"

namespace orvane::hub::executor {
namespace {

struct ScratchDir {
  std::filesystem::path dir;
  ScratchDir() {
    char tmpl[] = "/tmp/executor-test-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~ScratchDir() { std::filesystem::remove_all(dir); }
  std::string Write(const std::string& name, const std::string& text) const {
    auto p = (dir / name).string();
    std::ofstream(p) << text;
    return p;
  }
};

TEST(ParseWithPath, ReportsMissingEmptyAndBadFiles) {
  ScratchDir d;
  config::ParseEnv env;
  auto missing = ParseWithPath((d.dir / "none.yaml").string(), env);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsCode(missing.error(), std::make_error_code(std::errc::no_such_file_or_directory)))
      << missing.error().Text();

  auto empty_path = d.Write("empty.yaml", "");
  auto empty = ParseWithPath(empty_path, env);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "configuration file " + empty_path + " is empty");

  auto bad = ParseWithPath(d.Write("bad.yaml", "mixed-port: [1\n"), env);
  EXPECT_FALSE(bad) << "the parser's error comes back";
}

// Authentication follows the configured users: none clears it silently, users install one and
// say so.
TEST(Executor, UsersSetOrClearTheLocalAuthentication) {
  log::testing::LogRecorder rec;
  auto store = listener::auth::NewStore();
  Executor ex(Deps{.auth = store});
  config::Config cfg;
  cfg.general.log_level = log::LogLevel::kDebug;
  cfg.users = {{"a", "1"}, {"b", "2"}, {"a", "3"}};
  ex.ApplyConfig(cfg, false);
  auto auth = store->Authenticator();
  ASSERT_TRUE(auth);
  EXPECT_TRUE(auth->Verify("a", "3")) << "a later entry of the same user wins";
  EXPECT_FALSE(auth->Verify("a", "1"));
  EXPECT_TRUE(auth->Verify("b", "2"));
  EXPECT_EQ(rec.With("Authentication of local server updated").size(), 1u);

  cfg.users.clear();
  ex.ApplyConfig(cfg, true);
  EXPECT_FALSE(store->Authenticator());
  EXPECT_TRUE(rec.With("Authentication of local server updated").empty());
}

TEST(Executor, ShutdownWithoutPartsOnlyLogs) {
  log::testing::LogRecorder rec;
  log::SetLevel(log::LogLevel::kDebug);
  Executor ex(Deps{});
  ex.Shutdown();
  EXPECT_EQ(rec.With("Orvane shutting down").size(), 1u);
}

}  // namespace
}  // namespace orvane::hub::executor
