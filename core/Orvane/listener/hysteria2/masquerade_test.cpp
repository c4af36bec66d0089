// The file masquerade stays inside its directory: ".." segments, encoded ones and links that
// point out of it resolve to nothing.
#include "listener/hysteria2/masquerade.h"

#include <gtest/gtest.h>

#include <fstream>

namespace orvane::listener::hysteria2 {
namespace {

namespace fs = std::filesystem;

TEST(Hysteria2Masquerade, FilePathsStayInsideTheRoot) {
  const fs::path base = fs::temp_directory_path() / ("hy2-masq-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "site" / "sub");
  std::ofstream(base / "site" / "index.html") << "index";
  std::ofstream(base / "site" / "sub" / "a.txt") << "a";
  std::ofstream(base / "secret.txt") << "secret";
  fs::create_symlink(base / "secret.txt", base / "site" / "out.txt");
  const fs::path root = base / "site";
  const fs::path real = fs::weakly_canonical(root);
  struct Case {
    const char* path;
    std::optional<fs::path> want;
  } cases[] = {
      {"/", real},
      {"/sub/a.txt", real / "sub" / "a.txt"},
      {"/sub/./a.txt?x=1", real / "sub" / "a.txt"},
      {"/sub%2Fa.txt", real / "sub" / "a.txt"},
      {"/../secret.txt", std::nullopt},
      {"/sub/../../secret.txt", std::nullopt},
      {"/%2e%2e/secret.txt", std::nullopt},
      {"/..%5csecret.txt", std::nullopt},
      {"/out.txt", std::nullopt},  // a link that leads out
      {"/bad%zz", std::nullopt},
      {"/nul%00", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveInside(root, c.path), c.want) << c.path;
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace orvane::listener::hysteria2
