// What the Hysteria 2 realm client reads from the network: STUN answers, punch datagrams, and the
// rendezvous service's HTTP answers and event stream. The first input byte picks the reader; the
// rest is what arrives.
//   0: a STUN answer, read for the transaction id it carries itself (so the attribute walk is
//      reached) and for another one; an address read back must survive a re-encoding.
//   1: a punch datagram, checked against a fixed nonce and key: only the one true datagram passes.
//   2: an event stream fed whole and fed byte by byte: the same events come out.
//   3: an HTTP answer to a JSON call, and the same bytes as the answer to an event stream request,
//      each over an in-memory connection that the "service" closes after writing them.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "transport/hysteria2/realm/api.h"
#include "transport/hysteria2/realm/punch.h"
#include "transport/hysteria2/realm/stun.h"

using namespace orvane;
using namespace orvane::transport::hysteria2::realm;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void Stun(std::span<const uint8_t> in) {
  StunTxID id{};
  if (in.size() >= 20) std::copy(in.begin() + 8, in.begin() + 20, id.begin());
  auto r = ParseBindingResponse(in, id);
  if (r) {
    Check(LooksLikeStun(in));
    auto again = ParseBindingResponse(EncodeBindingSuccess(id, *r), id);
    Check(again && again->addr().Unmap() == r->addr().Unmap() && again->port() == r->port());
  }
  StunTxID other = id;
  other[0] ^= 0xff;
  Check(!ParseBindingResponse(in, other));
}

void Punch(std::span<const uint8_t> in) {
  PunchNonce nonce{};
  PunchKey key{};
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  const auto good = EncodePunch(PunchDirection::kToServer, nonce, key);
  const bool equal = in.size() == good.size() && std::equal(in.begin(), in.end(), good.begin());
  Check(VerifyPunch(in, PunchDirection::kToServer, nonce, key) == equal);
  Check(!VerifyPunch(in, PunchDirection::kToClient, nonce, key) ||
        (in.size() == kPunchSize && in[4] == 2));
  if (PunchNonceOf(in, PunchDirection::kToServer)) Check(LooksLikePunch(in));
}

void Events(std::string_view in) {
  EventDecoder whole, bytes;
  std::vector<Event> a, b;
  const bool ok_a = whole.Feed(in, a);
  bool ok_b = true;
  for (char c : in) {
    if (!bytes.Feed(std::string_view(&c, 1), b)) {
      ok_b = false;
      break;
    }
  }
  Check(ok_a == ok_b);
  if (!ok_a) return;
  Check(a.size() == b.size());
  for (size_t i = 0; i < a.size(); ++i) Check(a[i].kind == b[i].kind && a[i].data == b[i].data);
}

void Drain(boost::asio::io_context& io) {
  for (int i = 0; i < 256; ++i) {
    io.restart();
    if (io.poll() == 0) break;
  }
}

void Http(std::string_view in) {
  boost::asio::io_context io;
  auto ex = io.get_executor();
  auto clock = std::make_shared<clock::ManualClock>();
  std::string answer(in);
  ApiConfig cfg;
  cfg.url = *ParseServiceURL("http://127.0.0.1:8080/base");
  cfg.realm_id = "home";
  cfg.token = "t";
  cfg.dial = [ex, clock, answer](const context::Context&,
                                 const std::string&) -> net::Task<Result<net::ConnPtr>> {
    auto pipe = net::Pipe(ex, clock, 1 << 20);
    auto client = pipe.first, server = pipe.second;
    runtime::Spawn(
        ex,
        [server, answer]() -> net::Task<void> {
          std::vector<uint8_t> buf(4096);
          (void)co_await server->Read(buf);  // the request
          const std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(answer.data()),
                                             answer.size());
          (void)co_await server->Write(out);
          (void)server->Close();
        },
        "fuzz service");
    co_return client;
  };
  auto api = std::make_shared<Api>(cfg);
  bool call_done = false, events_done = false;
  runtime::Spawn(
      ex,
      [api, &call_done]() -> net::Task<void> {
        auto ctx = context::Background();
        std::optional<std::string> body = std::string("{}");
        auto a = co_await api->Call(ctx, "POST", "/connect", "t", body);
        if (a) {
          Check(a->body.size() <= kMaxAnswer);
          (void)ApiError("connect", *a);
        }
        call_done = true;
      },
      "fuzz call");
  runtime::Spawn(
      ex,
      [api, &events_done]() -> net::Task<void> {
        auto ctx = context::Background();
        auto s = co_await api->Events(ctx, "session");
        if (s) {
          for (int i = 0; i < 1 << 16; ++i) {
            auto e = co_await (*s)->Next();
            if (!e) break;
            Check(e->data.size() <= kMaxEventLine + 1);
          }
          (*s)->Close();
        }
        events_done = true;
      },
      "fuzz events");
  Drain(io);
  Check(call_done && events_done);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      Stun(in);
      break;
    case 1:
      Punch(in);
      break;
    case 2:
      Events(text);
      break;
    default:
      Http(text);
      break;
  }
  return 0;
}
