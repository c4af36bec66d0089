// Unpacking a gzip package: the name in its header, or the package's own name.
#include "component/updater/archive.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "component/updater/updater_testing.h"

namespace orvane::component::updater {
namespace {

using namespace testing;  // NOLINT

// content gzipped, with name in the header when it is not empty.
std::string Gzip(const std::string& content, const std::string& name) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  gz_header head{};
  std::string n = name;
  if (!name.empty()) {
    head.name = reinterpret_cast<Bytef*>(n.data());
    deflateSetHeader(&zs, &head);
  }
  std::string out(content.size() + 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  zs.avail_in = static_cast<uInt>(content.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(GunzipFile, NamesTheOutputFromTheHeaderOrThePackage) {
  TempDir dir;
  struct Case {
    const char* header_name;
    const char* package;
    const char* written;  // empty: refused
  };
  const Case cases[] = {
      {"orvane.exe", "pkg.gz", "orvane.exe"},
      {"../../etc/orvane.exe", "pkg.gz", "orvane.exe"},
      {"", "engine.exe.gz", "engine.exe"},
      {"..", "pkg.gz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header_name);
    const std::string package = dir.File(c.package);
    WriteFile(package, Gzip("binary", c.header_name));
    auto out = GunzipFile(package, dir.Path(), fs::perms(0700));
    if (std::string(c.written).empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().Text(), "invalid file path: ..");
      continue;
    }
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(*out, dir.File(c.written));
    EXPECT_EQ(ReadFile(*out), "binary");
  }
  std::string cut = Gzip(std::string(100000, 'q'), "cut.exe");
  WriteFile(dir.File("cut.gz"), cut.substr(0, cut.size() / 2));
  auto out = GunzipFile(dir.File("cut.gz"), dir.Path(), fs::perms(0700));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "gzip stream: unexpected EOF");
}

}  // namespace
}  // namespace orvane::component::updater
