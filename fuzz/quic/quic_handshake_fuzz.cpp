// What a QUIC server reads from anyone before it knows who they are: the client's hello in CRYPTO
// frames (split at any point), with any pre-shared key it offers, and the transport parameters in it; and what a client reads of the
// server's parameters. None may crash, overrun or loop; parameters that parse must write back to
// bytes that parse to the same values.
//
// The first input byte picks the reader: 0 the server handshake (the rest split in two at the
// second byte), 1 and 2 the transport parameters as a client's and as a server's.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "component/ca/ca.h"
#include "component/tls/client/quic_server_handshake.h"
#include "transport/quic/wire/transport_params.h"

using namespace orvane;
namespace tc = orvane::component::tls::client;
namespace qw = orvane::transport::quic::wire;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::shared_ptr<const tc::QuicServerConfig> Config() {
  static std::shared_ptr<const tc::QuicServerConfig> cfg = [] {
    auto gen = component::ca::NewRandomTLSKeyPair("p256");
    auto kp = component::ca::ParseKeyPair(gen->cert_pem, gen->key_pem);
    auto c = std::make_shared<tc::QuicServerConfig>();
    c->certificate = *kp;
    c->alpn = {"h3", "test"};
    // Tickets and early data on: a hello's pre_shared_key and early_data are read as well.
    c->tickets = std::make_shared<tc::TicketKeeper>(orvane::clock::System());
    c->early_data = true;
    return c;
  }();
  return cfg;
}

void Params(std::span<const uint8_t> in, bool from_server) {
  auto tp = qw::ParseTransportParameters(in, from_server);
  if (!tp) return;
  std::vector<uint8_t> again;
  qw::AppendTransportParameters(*tp, again);
  auto back = qw::ParseTransportParameters(again, from_server);
  Check(back.has_value() && *back == *tp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::span<const uint8_t> in(data + 2, size - 2);
  switch (data[0] % 3) {
    case 0: {
      tc::QuicServerHandshake hs(Config(), {});
      const size_t cut = std::min<size_t>(data[1], in.size());
      auto a = hs.OnData(tc::QuicLevel::kInitial, in.first(cut));
      if (a) (void)hs.OnData(tc::QuicLevel::kInitial, in.subspan(cut));
      if (!hs.PeerTransportParameters().empty()) Params(hs.PeerTransportParameters(), false);
      break;
    }
    case 1: Params(in, false); break;
    default: Params(in, true); break;
  }
  return 0;
}
