// The configuration pipeline against the real core: the final configuration the builder writes
// and a downloaded profile are both judged by VeloraCore's validateConfig.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QTcpServer>
#include <filesystem>
#include <fstream>

#include "app/common/files.h"
#include "app/common/qt/qt_clock.h"
#include "app/config/builder.h"
#include "app/config/desktop/profile_files.h"
#include "app/config/desktop/request.h"
#include "app/config/desktop/script_evaluator.h"
#include "app/config/desktop/startup.h"
#include "app/corelink/core_service.h"
#include "app/corelink/testing/app_testing.h"

namespace velora::app {
namespace {

namespace fs = std::filesystem;
using testing::runSync;
using testing::TempDir;

// The answer of a core whose engine cannot parse configurations yet; once it can, a valid file
// gets the empty answer instead.

std::string read(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RealCore : public ::testing::Test {
 protected:
  void SetUp() override {
    closed_.listen(QHostAddress::LocalHost, 0);
    HelperClient::Options o;
    o.port = closed_.serverPort();  // no helper listens: the core starts directly
    o.coreSha256 = [] { return std::string(64, 'a'); };
    o.clock = &clock_;
    closed_.close();
    helper_ = std::make_unique<HelperClient>(o);
    service_ = std::make_unique<CoreService>(CoreService::Options{
        QStringLiteral("\\\\.\\pipe\\PondelCore_") + QString::fromStdString(createCoreSessionId()),
        QString::fromStdString(testing::binDir() + "/VeloraCore"), helper_.get(), &bridge_,
        &events_, &clock_});
    controller_ = std::make_unique<CoreController>(*service_);
    ASSERT_EQ(runSync(service_->start()).outcome, CoreLifecycleOutcome::applied);
    home_ = tmp_.path() + "/home";
    ASSERT_TRUE(runSync(controller_->init(QString::fromStdString(home_), 1)));
  }
  void TearDown() override {
    runSync(service_->close());
    testing::drain();
  }

  common::QtClock clock_;
  QTcpServer closed_;
  std::unique_ptr<HelperClient> helper_;
  LinuxNativeBridge bridge_;
  CoreEventManager events_;
  std::unique_ptr<CoreService> service_;
  std::unique_ptr<CoreController> controller_;
  TempDir tmp_;
  std::string home_;
};

TEST_F(RealCore, TheBuiltConfigurationIsWrittenOwnerOnlyAndReadByTheCore) {
  manager::MakeRealProfileState s;
  s.profilesPath = home_ + "/profiles";
  s.profileId = 1;
  s.defaultUA = "Pondel/v1 test";
  s.authentication = {"user:secret"};
  auto raw = models::parseJson(R"({
    "proxies":[{"name":"ss1","type":"ss","server":"127.0.0.1","port":8388,"cipher":"aes-128-gcm","password":"p"}],
    "proxy-groups":[{"name":"Proxy","type":"select","proxies":["ss1","DIRECT"]}],
    "rules":["DOMAIN-SUFFIX,example.invalid,Proxy","MATCH,DIRECT"]})");
  ASSERT_TRUE(raw);
  s.rawConfig = raw->get_object();
  auto yaml = manager::makeRealProfile(s);
  ASSERT_TRUE(yaml) << yaml.error().Text();
  const std::string config = home_ + "/config.yaml";
  ASSERT_TRUE(common::writeFileAtomic(config, *yaml));
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string answer = runSync(controller_->validateConfig(config));
  EXPECT_EQ(answer, "") << "the core refused the builder's output";
  // A file the core cannot read gets another answer: the one above came from reading ours.
  const std::string missing = runSync(controller_->validateConfig(home_ + "/missing.yaml"));
  EXPECT_FALSE(missing.empty());
  EXPECT_NE(missing, answer);
}

// A first start: the default settings over a profile with no DNS of its own, in a home that holds
// no geographic database and a build whose download host cannot be reached. The core applies it
// (it has nothing to download), and a GeoSite database put there later brings the default
// GeoSite policy back into the built file.
TEST_F(RealCore, TheDefaultSettingsApplyWithoutGeoData) {
  manager::MakeRealProfileState s;
  s.profilesPath = home_ + "/profiles";
  s.profileId = 1;
  s.defaultUA = "Velora/v1 test";
  s.realPatchConfig.mixedPort = 0;
  // The resolver's port is the only default left out: a fixed port another test may hold.
  s.realPatchConfig.dns.listen = "";
  auto raw = models::parseJson(R"({
    "proxies":[{"name":"ss1","type":"ss","server":"127.0.0.1","port":8388,"cipher":"aes-128-gcm","password":"p"}],
    "proxy-groups":[{"name":"Proxy","type":"select","proxies":["ss1","DIRECT"]}],
    "rules":["MATCH,Proxy"]})");
  ASSERT_TRUE(raw);
  s.rawConfig = raw->get_object();
  const auto geo = manager::geoDataIn(home_);
  ASSERT_FALSE(geo.geoSite);
  ASSERT_FALSE(geo.geoIp);
  s.haveGeoSite = geo.geoSite;
  s.haveGeoIp = geo.geoIp;
  auto yaml = manager::makeRealProfile(s);
  ASSERT_TRUE(yaml) << yaml.error().Text();
  ASSERT_TRUE(common::writeFileAtomic(home_ + "/config.yaml", *yaml));
  SetupParams params;
  params.testUrl = "http://127.0.0.1:1/generate_204";
  EXPECT_EQ(runSync(controller_->setupConfig(params)), "");
  EXPECT_FALSE(fs::exists(home_ + "/GeoSite.dat"));

