// What a MASQUE server sends a CONNECT-IP client: capsules of any type and length split at any
// point, address assignments and route advertisements, proxied IP packets, and whole response
// streams. The parsers must never crash, overrun, loop or allocate past the capsule bound; what
// they accept must encode back to the same bytes; and a client tunnel over FakeQuic fed the bytes
// must end the dial or the tunnel cleanly.
//
// The first byte picks the target: 0 the parsers, 1 the capsules after a 200 answer (and the
// same bytes as HTTP datagrams), 2 the raw response stream.
#include <cstdint>
#include <cstdlib>
#include <span>

#include <boost/asio/io_context.hpp>

#include "common/runtime/runtime.h"
#include "transport/http3/conn.h"
#include "transport/masque/packet.h"
#include "transport/masque/tunnel.h"
#include "transport/quic/fake/fake_quic.h"

using namespace orvane;
namespace masque = orvane::transport::masque;
namespace h3 = orvane::transport::http3;
namespace asio = boost::asio;
using net::Task;

namespace {

void Parsers(std::span<const uint8_t> in) {
  h3::CapsuleParser p(masque::kMaxCapsuleValue);
  const size_t half = in.size() / 2;
  p.Feed(in.first(half));
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < 10000; ++i) {
      auto c = p.Next();
      if (!c || !*c) break;
      const auto& v = (*c)->value;
      if (v.size() > masque::kMaxCapsuleValue) std::abort();
      if ((*c)->type == masque::kCapsuleRouteAdvertisement) {
        auto r = masque::ParseRouteAdvertisement(v);
        if (r && masque::EncodeRouteAdvertisement(*r) != v) std::abort();
      } else if ((*c)->type == masque::kCapsuleAddressAssign) {
        auto a = masque::ParseAddressAssign(v);
        // The request IDs may be encoded longer than needed: compare what they mean.
        if (a) {
          auto again = masque::ParseAddressAssign(masque::EncodeAddressAssign(*a));
          if (!again || *again != *a) std::abort();
        }
      } else if ((*c)->type == masque::kCapsuleDatagram) {
        (void)masque::CheckIncomingPacket(v);
        masque::Bytes out = v;
        if (masque::ComposeDatagram(out) && masque::IpVersion(out) == 4) {
          const uint16_t sum = masque::Ipv4HeaderChecksum(out);
          if (out[10] != (sum >> 8) || out[11] != (sum & 0xff) || out[8] + 1 != v[8]) std::abort();
        }
      }
    }
    p.Feed(in.subspan(half));
  }
  std::string text(in.begin(), in.end());
  if (masque::CheckUriTemplate(text)) {
    if (auto u = masque::ParseUrl(text)) (void)masque::AuthorityFromUrl(*u);
  }
}

// A client tunnel over FakeQuic whose server answers the CONNECT-IP request with 200 and then
// `in` as capsules (raw_response: `in` is the whole response stream instead) and sends `in` as
// HTTP datagrams of the stream, split at 0x00 bytes.
void FeedTunnel(std::span<const uint8_t> in, bool raw_response) {
  asio::io_context io;
  transport::quic::FakeQuicOptions o;
  o.alpn = "h3";
  auto [c, s] = transport::quic::NewFakeQuicPair(io.get_executor(), o, orvane::clock::System());
  masque::Bytes bytes(in.begin(), in.end());
  h3::ConnectionPtr srv, cli;
  std::shared_ptr<masque::H3IpConn> ip;
  h3::Options so;
  so.datagrams = true;
  so.enable_connect_protocol = true;
  srv = h3::Connection::Server(s, so);
  runtime::Spawn(
      io.get_executor(),
      [srv, bytes, raw_response]() -> Task<void> {
        auto in = co_await srv->AcceptRequest();
        if (!in) co_return;
        if (raw_response) {
          (void)co_await in->stream->QuicStream()->Write(bytes);
          (void)co_await in->stream->QuicStream()->CloseWrite();
          co_return;
        }
        h3::Response r;
        r.status = 200;
        if (!co_await in->stream->WriteHeaders(h3::ResponseFields(r))) co_return;
        (void)co_await in->stream->Write(bytes);
        size_t start = 0;
        for (size_t i = 0; i <= bytes.size(); ++i) {
          if (i == bytes.size() || bytes[i] == 0) {
            (void)in->stream->SendDatagram(std::span<const uint8_t>(bytes).subspan(start, i - start));
            start = i + 1;
          }
        }
        (void)co_await in->stream->CloseWrite();
      },
      "server");
  runtime::Spawn(
      io.get_executor(),
      [c = c, &cli, &ip]() -> Task<void> {
        auto t = co_await masque::ConnectTunnel(context::Background(), c, "https://tunnel.test/");
        if (!t) co_return;
        cli = t->transport;
        ip = t->conn;
        for (int i = 0; i < 1000; ++i) {
          auto p = co_await ip->ReadPacket();
          if (!p) break;
          if (masque::CheckIncomingPacket(*p).has_value() == false) std::abort();
        }
        (void)ip->AssignedAddresses();
        (void)ip->Routes();
      },
      "client");
  for (int i = 0; i < 100000 && io.poll() > 0; ++i) {
  }
  if (ip) (void)ip->Close();
  if (cli) (void)cli->Close();
  (void)srv->Close();
  (void)c->CloseWithError(0, "");
  (void)s->CloseWithError(0, "");
  for (int i = 0; i < 100000 && io.poll() > 0; ++i) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      Parsers(in);
      break;
    case 1:
      FeedTunnel(in, false);
      break;
    default:
      FeedTunnel(in, true);
      break;
  }
  return 0;
}
