// Shadowsocks 2022 (2022-blake3-aes-128-gcm) against classic aes-128-gcm over the same path, in
// the same run: plain client -> local hop (our client stream) -> server hop (our server) -> sink,
// each hop on its own thread, 64 MiB per iteration. Both methods use the same copy loop; only
// the cipher stream differs. cpu_ns_per_B is the process's user+system time per relayed byte
// (both hops, the sender and the sink).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <string>
#include <thread>

#include "bench/common/loopback_relay.h"
#include "common/context/context.h"
#include "common/crypto/aead/aead.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/shadowaead/gcm_siv.h"
#include "transport/shadowsocks/ss2022/ss2022.h"
#include "transport/socks5/socks5.h"

namespace {

namespace net = orvane::net;
namespace ss2022 = orvane::transport::shadowsocks::ss2022;
namespace sscore = orvane::transport::shadowsocks::core;
using namespace benchrelay;

// Relays data through a client hop and a server hop, each an io_context on its own thread, and
// reports throughput and process CPU time per byte. A pushed connection is accepted by LocalLoop,
// framed by LocalConn, accepted again by ServerLoop, unframed by ServerConn and copied to the
// sink. The method name decides at construction whether the 2022 objects or a classic cipher are
// set up, and the connection coroutines branch on that same flag. A separate benchmark times
// sealing alone, without any network.
constexpr const char* k2022Key = "YmVuY2gta2V5LTE2Ynl0ZQ==";  // 16 bytes
constexpr const char* k2022Key32 = "YmVuY2gta2V5LTMyYnl0ZXMtYmVuY2gta2V5LTMyYnk=";  // 32 bytes

// Moves bytes one way only, from `src` to `dst`, until a read or write fails. It then closes both
// ends, so the end of the data passes down the chain: the next hop's Read fails and its Copy
// finishes too.
net::Task<void> Copy(net::ConnPtr dst, net::ConnPtr src) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await src->Read(buf);
    if (!n) break;
    auto w = co_await dst->Write(std::span<const uint8_t>(buf).first(*n));
    if (!w) break;
  }
  (void)dst->Close();
  (void)src->Close();
}

struct Relay {
  boost::asio::io_context local_io, server_io;
  std::shared_ptr<net::TCPListener> local_l, server_l;
  // Tells which members are set: `method` and `service` when true, `cipher` when false. The others
  // stay null and must not be used.
  bool edition2022;
  sscore::CipherPtr cipher;
  ss2022::MethodPtr method;
  ss2022::ServicePtr service;
  uint16_t sink_port;
  std::thread t1, t2;

  // Credentials and listeners are ready before the threads start, so the coroutines see complete
  // state without locks and port() is valid as soon as the constructor returns.
  Relay(const std::string& name, uint16_t sink)
      : edition2022(ss2022::IsMethod(name)), sink_port(sink) {
    if (edition2022) {
      // The key length must suit the method: 2022-blake3-aes-128-gcm and 2022-blake3-aes-128-ccm
      // match the prefix and take the 16-byte key, while 2022-blake3-chacha8-poly1305 takes the
      // 32-byte one.
      const char* key = name.starts_with("2022-blake3-aes-128-") ? k2022Key : k2022Key32;
      method = *ss2022::Method::New(name, key, orvane::clock::System());
      service = *ss2022::Service::New(name, key, orvane::clock::System());
    } else {
      cipher = *sscore::PickCipher(name, {}, "bench");
    }
    // Port 0 lets the system pick a free port for each listener; the real one is read back through
    // AddrPort().
    auto lo = orvane::netip::MustParseAddrPort("127.0.0.1:0");
    local_l = std::move(*net::TCPListener::Listen(local_io.get_executor(), lo, orvane::clock::System()));
    server_l = std::move(*net::TCPListener::Listen(server_io.get_executor(), lo, orvane::clock::System()));
    // The accept loops are spawned before run() is called, because run() returns at once on a
    // context that has no work.
    orvane::runtime::Spawn(local_io.get_executor(), LocalLoop(), "bench local");
    orvane::runtime::Spawn(server_io.get_executor(), ServerLoop(), "bench server");
    t1 = std::thread([this] { local_io.run(); });
    t2 = std::thread([this] { server_io.run(); });
  }
  // The listeners are closed by posted handlers, so this happens on the threads that use them. The
  // pending Accept then fails and the loop returns. run() ends only when no work is left, so a
  // connection still copying delays the join.
  ~Relay() {
    boost::asio::post(local_io, [this] { local_l->Close(); });
    boost::asio::post(server_io, [this] { server_l->Close(); });
    t1.join();
    t2.join();
  }
  uint16_t port() const { return local_l->AddrPort().port(); }

