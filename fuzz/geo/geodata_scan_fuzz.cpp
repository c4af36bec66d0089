// The memory-conservative geo-data loader scans a list file read from the home directory (put
// there by an update server or the user) for one entry, seeking past the others, and falls back
// to decoding the whole file. Input: a length byte n (at most 16), a code of n bytes, then the
// file. The file is written once per run to a scratch path and scanned for the code, then
// loaded through the loader as a site list and as an IP list (by path and by bytes).
// Checks: no crash; a found entry lies inside the file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "component/geodata/memconservative/memconservative.h"

using namespace orvane::component::geodata;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t n = std::min<size_t>({data[0], 16, size - 1});
  const std::string code(reinterpret_cast<const char*>(data + 1), n);
  std::span<const uint8_t> file(data + 1 + n, size - 1 - n);
  static const std::string dir = "/tmp/geodata-scan-fuzz-" + std::to_string(::getpid());
  static const std::string path = dir + "/list.dat";
  static const bool made = [] {
    std::string cmd = "mkdir -p " + dir;
    return std::system(cmd.c_str()) == 0;
  }();
  if (!made) std::abort();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (!file.empty()) std::fwrite(file.data(), 1, file.size(), f);
  std::fclose(f);
  if (auto e = memconservative::Decode(path, code)) {
    if (e->size() > file.size()) std::abort();
  }
  auto loader = memconservative::NewMemConservativeLoader(dir);
  (void)loader->LoadSiteByPath("list.dat", code);
  (void)loader->LoadIPByPath("list.dat", code);
  (void)loader->LoadSiteByBytes(file, code);
  (void)loader->LoadIPByBytes(file, code);
  return 0;
}
