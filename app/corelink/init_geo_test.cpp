// Setting up the geographic databases in the home directory: what is missing is copied whole
// from the packaged assets, what is there stays, a name the package lacks is left to the
// engine, and a copy that cannot be written fails with the error line.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/common/common.h"
#include "app/corelink/core_service.h"

namespace {

using velora::app::initGeo;

QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}
void write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

TEST(InitGeoTest, CopiesWhatIsMissingAndKeepsWhatIsThere) {
  QTemporaryDir root;
  const QString home = root.filePath("home"), assets = root.filePath("assets");
  QDir().mkpath(home);
  QDir().mkpath(assets);
  // Three megabytes of a pattern: a cut or a shift shows.
  QByteArray big;
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += QByteArray::number(i) + ',';
  write(assets + "/GEOIP.orvanedb", big);
  write(assets + "/GEOIP.dat", "packaged geoip");
  write(assets + "/GEOSITE.dat", "packaged geosite");
  // ASN.mmdb is not packaged; the user's GEOIP.dat is newer than the package's.
  write(home + "/GEOIP.dat", "downloaded geoip");

  ASSERT_TRUE(initGeo(home, assets));
  EXPECT_EQ(readAll(home + "/GEOIP.orvanedb"), big);
  EXPECT_EQ(readAll(home + "/GEOIP.dat"), "downloaded geoip");
  EXPECT_EQ(readAll(home + "/GEOSITE.dat"), "packaged geosite");
  EXPECT_FALSE(QFile::exists(home + "/ASN.mmdb"));
  // Nothing but the databases is left in the home directory.
  EXPECT_EQ(QDir(home).entryList(QDir::Files | QDir::Hidden).size(), 3);

  // A second set-up changes nothing.
  write(home + "/GEOSITE.dat", "updated geosite");
  ASSERT_TRUE(initGeo(home, assets));
  EXPECT_EQ(readAll(home + "/GEOSITE.dat"), "updated geosite");
}

TEST(InitGeoTest, AHomeThatCannotBeWrittenFailsWithTheErrorLine) {
  QTemporaryDir root;
  // A home below a plain file: nothing can be created there, whoever runs the test.
  const QString blocker = root.filePath("blocker"), assets = root.filePath("assets");
  write(blocker, "a file, not a folder");
  const QString home = blocker + "/home";
  QDir().mkpath(assets);
  write(assets + "/GEOSITE.dat", "packaged geosite");
  std::vector<std::string> lines;
  velora::common::setLogSink([&](std::string_view line, velora::common::LogLevel level) {
    if (level == velora::common::LogLevel::error) lines.emplace_back(line);
  });
  const bool ok = initGeo(home, assets);
  velora::common::setLogSink(nullptr);
  EXPECT_FALSE(ok);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[APP] Failed to initialize geo data: ", 0), 0u) << lines[0];
  EXPECT_FALSE(QFile::exists(home + "/GEOSITE.dat"));
}

}  // namespace
