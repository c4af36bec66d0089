// Rule-set loading and sniffing cost: a 100,000-line domain list read as text and as yaml, a
// 1,000,000-domain set read from its compressed binary form, with the heap each result holds;
// references in the same run: the same lines in a hash set of strings, and the binary form's bare
// decompression. Sniffing: one connection's first bytes through the TLS, HTTP/1, HTTP/2 and QUIC
// readers, with a plain copy of the same bytes and the QUIC packet's own decryption as references.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zstd.h>

#include <random>
#include <unordered_set>

#include "common/crypto/crypto_testing.h"
#include "component/sniffer/quic.h"
#include "component/sniffer/sniffer.h"
#include "component/sniffer/sniffer_testing.h"
#include "rules/provider/format.h"
#include "transport/quic/protect/keys.h"
#include "transport/quic/protect/protection.h"
#include "transport/quic/protect/vectors_testing.h"

namespace {

using namespace orvane;
using namespace orvane::rules::provider;

size_t HeapInUse() { return mallinfo2().uordblks; }

std::string Label(std::mt19937& rng, int min_len, int max_len) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  int n = min_len + static_cast<int>(rng() % static_cast<unsigned>(max_len - min_len + 1));
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(kChars[rng() % 36]);
  return s;
}

// n random names, a tenth of them "+." patterns, under a handful of top-level labels.
std::vector<std::string> Names(size_t n, unsigned seed) {
  static const char* kTlds[] = {"com", "net", "org", "io", "de", "jp", "info", "test"};
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string s = (i % 10 == 0 ? "+." : "") + Label(rng, 3, 12) + "." + Label(rng, 4, 10) + "." +
                    kTlds[rng() % 8];
    out.push_back(std::move(s));
  }
  return out;
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

