/*
 * Builds real 7z archives with the bsdtar command in a scratch home directory and reads entries
 * back through the bundle functions. The failure cases compare error prefixes, which tell an
 * archive that cannot be opened from an entry that is not in it.
 */
#include "rules/bundle/bundle.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "component/geodata/router/geotest.h"

namespace orvane::rules::bundle {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(File& f) {
  std::string out;
  uint8_t buf[7];  // small reads cross many buffer ends
  for (;;) {
    auto n = f.Read(buf);
    EXPECT_TRUE(n);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// A 7z archive made by bsdtar from the given files.
void Make7z(const fs::path& archive, const fs::path& dir, const std::vector<std::string>& files) {
  // The cd makes the entry names relative to dir. Paths are wrapped in single quotes, so they must
  // not contain one.
  std::string cmd =
      "cd '" + dir.string() + "' && bsdtar --format 7zip -cf '" + archive.string() + "'";
  for (const auto& f : files) cmd += " '" + f + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(Bundle, OpensEntriesOfTheBundle) {
  component::geodata::geotest::ScratchHome home;
  fs::path src = home.Dir() / "src";
  fs::create_directories(src / "rules");
  component::geodata::geotest::WriteFile(src / "rules" / "ads.yaml",
                                         "payload:\n  - '+.ads.test'\n");
  component::geodata::geotest::WriteFile(src / "top.txt", std::string(1000, 'x'));
  // The case differs from "BundleVBX.7z" on purpose: the lookup has to find the archive regardless
  // of case.
  Make7z(home.Dir() / "bundlevbx.7Z", src, {"rules/ads.yaml", "top.txt"});

  EXPECT_EQ(MakeBundleFile(home.Paths(), ""), nullptr);
  auto opener = MakeBundleFile(home.Paths(), "rules/ads.yaml");
  ASSERT_NE(opener, nullptr);
  auto f = opener();
  ASSERT_TRUE(f) << f.error().Text();
  // 9 bytes for the first line and 17 for the second, newlines included.
  EXPECT_EQ((*f)->Stat().size, 26);
  EXPECT_EQ(ReadAll(**f), "payload:\n  - '+.ads.test'\n");
  EXPECT_TRUE((*f)->Close());
  auto top = Open(home.Paths(), "top.txt");
  ASSERT_TRUE(top);
  // 1000 bytes need at least 143 reads of 7.
  EXPECT_EQ(ReadAll(**top), std::string(1000, 'x'));

  auto missing = Open(home.Paths(), "rules/none.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("open path in bundle file error: ", 0), 0u);
}

TEST(Bundle, MissingOrBrokenBundle) {
  component::geodata::geotest::ScratchHome home;
  auto r = Open(home.Paths(), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("open bundle file error: ", 0), 0u) << r.error().Text();
  // The file now exists but is no archive, so it fails at the opening step, with the same prefix
  // as a missing one.
  component::geodata::geotest::WriteFile(home.Dir() / "BundleVBX.7z", "not an archive at all");
  auto broken = Open(home.Paths(), "x");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text().rfind("open bundle file error: ", 0), 0u)
      << broken.error().Text();
}

}  // namespace
}  // namespace orvane::rules::bundle
