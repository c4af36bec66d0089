// Downloaded update archives (zip and tar.gz) unpacked into a folder: whatever the archive holds
// (names that climb out, absolute names, links, duplicate and overlapping entries, broken
// compression), extraction ends with success or an error, and nothing is written outside the
// target folder. Each run unpacks into a fresh folder inside a fresh parent and checks that the
// parent holds nothing but that folder afterwards. Files are capped in size by the process's
// file size limit, so that a compression bomb fails its write instead of filling the disk.
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

#include "component/updater/archive.h"

namespace fs = std::filesystem;

namespace {

fs::path Base() {
  static const fs::path base = [] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{16 << 20, 16 << 20};
    setrlimit(RLIMIT_FSIZE, &lim);
    std::string t = (fs::temp_directory_path() / "velora-archive-fuzz-XXXXXX").string();
    if (!mkdtemp(t.data())) std::abort();
    static std::string made = t;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(made, ec);
    });
    return fs::path(t);
  }();
  return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const fs::path parent = Base() / "p";
  const fs::path dest = parent / "dest";
  std::error_code ec;
  fs::remove_all(parent, ec);
  fs::create_directories(dest, ec);
  if (ec) std::abort();
  const auto kind = orvane::component::updater::DetectCompression(in);
  (void)orvane::component::updater::String(kind);
  (void)orvane::component::updater::Extract(in, dest.string());
  // Nothing but the target folder beside it.
  for (const auto& e : fs::directory_iterator(parent, ec)) {
    if (e.path().filename() != "dest") std::abort();
  }
  if (!fs::is_directory(fs::symlink_status(dest))) std::abort();
  fs::remove_all(parent, ec);
  return 0;
}