const std::string& TextList() {
  static const std::string t = [] {
    std::string s;
    for (const auto& n : Names(100'000, 1)) s += n + "\n";
    return s;
  }();
  return t;
}

const std::string& YamlList() {
  static const std::string t = [] {
    std::string s = "payload:\n";
    for (const auto& n : Names(100'000, 1)) s += "  - '" + n + "'\n";
    return s;
  }();
  return t;
}

const std::vector<uint8_t>& MillionVbx() {
  static const std::vector<uint8_t> v = [] {
    DomainStrategy s;
    s.Reset();
    for (const auto& n : Names(1'000'000, 2)) s.Insert(n);
    s.FinishInsert();
    return *CompressVbx(*EncodeVbx(s));
  }();
  return v;
}

void LoadDomainList(benchmark::State& state, const std::string& content, RuleFormat format) {
  size_t heap = 0;
  int64_t count = 0;
  for (auto _ : state) {
    size_t before = HeapInUse();
    auto s = std::make_shared<DomainStrategy>();
    if (!RulesParse(Bytes(content), *s, format)) state.SkipWithError("parse failed");
    heap = HeapInUse() - before;
    count = s->Count();
    benchmark::DoNotOptimize(s);
  }
  state.counters["entries"] = static_cast<double>(count);
  state.counters["heap_MiB"] = static_cast<double>(heap) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}

void BM_Load100kText(benchmark::State& state) {
  LoadDomainList(state, TextList(), RuleFormat::kTextRule);
}
void BM_Load100kYaml(benchmark::State& state) {
  LoadDomainList(state, YamlList(), RuleFormat::kYamlRule);
}

// Reference: the same lines in a hash set of strings (no validation, no pattern semantics).
void BM_Reference100kHashSet(benchmark::State& state) {
  const std::string& text = TextList();
  size_t heap = 0;
  for (auto _ : state) {
    size_t before = HeapInUse();
    std::unordered_set<std::string> set;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t lf = text.find('\n', pos);
      set.emplace(text.substr(pos, lf - pos));
      pos = lf + 1;
    }
    heap = HeapInUse() - before;
    benchmark::DoNotOptimize(set);
  }
  state.counters["heap_MiB"] = static_cast<double>(heap) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_LoadMillionVbx(benchmark::State& state) {
  const auto& vbx = MillionVbx();
  size_t heap = 0;
  for (auto _ : state) {
    size_t before = HeapInUse();
    auto s = std::make_shared<DomainStrategy>();
    if (!RulesParse(vbx, *s, RuleFormat::kVbxRule)) state.SkipWithError("parse failed");
    heap = HeapInUse() - before;
    benchmark::DoNotOptimize(s);
  }
  state.counters["file_MiB"] = static_cast<double>(vbx.size()) / (1 << 20);
  state.counters["heap_MiB"] = static_cast<double>(heap) / (1 << 20);
}

// Reference: decompressing the same file, nothing else.
void BM_ReferenceMillionVbxDecompress(benchmark::State& state) {
  const auto& vbx = MillionVbx();
  size_t size = ZSTD_getFrameContentSize(vbx.data(), vbx.size());
  std::vector<uint8_t> out(size);
  for (auto _ : state) {
    size_t n = ZSTD_decompress(out.data(), out.size(), vbx.data(), vbx.size());
    benchmark::DoNotOptimize(n);
  }
  state.counters["plain_MiB"] = static_cast<double>(size) / (1 << 20);
}

// Reference for the binary form: building the same million names from text.
void BM_ReferenceMillionFromText(benchmark::State& state) {
  static const std::string text = [] {
    std::string s;
    for (const auto& n : Names(1'000'000, 2)) s += n + "\n";
    return s;
  }();
  LoadDomainList(state, text, RuleFormat::kTextRule);
}

// ---- sniffing ----------------------------------------------------------------------------------

const std::vector<uint8_t>& BrowserHello() {
  // About the size of a browser's hello: a padded hello with the name last.
  static const std::vector<uint8_t> h =
      component::sniffer::testing::Records(component::sniffer::testing::ClientHello(
          {component::sniffer::testing::Padding(400),
           component::sniffer::testing::Sni("www.example.test")}));
  return h;
}

void BM_SniffTLS(benchmark::State& state) {
  const auto& h = BrowserHello();
  for (auto _ : state) benchmark::DoNotOptimize(component::sniffer::SniffTLS(h));
  state.counters["bytes"] = static_cast<double>(h.size());
}

void BM_SniffHTTP1(benchmark::State& state) {
  static const std::string req =
      "GET /index.html HTTP/1.1\r\nUser-Agent: bench/1.0\r\nAccept: */*\r\nHost: "
      "www.example.test\r\n\r\n";
  for (auto _ : state) benchmark::DoNotOptimize(component::sniffer::SniffHTTP(Bytes(req)));
}

void BM_SniffHTTP2(benchmark::State& state) {
  // g++ 12 checks the inlined std::string appends below against a short string's local buffer (a
  // false positive: the strings have grown to hold what is appended).
#ifndef __clang__  // g++ only
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
  static const std::string req = [] {
    std::string s = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    s += std::string("\0\0\x06\x04\0\0\0\0\0", 9) + std::string(6, '\0');
    std::string block = "\x82\x87";
    block += std::string("\0", 1) + "\x0a:authority\x10www.example.test";
    s += std::string("\0\0", 2) + static_cast<char>(block.size()) + "\x01\x04" +
         std::string("\0\0\0\x01", 4) + block;
    return s;
  }();
#ifndef __clang__
#pragma GCC diagnostic pop
#endif
  for (auto _ : state) {
    auto r = component::sniffer::SniffHTTP(Bytes(req));
    if (!r.Ok()) state.SkipWithError("no host");
    benchmark::DoNotOptimize(r);
  }
}

class NullSender final : public constant::PacketSender {
 public:
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override {}
  constant::Task<Status> DoSniff(constant::Metadata&) override { co_return Ok(); }
  constant::Task<void> Process(net::PacketConnPtr, constant::WriteBackProxyPtr) override {
    co_return;
  }
  netip::Addr RestoreReadFrom(const netip::Addr& a) override { return a; }
  void Send(constant::PacketAdapterPtr) override {}
};

// One QUIC flow: a new sender (keys derived from the packet's connection ID), one Initial opened.
void BM_SniffQUICInitial(benchmark::State& state) {
  static const auto pkt =
      crypto::testutil::Hex(transport::quic::protect::testvec::kClientInitialV1);
  auto inner = std::make_shared<NullSender>();
  auto clock = orvane::clock::System();
  for (auto _ : state) {
    auto s = component::sniffer::NewQUICPacketSender(inner, nullptr, clock);
    (void)s->Examine(pkt);
    if (s->ServerName().empty()) state.SkipWithError("no name");
  }
}

// Reference: the same packet's key derivation and decryption alone.
void BM_ReferenceQUICOpen(benchmark::State& state) {
  namespace protect = transport::quic::protect;
  static const auto pkt =
      crypto::testutil::Hex(transport::quic::protect::testvec::kClientInitialV1);
  const auto dcid = crypto::testutil::Hex("8394c8f03e515708");
  std::vector<uint8_t> work;
  for (auto _ : state) {
    auto sec = protect::DeriveInitialSecrets(1, dcid);
    auto keys = protect::DeriveKeys(1, protect::CipherSuite::kAes128Gcm, sec->client);
    auto p = protect::Protector::New(protect::CipherSuite::kAes128Gcm, *keys);
    work = pkt;
    auto o = (*p)->Open(work, 18, -1);
    benchmark::DoNotOptimize(o);
  }
}

void BM_ReferenceCopyHello(benchmark::State& state) {
  const auto& h = BrowserHello();
  std::vector<uint8_t> out(h.size());
  for (auto _ : state) {
    std::memcpy(out.data(), h.data(), h.size());
    benchmark::DoNotOptimize(out.data());
  }
}

}  // namespace

BENCHMARK(BM_Load100kText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load100kYaml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference100kHashSet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadMillionVbx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceMillionVbxDecompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceMillionFromText)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SniffTLS);
BENCHMARK(BM_SniffHTTP1);
BENCHMARK(BM_SniffHTTP2);
BENCHMARK(BM_SniffQUICInitial);
BENCHMARK(BM_ReferenceQUICOpen);
BENCHMARK(BM_ReferenceCopyHello);
BENCHMARK_MAIN();
