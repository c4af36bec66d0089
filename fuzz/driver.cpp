// A small stand-in for libFuzzer's driver, so that every fuzz target also runs as a bounded test
// with the ordinary compiler: it feeds the files of the target's corpus folder, then random and
// mutated inputs for a time budget (VELORA_FUZZ_SECONDS, default 5) with a fixed seed
// (VELORA_FUZZ_SEED). A crash or sanitizer report fails the test. Built with clang and
// -fsanitize=fuzzer instead, the same target runs under the real libFuzzer.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Optional, as under libFuzzer: a target's one-time setup, before the first input.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::vector<uint8_t>> corpus;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(p)) {
      for (auto& e : std::filesystem::recursive_directory_iterator(p))
        if (e.is_regular_file()) files.push_back(e.path());
    } else if (std::filesystem::exists(p)) {
      files.push_back(p);
    }
    for (auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  for (auto& c : corpus) LLVMFuzzerTestOneInput(c.data(), c.size());

  double seconds = 5;
  if (const char* s = std::getenv("VELORA_FUZZ_SECONDS")) seconds = std::atof(s);
  uint64_t seed = 1;
  if (const char* s = std::getenv("VELORA_FUZZ_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::mt19937_64 rng(seed);
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0;
  std::vector<uint8_t> buf;
  while (std::chrono::steady_clock::now() < end) {
    if (!corpus.empty() && rng() % 4 != 0) {
      buf = corpus[rng() % corpus.size()];
      int edits = 1 + static_cast<int>(rng() % 8);
      for (int e = 0; e < edits; ++e) {
        switch (rng() % 4) {
          case 0:  // flip a byte
            if (!buf.empty()) buf[rng() % buf.size()] = static_cast<uint8_t>(rng());
            break;
          case 1:  // insert a byte
            buf.insert(buf.begin() + (buf.empty() ? 0 : rng() % (buf.size() + 1)),
                       static_cast<uint8_t>(rng()));
            break;
          case 2:  // erase a run
            if (!buf.empty()) {
              size_t at = rng() % buf.size();
              size_t n = std::min<size_t>(buf.size() - at, 1 + rng() % 8);
              buf.erase(buf.begin() + at, buf.begin() + at + n);
            }
            break;
          case 3:  // duplicate a run
            if (!buf.empty() && buf.size() < 1 << 16) {
              size_t at = rng() % buf.size();
              size_t n = std::min<size_t>(buf.size() - at, 1 + rng() % 32);
              std::vector<uint8_t> run(buf.begin() + at, buf.begin() + at + n);
              buf.insert(buf.begin() + rng() % (buf.size() + 1), run.begin(), run.end());
            }
            break;
        }
      }
    } else {
      buf.resize(rng() % 256);
      for (auto& b : buf) b = static_cast<uint8_t>(rng());
    }
    LLVMFuzzerTestOneInput(buf.data(), buf.size());
    ++runs;
  }
  std::printf("fuzz: %zu corpus inputs, %llu generated inputs\n", corpus.size(),
              static_cast<unsigned long long>(runs));
  return 0;
}
