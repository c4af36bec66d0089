// What a ShadowQUIC peer reads from the other side: the command and address at the head of a
// stream, control records, Brutal frames and datagrams must never overrun and never take more than
// they were given; and a server with JLS must refuse any hello whose random opens for no user
// without answering, and never fail otherwise than with an error.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "component/tls/client/quic_server_handshake.h"
#include "transport/shadowquic/wire.h"

using namespace orvane::transport::shadowquic;
namespace tc = orvane::component::tls::client;

namespace {

struct Pipe {
  std::span<const uint8_t> in;
  size_t at = 0;
  orvane::net::Task<orvane::Result<size_t>> Read(std::span<uint8_t> b) {
    if (at >= in.size()) co_return orvane::Fail(orvane::net::ErrEOF());
    const size_t n = std::min(b.size(), in.size() - at);
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), n, b.begin());
    at += n;
    co_return n;
  }
};

orvane::net::Task<void> ReadAll(std::span<const uint8_t> in) {
  {
    Pipe p{in};
    auto cmd = co_await ReadCommand(p);
    if (cmd) {
      if (*cmd == kCommandExtension) {
        auto op = co_await ReadExtensionOpcode(p);
        if (op && *op == kExtensionOpcodeBrutal) (void)co_await ReadBrutalNegotiationRequest(p);
      } else {
        auto a = co_await ReadRequestAddr(p);
        if (a) {
          // The address is exactly the bytes after the command.
          if (a->Size() != p.at - 1 || !std::equal(a->Bytes().begin(), a->Bytes().end(), in.begin() + 1)) std::abort();
        }
      }
    }
    if (p.at > in.size()) std::abort();
  }
  {
    Pipe p{in};
    for (int i = 0; i < 64; ++i) {
      const size_t before = p.at;
      auto rec = co_await ReadUDPControl(p);
      if (!rec) break;
      if (p.at - before != rec->addr.Size() + 2) std::abort();
    }
  }
  {
    Pipe p{in};
    auto f = co_await ReadBrutalNegotiationFrame(p);
    if (f && (p.at < 12 || p.at > 68)) std::abort();
  }
}

std::shared_ptr<const tc::QuicServerConfig> JlsServer() {
  static std::shared_ptr<const tc::QuicServerConfig> cfg = [] {
    auto gen = orvane::component::ca::NewRandomTLSKeyPair("p256");
    auto kp = orvane::component::ca::ParseKeyPair(gen->cert_pem, gen->key_pem);
    auto c = std::make_shared<tc::QuicServerConfig>();
    c->certificate = *kp;
    c->alpn = {"h3"};
    auto jls = std::make_shared<tc::JlsServerConfig>();
    jls->users = {{"user", "password"}};
    c->jls = jls;
    return c;
  }();
  return cfg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const uint64_t faults = orvane::runtime::FaultCount();
  boost::asio::io_context io;
  orvane::runtime::Spawn(io.get_executor(), ReadAll(in), "shadowquic fuzz reader");
  io.run();
  if (orvane::runtime::FaultCount() != faults) std::abort();

  auto d = DecodeDatagram(in);
  if (d && d->payload.size() + 2 != size) std::abort();
  if (!d && size >= 2) std::abort();

  // The input as the client's Initial handshake bytes: a hello no user opens is refused with the
  // JLS error before the server writes anything.
  tc::QuicServerHandshake hs(JlsServer(), {});
  auto out = hs.OnData(tc::QuicLevel::kInitial, in);
  if (out && !out->send.empty()) {
    // Something was answered: the hello must have opened for the user.
    if (hs.JlsUserName() != "user") std::abort();
  }
  return 0;
}
