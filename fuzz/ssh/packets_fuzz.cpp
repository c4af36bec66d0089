// The SSH client's reading of a hostile server. The first input byte picks the path:
//  0: the transport on a connection that hands out the rest of the input: the version exchange,
//     the binary packet reader under the null cipher, KEXINIT and KEX_ECDH_REPLY parsing (host
//     key and signature included), then messages until the bytes are used up;
//  1-7: the binary packet reader of one packet protection with a fixed key over the rest, each
//     opened payload also read as a public key and as name lists.
// Whatever arrives: no fault, no hang, nothing read beyond the input.
#include <boost/asio/io_context.hpp>
#include <cstdlib>

#include "fuzz/mux/session_fuzz.h"
#include "transport/ssh/transport.h"

namespace {

using namespace orvane;
using namespace orvane::transport::ssh;

struct Suite {
  const char *cipher, *mac;
};
constexpr Suite kSuites[] = {
    {"chacha20-poly1305@openssh.com", ""}, {"aes128-gcm@openssh.com", ""},
    {"aes256-gcm@openssh.com", ""},        {"aes128-ctr", "hmac-sha2-256"},
    {"aes256-ctr", "hmac-sha2-512"},       {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
};

// g++ 12 reports the heap vector `buf` as freed at a nonzero offset when it inlines the packet
// loop; the vector is never offset (only spans of it are), so the report is noise.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif
void Packets(size_t suite, std::span<const uint8_t> in) {
  PacketCipherPtr r;
  if (suite == 0) {
    r = NewNullCipher();
  } else {
    const Suite& s = kSuites[(suite - 1) % std::size(kSuites)];
    auto spec = SpecOf(s.cipher, s.mac);
    if (!spec) std::abort();
    Bytes key(spec->key, 1), iv(spec->iv, 2), mac(spec->mac_key, 3);
    auto c = NewPacketCipher(s.cipher, s.mac, false, key, iv, mac);
    if (!c) std::abort();
    r = std::move(*c);
  }
  Bytes buf(in.begin(), in.end());
  size_t at = 0;
  for (uint32_t seq = 0; at < buf.size(); ++seq) {
    const size_t first = r->FirstSize();
    if (buf.size() - at < first) return;
    auto rest = r->Rest(seq, std::span<uint8_t>(buf).subspan(at, first));
    if (!rest) return;
    if (*rest > kMaxPacketLength + 128) std::abort();
    if (buf.size() - at - first < *rest) return;
    auto p = r->Open(seq, std::span<uint8_t>(buf).subspan(at, first + *rest));
    if (!p) return;
    (void)ParsePublicKey(*p);
    Reader rd(*p);
    while (rd.Ok() && !rd.Empty()) (void)rd.NameList();
    at += first + *rest;
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

net::Task<void> Serve(std::shared_ptr<net::Conn> conn) {
  Transport t(conn, TransportConfig{});
  if (!co_await t.Handshake()) co_return;
  for (int i = 0; i < 1000; ++i) {
    if (!co_await t.ReadPacket()) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] % 8 != 0) {
    Packets(data[0] % 8 - 1, rest);
    return 0;
  }
  const uint64_t faults = runtime::FaultCount();
  boost::asio::io_context io;
  auto conn = std::make_shared<muxfuzz::ScriptedConn>(io.get_executor(), rest);
  runtime::Spawn(io.get_executor(), Serve(conn), "ssh fuzz");
  io.run();
  if (runtime::FaultCount() != faults) std::abort();
  return 0;
}
