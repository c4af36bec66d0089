#include "app/config/migration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/common/files.h"
#include "app/config/preferences.h"
#include "app/database/database.h"
#include "app/models/test_util.h"

namespace velora::manager {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("velora-migration-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

json::object parseObject(const std::string& text) {
  auto v = models::parseJson(text);
  EXPECT_TRUE(v && v->is_object());
  return v && v->is_object() ? v->get_object() : json::object();
}

// The legacy layout on disk: settings with text ids, the profile files named by those ids, and a
// file that a hostile id would reach outside the profiles folder.
TEST(MigrationTest, LegacyPreferencesMoveToTheDatabaseFilesAndVersion) {
  common::Snowflake ids;
  TempDir tmp;
  const fs::path home = tmp.path() / "home";
  const json::object fixture = parseObject(testing::readFixture("legacy_preferences.json"));
  json::object store;
  store["config"] = json::serialize(fixture.at("config"));
  store["brannoc_config"] = json::serialize(fixture.at("brannoc_config"));
  write(home / "shared_preferences.json", json::serialize(store));
  write(home / "profiles" / "p1.yaml", "proxies: []\n");
  fs::permissions(home / "profiles" / "p1.yaml", fs::perms(0644));
  write(tmp.path() / "evil.yaml", "secret: 1\n");  // home/profiles/../../evil.yaml

  Preferences prefs((home / "shared_preferences.json").string());
  database::Database db((home / "database.sqlite").string());
  PreferencesMigrationStore adapter(prefs, db);
  auto config = Migration(adapter, home.string(), ids).run();
  ASSERT_TRUE(config) << config.error().Text();

  EXPECT_EQ(config->proxiesStyleProps.type, models::ProxiesType::list);
  EXPECT_EQ(config->appSettingProps.restoreStrategy, models::RestoreStrategy::override);
  EXPECT_TRUE(config->appSettingProps.autoLaunch);
  EXPECT_TRUE(config->vpnProps.accessControlProps.enable);
  EXPECT_EQ(config->vpnProps.accessControlProps.mode, models::AccessControlMode::acceptSelected);
  ASSERT_TRUE(config->davProps);
  EXPECT_EQ(config->davProps->uri, "https://dav.invalid/");
  EXPECT_EQ(config->patchBrannocConfig.mixedPort, 7899);
  EXPECT_EQ(config->patchBrannocConfig.mode, models::Mode::global);

  auto profiles = db.profilesDao().query();
  ASSERT_TRUE(profiles);
  ASSERT_EQ(profiles->size(), 2u);  // the profile without a text id is skipped
  const models::Profile& work = (*profiles)[0].label == "Work" ? (*profiles)[0] : (*profiles)[1];
  const models::Profile& evil = (*profiles)[0].label == "Work" ? (*profiles)[1] : (*profiles)[0];
  EXPECT_EQ(config->currentProfileId, work.id);
  EXPECT_EQ(work.overwriteType, models::OverwriteType::script);
  // The script with the profile's text id got the profile's new id.
  EXPECT_EQ(work.scriptId, work.id);
  EXPECT_EQ(read(home / "scripts" / (std::to_string(work.id) + ".js")),
            "function main(c) { return c; }");
  const fs::path copied = home / "profiles" / (std::to_string(work.id) + ".yaml");
  EXPECT_EQ(read(copied), "proxies: []\n");
  struct stat copiedStat {};
  ASSERT_EQ(::stat(copied.c_str(), &copiedStat), 0);
  EXPECT_EQ(copiedStat.st_mode & 0777, 0600u);  // it holds credentials
  // A hostile id never became a path: nothing was copied for it.
  EXPECT_FALSE(fs::exists(home / "profiles" / (std::to_string(evil.id) + ".yaml")));

  // The added rule comes in front, the global rule is disabled for this profile.
  auto added = db.rulesDao().queryAddedRules(work.id);
  ASSERT_TRUE(added);
  ASSERT_EQ(added->size(), 1u);
  EXPECT_EQ(models::rawValue((*added)[0]), "DOMAIN,added.invalid,MATCH");
  auto others = db.rulesDao().queryAddedRules(evil.id);
  ASSERT_TRUE(others);
  ASSERT_EQ(others->size(), 1u);
  EXPECT_EQ(models::rawValue((*others)[0]), "DOMAIN,global.invalid,DIRECT");

  // The store now holds the current layout only, owner-readable.
  Preferences again((home / "shared_preferences.json").string());
  EXPECT_EQ(again.getVersion(), 1);
  EXPECT_FALSE(again.getBrannocConfigMap());
  ASSERT_TRUE(again.getConfigMap());
  struct stat st {};
  ASSERT_EQ(::stat((home / "shared_preferences.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next start takes the current-version path and reads the same settings.
  database::Database db2((home / "database.sqlite").string());
  PreferencesMigrationStore adapter2(again, db2);
  auto second = Migration(adapter2, home.string(), ids).run();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(*second, *config);
}

TEST(MigrationTest, SafeLegacyFileIds) {
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "..\\x", "x..", "c:x"}) {
    EXPECT_FALSE(safeLegacyFileId(bad)) << bad;
  }
  EXPECT_FALSE(safeLegacyFileId(std::string_view("a\0b", 3)));
  for (const char* good : {"p1", "1700000000000", "a.b", "profile-1_x"}) {
    EXPECT_TRUE(safeLegacyFileId(good)) << good;
  }
}

// A scripted store: what the migration read, saved, set and cleared.
class FakeStore final : public MigrationStore {
 public:
  std::optional<json::object> config;
  int64_t version = 0;
  std::optional<json::object> brannoc;
  bool available = true;
  bool saveWorks = true;
  std::vector<models::Config> saved;
  bool versionSet = false;
  bool cleared = false;
  int restores = 0;

  std::optional<json::object> getConfigMap() override { return config; }
  int64_t getVersion() override { return version; }
  std::optional<json::object> getBrannocConfigMap() override { return brannoc; }
  bool saveConfig(const models::Config& c) override {
    if (!available || !saveWorks) return false;
    saved.push_back(c);
    return true;
  }
  void setVersion() override { versionSet = true; }
  void clearBrannocConfig() override { cleared = true; }
  bool isAvailable() override { return available; }
  Status restore(const models::MigrationData&) override {
    ++restores;
    return {};
  }
};

TEST(MigrationTest, VersionsAndStoreStates) {
  common::Snowflake ids;
  struct Case {
    const char* name;
    std::function<void(FakeStore&)> setup;
    const char* error;  // expected failure text, or null
    size_t saves;
    bool versionSet;
    bool cleared;
  };
  const std::vector<Case> cases = {
      {"fresh installation saves the defaults and the version", [](FakeStore&) {}, nullptr, 1, true,
       false},
      {"newer data is refused", [](FakeStore& s) { s.version = 2; },
       "Local data version 2 is newer than 1.", 0, false, false},
      {"current version without settings writes nothing", [](FakeStore& s) { s.version = 1; },
       nullptr, 0, false, false},
      {"current version with damaged settings",
       [](FakeStore& s) {
         s.version = 1;
         s.config = parseObject(R"({"windowProps":"x"})");
       },
       "Local data is damaged. A reset is required to fix this issue.", 0, false, false},
      {"current version with damaged settings in the older layout is converted",
       [](FakeStore& s) {
         s.version = 1;
         s.config = parseObject(R"({"windowProps":"x","proxiesStyle":{}})");
       },
       "type 'String' is not a subtype of type 'Map'", 0, false, false},
      {"a failed save of available preferences fails", [](FakeStore& s) { s.saveWorks = false; },
       "Failed to save migrated preferences", 0, false, false},
      {"an unavailable store gives the defaults and writes nothing",
       [](FakeStore& s) { s.available = false; }, nullptr, 0, false, false},
      {"legacy engine settings are cleared after the save",
       [](FakeStore& s) { s.brannoc = parseObject(R"({"mixed-port":1234})"); }, nullptr, 1, true,
       true},
      {"a negative version reads the object without legacy engine settings",
       [](FakeStore& s) {
         s.version = -1;
         s.brannoc = parseObject(R"({"mixed-port":1234})");
       },
       nullptr, 1, true, false},
      {"a plain WebDAV password is stored again",
       [](FakeStore& s) {
         s.version = 1;
         s.config = parseObject(R"({"davProps":{"uri":"u","user":"me","password":"pw"}})");
       },
       nullptr, 1, false, false},
      {"a plain WebDAV password that cannot be stored again",
       [](FakeStore& s) {
         s.version = 1;
         s.saveWorks = false;
         s.config =
             parseObject(R"({"dav":{"uri":"u","user":"me","password":"pw"},"davProps":null})");
       },
       nullptr, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore store;
    c.setup(store);
    auto r = Migration(store, "/nonexistent", ids).run();
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
    } else {
      ASSERT_TRUE(r) << r.error().Text();
    }
    EXPECT_EQ(store.saved.size(), c.saves);
    EXPECT_EQ(store.versionSet, c.versionSet);
    EXPECT_EQ(store.cleared, c.cleared);
  }
}

TEST(MigrationTest, LegacyEngineSettingsGoUnderTheirKeyOnlyWhenAbsent) {
  common::Snowflake ids;
  FakeStore store;
  store.brannoc = parseObject(R"({"mixed-port":1234})");
  auto r = Migration(store, "/nonexistent", ids).run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->patchBrannocConfig.mixedPort, 1234);

  FakeStore own;
  own.config = parseObject(R"({"patchBrannocConfig":{"mixed-port":5555}})");
  own.brannoc = parseObject(R"({"mixed-port":1234})");
  auto kept = Migration(own, "/nonexistent", ids).run();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->patchBrannocConfig.mixedPort, 5555);
  EXPECT_TRUE(own.cleared);
}

TEST(MigrationTest, ALegacyRuleWithoutATextIdFailsTheStart) {
  common::Snowflake ids;
  FakeStore store;
  store.config = parseObject(R"({"proxiesStyle":{},"rules":[{"id":3,"value":"MATCH,DIRECT"}]})");
  EXPECT_FALSE(Migration(store, "/nonexistent", ids).run());
  EXPECT_TRUE(store.saved.empty());
}

TEST(PreferencesTest, DamagedStoreIsUnavailableAndNeutral) {
  TempDir tmp;
  const fs::path file = tmp.path() / "shared_preferences.json";
  write(file, "{not json");
  Preferences prefs(file.string());
  EXPECT_FALSE(prefs.isInit());
  EXPECT_FALSE(prefs.getConfigMap());
  EXPECT_EQ(prefs.getVersion(), 0);
  EXPECT_FALSE(prefs.saveConfig(models::Config{}));
  prefs.setVersion();
  EXPECT_EQ(read(file), "{not json");  // nothing was written over the damaged file
}

TEST(PreferencesTest, UnreadableEntriesAreLoggedAndGiveNone) {
  TempDir tmp;
  const fs::path file = tmp.path() / "shared_preferences.json";
  write(file, R"({"config":"[1]","brannoc_config":"{bad","version":1})");
  testing::LogCapture logs;
  Preferences prefs(file.string());
  EXPECT_TRUE(prefs.isInit());
  EXPECT_FALSE(prefs.getConfigMap());
  EXPECT_FALSE(prefs.getBrannocConfigMap());
  ASSERT_EQ(logs.lines().size(), 2u);
  EXPECT_EQ(logs.lines()[0].rfind("[APP] getConfigMap error ", 0), 0u) << logs.lines()[0];
  EXPECT_EQ(logs.lines()[1].rfind("[APP] getBrannocConfigMap error ", 0), 0u) << logs.lines()[1];
}

TEST(AtomicFileTest, WritesOwnerOnlyAndAFailureKeepsTheOldFile) {
  TempDir tmp;
  const fs::path file = tmp.path() / "sub" / "config.yaml";
  ASSERT_TRUE(common::writeFileAtomic(file.string(), "one"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read(file), "one");
  // A target that cannot be replaced (a folder in its place) leaves no temporary file behind.
  const fs::path blocked = tmp.path() / "blocked";
  fs::create_directories(blocked / "inner");
  EXPECT_FALSE(common::writeFileAtomic(blocked.string(), "two"));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 2u);  // "sub" and "blocked" only
  ASSERT_TRUE(common::writeFileAtomic(file.string(), "two"));
  EXPECT_EQ(read(file), "two");
}

}  // namespace
}  // namespace velora::manager

#include "app/config/bootstrap.h"

namespace velora::manager {
namespace {

TEST(BootstrapTest, AFreshStartAndANewerStore) {
  common::Snowflake ids;
  TempDir tmp;
  AppPath paths{(tmp.path() / "home").string(), tmp.path().string(), "", ""};
  auto s = initStart(paths, ids);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->config, models::Config{});
  EXPECT_TRUE(s->profiles.empty());
  EXPECT_EQ(s->preferences->getVersion(), 1);
  ASSERT_TRUE(s->preferences->getConfigMap());

  write(paths.sharedPreferencesPath(), R"({"version":2})");
  auto newer = initStart(paths, ids);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().Text(), "Local data version 2 is newer than 1.");
}

}  // namespace
}  // namespace velora::manager