  std::ofstream(home_ + "/GeoSite.dat") << "not read here";
  s.haveGeoSite = manager::geoDataIn(home_).geoSite;
  auto withSite = manager::makeRealProfile(s);
  ASSERT_TRUE(withSite);
  EXPECT_NE(withSite->find("geosite:cn"), std::string::npos);
  EXPECT_EQ(yaml->find("geosite:cn"), std::string::npos);
}

TEST_F(RealCore, ADownloadedProfileIsJudgedByTheCoreBeforeItReplacesTheOldFile) {
  manager::AppPath paths{home_, tmp_.path(), "", ""};
  Request::Options ro;
  ro.clock = &clock_;
  Request request(std::move(ro));
  ProfileFiles files(paths, request);
  models::Profile p;
  p.id = 9;
  p.label = "Work";
  fs::create_directories(paths.profilesPath());
  // The file a refusal must leave: the last text the core accepted.
  std::string current = "proxies: []\n";
  std::ofstream(files.profilePath(p)) << current;
  ConfigCheck byCore = [this](std::string path) { return controller_->validateConfig(path); };

  for (const std::string text : {"proxies: []\nrules: [\"MATCH,DIRECT\"]\n", "rules: [\n"}) {
    std::string reason;
    try {
      auto saved = runSync(files.saveFile(p, QByteArray::fromStdString(text), byCore));
      EXPECT_TRUE(saved.lastUpdateDate);
      EXPECT_EQ(read(files.profilePath(p)), text);
      current = text;
    } catch (const MessageException& e) {
      reason = e.what();
      EXPECT_EQ(read(files.profilePath(p)), current);
    }
    if (text == "rules: [\n") {
      EXPECT_NE(reason.find("yaml"), std::string::npos) << "a broken document: " << reason;
    } else {
      EXPECT_EQ(reason, "") << "the core refused a valid profile";
    }
  }
  // Only the profile's file is left in its folder.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(paths.profilesPath())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// The link the start-up makes (with the platform's own native bridge) starts the real core, which
// then judges a profile saved through the start-up's HTTP clients and profile files.
TEST(StartupWithRealCore, TheCoreLinkMadeAtStartRunsTheCore) {
  TempDir tmp;
  common::QtClock clock;
  QTcpServer closed;
  closed.listen(QHostAddress::LocalHost, 0);
  HelperClient::Options ho;
  ho.port = closed.serverPort();
  ho.clock = &clock;
  ho.coreSha256 = [] { return std::string(64, 'a'); };
  closed.close();
  HelperClient helper(ho);
  CoreEventManager events;
  Bootstrap::Options o;
  const std::string home = tmp.path() + "/home";
  o.paths = manager::AppPath{home, tmp.path(), "", testing::binDir()};
  o.package.version = "1.0.0";
  o.clock = &clock;
  common::Snowflake ids;
  o.ids = &ids;
  o.core.pipeName =
      QStringLiteral("\\\\.\\pipe\\PondelCore_") + QString::fromStdString(createCoreSessionId());
  o.core.corePath = QString::fromStdString(testing::binDir() + "/VeloraCore");
  o.core.helper = &helper;
  o.core.events = &events;
  Bootstrap boot(std::move(o), StartHooks{});
  runSync(boot.init(10));
  ASSERT_EQ(runSync(boot.coreService().start()).outcome, CoreLifecycleOutcome::applied);
  ASSERT_TRUE(runSync(boot.coreController().init(QString::fromStdString(home), 1)));
  EXPECT_TRUE(runSync(boot.coreController().isInit()));

  ProfileFiles files(boot.paths(), boot.request());
  models::Profile p;
  p.id = 3;
  ConfigCheck byCore = [&boot](std::string path) {
    return boot.coreController().validateConfig(path);
  };
  std::string reason;
  try {
    runSync(files.saveFile(p, "rules: [\n", byCore));
  } catch (const MessageException& e) {
    reason = e.what();
  }
  EXPECT_FALSE(reason.empty()) << "a broken document was accepted";
  EXPECT_FALSE(fs::exists(files.profilePath(p)));
  runSync(boot.close());
  testing::drain();
}

}  // namespace
}  // namespace velora::app
