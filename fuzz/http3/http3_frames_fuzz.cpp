// What an HTTP/3 peer sends on its streams: frames split at any point, SETTINGS, GOAWAY and
// capsules must never crash, overrun or loop the parsers; and a whole server connection fed the
// bytes as a request stream or as the peer's control stream must end the exchange or the
// connection cleanly.
//
// The first byte picks the target: 0 the parsers, 1 a request stream to our server, 2 the peer's
// control stream of a client connection.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <boost/asio/io_context.hpp>

#include "common/runtime/runtime.h"
#include "transport/http3/conn.h"
#include "transport/quic/fake/fake_quic.h"

using namespace orvane;
using namespace orvane::transport::http3;
namespace asio = boost::asio;

namespace {

void Parsers(std::span<const uint8_t> in) {
  FrameParser p(4096);
  const size_t half = in.size() / 2;
  p.Feed(in.first(half));
  for (int pass = 0; pass < 2; ++pass) {
    for (;;) {
      auto f = p.Next();
      if (!f || !*f) break;
      if ((*f)->type == kFrameSettings) {
        auto s = ParseSettings((*f)->payload);
        if (s) {
          Bytes again = EncodeSettings(*s);
          FrameParser q;
          q.Feed(again);
          auto g = q.Next();
          if (!g || !*g) std::abort();
          auto s2 = ParseSettings((*g)->payload);
          if (!s2 || s2->values != s->values) std::abort();
        }
      } else if ((*f)->type == kFrameGoaway) {
        (void)ParseGoaway((*f)->payload);
      }
    }
    p.Feed(in.subspan(half));
  }
  CapsuleParser c(4096);
  c.Feed(in);
  for (int i = 0; i < 10000; ++i) {
    auto n = c.Next();
    if (!n || !*n) break;
  }
}

// Feeds `in` to a connection over FakeQuic: as a request stream (server) or as the server's
// control stream (client), and reads what the connection makes of it. Everything runs until
// nothing is ready any more; then both ends are closed and everything left unwinds.
void FeedConnection(std::span<const uint8_t> in, bool request) {
  asio::io_context io;
  transport::quic::FakeQuicOptions o;
  o.alpn = "h3";
  auto [c, s] = transport::quic::NewFakeQuicPair(io.get_executor(), o, orvane::clock::System());
  Bytes bytes(in.begin(), in.end());
  ConnectionPtr h3;
  runtime::Spawn(
      io.get_executor(),
      [c = c, s = s, bytes, request, &h3]() -> Task<void> {
        if (request) {
          h3 = Connection::Server(s);
          auto srv = h3;
          runtime::Spawn(
              s->GetExecutor(),
              [srv]() -> Task<void> {
                auto in = co_await srv->AcceptRequest();
                if (!in) co_return;
                std::vector<uint8_t> buf(512);
                for (int i = 0; i < 1000; ++i) {
                  auto n = co_await in->stream->Read(buf);
                  if (!n) break;
                }
                (void)in->stream->Close();
              },
              "accept");
          auto st = co_await c->OpenStream();
          if (!st) co_return;
          (void)co_await (*st)->Write(bytes);
          (void)co_await (*st)->CloseWrite();
        } else {
          h3 = Connection::Client(c);
          auto ctl = co_await s->OpenUniStream();
          if (!ctl) co_return;
          Bytes first(bytes.size() + 1);  // the stream type 0x00 (control), then the frames
          std::copy(bytes.begin(), bytes.end(), first.begin() + 1);
          (void)co_await (*ctl)->Write(first);
        }
      },
      "fuzz");
  for (int i = 0; i < 100000 && io.poll() > 0; ++i) {
  }
  if (h3) (void)h3->Close();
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
      FeedConnection(in, true);
      break;
    default:
      FeedConnection(in, false);
      break;
  }
  return 0;
}
