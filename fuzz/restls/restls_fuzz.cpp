// restls on hostile bytes, by the first byte of the input:
//   0: the script parser: whatever parses keeps every line within the record body limit.
//   1: the server's hello and record reader in front of the handshake: no input proves the
//      password, so the server never hands out a data connection, answers nothing itself, and
//      the real site receives exactly the bytes the client sent, in order.
//   2: the data connection's record reader (the server's, after a handshake): no record opens
//      without the keys, so no byte of data is ever returned.
//   3: the server's TLS 1.2 readers: a hello with a 32-byte session id, a site that answers in
//      TLS 1.2 with the input's first part after its server hello (its key exchange, CCS,
//      Finished ...) while the client goes on with the rest (its key exchange ...): no key exchange
//      matches the slots, so the server hands out nothing and marks nothing, the site gets the
//      client's bytes and the client the site's, exactly.
//   4: as 2, with the explicit nonces of TLS 1.2 AES-GCM records.
// The rest of the input is the text or the client's bytes.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>

#include "common/net/pipe.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"
#include "fuzz/camouflage_peers.h"
#include "transport/restls/server.h"

using namespace orvane;
using net::Task;
namespace tr = transport::restls;

namespace {

// One TLS record holding one handshake message of the type.
std::vector<uint8_t> Record(uint8_t record_type, uint8_t message_type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> m = {message_type, 0, uint8_t(body.size() >> 8), uint8_t(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  std::vector<uint8_t> r = {record_type, 3, 3, uint8_t(m.size() >> 8), uint8_t(m.size())};
  r.insert(r.end(), m.begin(), m.end());
  return r;
}

void Handshake(const std::vector<uint8_t>& input) {
  boost::asio::io_context io;
  auto ex = io.get_executor();
  net::ConnPtr site;
  auto dial = [&](const context::Context&, const std::string&, const std::string&) -> Task<Result<net::ConnPtr>> {
    auto [a, b] = net::Pipe(ex, clock::System(), 1 << 20);
    site = b;
    co_return a;
  };
  auto cfg = tr::NewServerConfig("site.test:443", "pw", "", 0, 0, dial, clock::System());
  if (!cfg) std::abort();
  auto [server_end, client_end] = net::Pipe(ex, clock::System(), 1 << 20);
  bool served = false;
  std::vector<uint8_t> answered, got;
  auto serve = [](net::ConnPtr conn, tr::ServerConfigPtr cfg, bool* served) -> Task<void> {
    auto r = co_await tr::Server(context::Background(), conn, cfg.get());
    if (r) std::abort();  // nobody proved the password
    *served = true;
    (void)conn->Close();
  };
  runtime::Spawn(ex, serve(server_end, *cfg, &served));
  runtime::Spawn(ex, fuzzing::FeedAndCollect(client_end, &input, &answered));
  runtime::Spawn(ex, fuzzing::RecordSite(&site, &served, &got));
  io.run();
  if (!served || got != input || !answered.empty()) std::abort();
}

// A TLS 1.2 hello record: a 32-byte session id, one AES-GCM suite, no extensions.
std::vector<uint8_t> Tls12Hello() {
  std::vector<uint8_t> body = {3, 3};
  for (int i = 0; i < 32; ++i) body.push_back(uint8_t(i));
  body.push_back(32);
  for (int i = 0; i < 32; ++i) body.push_back(uint8_t(0x40 + i));
  for (uint8_t b : {0, 2, 0xc0, 0x2f, 1, 0, 0, 0}) body.push_back(b);
  return Record(22, 1, body);
}

// The site's TLS 1.2 server hello record: that suite, no extensions.
std::vector<uint8_t> Tls12ServerHello() {
  std::vector<uint8_t> body = {3, 3};
  for (int i = 0; i < 32; ++i) body.push_back(uint8_t(0x80 + i));
  for (uint8_t b : {0, 0xc0, 0x2f, 0}) body.push_back(b);
  return Record(22, 2, body);
}

void Tls12Handshake(const std::vector<uint8_t>& input) {
  if (input.size() < 2) return;
  const size_t split = std::min<size_t>(input.size() - 2, size_t(input[0]) << 8 | input[1]);
  std::vector<uint8_t> answer = Tls12ServerHello();
  answer.insert(answer.end(), input.begin() + 2, input.begin() + 2 + static_cast<std::ptrdiff_t>(split));
  std::vector<uint8_t> sent = Tls12Hello();
  sent.insert(sent.end(), input.begin() + 2 + static_cast<std::ptrdiff_t>(split), input.end());

  boost::asio::io_context io;
  auto ex = io.get_executor();
  net::ConnPtr site;
  auto dial = [&](const context::Context&, const std::string&, const std::string&) -> Task<Result<net::ConnPtr>> {
    auto [a, b] = net::Pipe(ex, clock::System(), 1 << 20);
    site = b;
    co_return a;
  };
  auto cfg = tr::NewServerConfig("site.test:443", "pw", "", 0, 0, dial, clock::System());
  if (!cfg) std::abort();
  auto [server_end, client_end] = net::Pipe(ex, clock::System(), 1 << 20);
  bool served = false;
  std::vector<uint8_t> answered, got;
  auto serve = [](net::ConnPtr conn, tr::ServerConfigPtr cfg, bool* served) -> Task<void> {
    auto r = co_await tr::Server(context::Background(), conn, cfg.get());
    if (r) std::abort();  // nobody proved the password
    *served = true;
    (void)conn->Close();
  };
  // Both peers write what they have and read what the other one sent (a pipe has no half-close:
  // each closes once it has all of it). A byte lost or held back leaves a peer waiting, and the
  // run ends without it.
  auto peer = [](net::ConnPtr* c, const bool* served, const std::vector<uint8_t>* out, size_t want,
                 std::vector<uint8_t>* in) -> Task<void> {
    while (!*c && !*served)
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    if (!*c) co_return;
    net::ConnPtr s = *c;
    std::span<const uint8_t> rest(*out);
    while (!rest.empty()) {
      auto w = co_await s->Write(rest);
      if (!w) break;
      rest = rest.subspan(*w);
    }
    std::vector<uint8_t> buf(4096);
    while (in->size() < want) {
      auto r = co_await s->Read(buf);
      if (!r) break;
      in->insert(in->end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    (void)s->Close();
  };
  net::ConnPtr client = client_end;
  runtime::Spawn(ex, serve(server_end, *cfg, &served));
  runtime::Spawn(ex, peer(&client, &served, &sent, answer.size(), &answered));
  runtime::Spawn(ex, peer(&site, &served, &answer, sent.size(), &got));
  io.run();
  if (!served || got != sent || answered != answer) std::abort();
}

void Records(const std::vector<uint8_t>& input, bool explicit_nonce) {
  boost::asio::io_context io;
  auto ex = io.get_executor();
  auto [raw, peer] = net::Pipe(ex, clock::System(), 1 << 20);
  tr::DataConnParams p;
  p.out = tr::Direction::kServerToClient;
  p.keys.secret = tr::DeriveSecret("pw");
  p.first_read_prefix = {1, 2, 3};
  p.explicit_nonce = explicit_nonce;
  auto conn = tr::DataConn::New(raw, {}, std::move(p));
  size_t delivered = 0;
  std::vector<uint8_t> answered;
  auto read = [](std::shared_ptr<tr::DataConn> c, size_t* n) -> Task<void> {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto r = co_await c->Read(buf);
      if (!r) break;
      *n += *r;
    }
    (void)c->Close();
  };
  runtime::Spawn(ex, read(conn, &delivered));
  runtime::Spawn(ex, fuzzing::FeedAndCollect(peer, &input, &answered));
  io.run();
  if (delivered != 0 || !answered.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::vector<uint8_t> rest(data + 1, data + size);
  const uint64_t faults = runtime::FaultCount();
  switch (data[0] % 5) {
    case 0: {
      auto s = tr::ParseScript(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()),
                               [] { return uint64_t{12345}; });
      if (s) {
        for (const auto& l : *s) {
          if (uint64_t(l.base) + l.spread > tr::kMaxBody) std::abort();
        }
      }
      break;
    }
    case 1:
      Handshake(rest);
      break;
    case 2:
      Records(rest, false);
      break;
    case 3:
      Tls12Handshake(rest);
      break;
    default:
      Records(rest, true);
      break;
  }
  if (runtime::FaultCount() != faults) std::abort();
  return 0;
}