  net::Task<void> LocalConn(net::ConnPtr in) {
    auto up = co_await net::DialTCP(orvane::context::Background(), server_l->AddrPort());
    if (!up) co_return;
    // A SOCKS5-style address: type 1 for IPv4, four address bytes, then the port with its high
    // byte first. Port 8388 becomes 32, 196, since 32 * 256 + 196 = 8388.
    std::vector<uint8_t> addr = {1, 127, 0, 0, 1, uint8_t(sink_port >> 8), uint8_t(sink_port)};
    net::ConnPtr framed;
    if (edition2022) {
      framed = method->ClientConn(*up, addr);  // the header goes with the first payload
    } else {
      framed = cipher->StreamConn(*up);
      // The classic protocol has no separate header, so the address must be the first thing
      // written; ServerConn strips it with ReadAddr before copying.
      co_await framed->Write(addr);
    }
    co_await Copy(framed, in);
  }
  net::Task<void> LocalLoop() {
    for (;;) {
      auto c = co_await local_l->Accept();
      if (!c) co_return;
      // Each connection gets its own coroutine, so the loop can accept the next one while this one
      // is still copying.
      orvane::runtime::Spawn(local_io.get_executor(), LocalConn(*c), "bench local conn");
    }
  }
  net::Task<void> ServerConn(net::ConnPtr raw) {
    net::ConnPtr framed;
    if (edition2022) {
      auto acc = co_await service->Handshake(raw);
      if (!acc) co_return;
      framed = acc->conn;
    } else {
      framed = cipher->StreamConn(raw);
      // Consumes exactly the address, leaving the stream at the first payload byte. Without this
      // the sink would receive the address as data.
      auto a = co_await orvane::transport::socks5::ReadAddr(*framed);
      if (!a) co_return;
    }
    auto down = co_await net::DialTCP(
        orvane::context::Background(),
        orvane::netip::MustParseAddrPort("127.0.0.1:" + std::to_string(sink_port)));
    if (!down) co_return;
    co_await Copy(*down, framed);
  }
  net::Task<void> ServerLoop() {
    for (;;) {
      auto c = co_await server_l->Accept();
      if (!c) co_return;
      orvane::runtime::Spawn(server_io.get_executor(), ServerConn(*c), "bench server conn");
    }
  }
};

// User plus system time of the whole process, all threads included, which is why both hops are
// covered. With 1.5 s user and 0.25 s system it returns 1.75.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_Relay(benchmark::State& state, const char* method) {
  Sink sink;
  Relay relay(method, sink.port());
  // Sampled after the relay is built, so that its setup is not charged to the transfer.
  const double cpu0 = CpuSeconds();
  for (auto _ : state) Push(relay.port(), false, sink);
  const double bytes = double(state.iterations()) * double(kRelayBytes);
  state.SetBytesProcessed(int64_t(state.iterations()) * kRelayBytes);
  // Converts seconds to nanoseconds per byte: 2 CPU seconds over 1e9 bytes gives 2.
  state.counters["cpu_ns_per_B"] = (CpuSeconds() - cpu0) * 1e9 / bytes;
}

// One 16 KiB message sealed in place: AES-GCM-SIV (written here: POLYVAL with 4-bit tables, AES
// from OpenSSL) next to OpenSSL's AES-GCM through the same interface.
void BM_Seal(benchmark::State& state,
             orvane::Result<orvane::crypto::aead::AeadPtr> (*make)(std::span<const uint8_t>),
             size_t key_len) {
  // The last 16 bytes leave room for the tag, as the 16384-byte message is sealed in place.
  std::vector<uint8_t> key(key_len, 7), nonce(12, 1), buf(16384 + 16, 3);
  auto a = make(key);
  for (auto _ : state) {
    auto n = (*a)->Seal(nonce.data(), std::span<const uint8_t>(buf.data(), 16384), buf.data());
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 16384);
}
// The same maker is used for both GCM-SIV sizes; the key length decides between AES-128 and
// AES-256.
BENCHMARK_CAPTURE(BM_Seal, aes_128_gcm_siv,
                  orvane::transport::shadowsocks::shadowaead::NewAesGcmSiv, 16);
BENCHMARK_CAPTURE(BM_Seal, aes_256_gcm_siv,
                  orvane::transport::shadowsocks::shadowaead::NewAesGcmSiv, 32);
BENCHMARK_CAPTURE(BM_Seal, aes_128_gcm, orvane::crypto::aead::NewAesGcm, 16);

BENCHMARK_CAPTURE(BM_Relay, ss2022_blake3_aes_128_gcm, "2022-blake3-aes-128-gcm")
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK_CAPTURE(BM_Relay, aes_128_gcm, "aes-128-gcm")->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Relay, ss2022_blake3_aes_128_ccm, "2022-blake3-aes-128-ccm")
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK_CAPTURE(BM_Relay, ss2022_blake3_chacha8_poly1305, "2022-blake3-chacha8-poly1305")
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK_CAPTURE(BM_Relay, aegis_128l, "aegis-128l")->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
