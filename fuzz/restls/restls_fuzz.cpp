// restls on hostile bytes, by the first byte of the input:
//   0: the script parser: whatever parses keeps every line within the record body limit.
//   1: the server's hello and record reader in front of the handshake: no input proves the
//      password, so the server never hands out a data connection, answers nothing itself, and
//      the real site receives exactly the bytes the client sent, in order.
//   2: the data connection's record reader (the server's, after a handshake): no record opens
//      without the keys, so no byte of data is ever returned.
// The rest of the input is the text or the client's bytes.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>

#include "common/net/pipe.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"
#include "fuzz/camouflage_peers.h"
#include "transport/restls/server.h"

using namespace orvane;
using net::Task;
namespace tr = transport::restls;

namespace {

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

void Records(const std::vector<uint8_t>& input) {
  boost::asio::io_context io;
  auto ex = io.get_executor();
  auto [raw, peer] = net::Pipe(ex, clock::System(), 1 << 20);
  tr::DataConnParams p;
  p.out = tr::Direction::kServerToClient;
  p.keys.secret = tr::DeriveSecret("pw");
  p.first_read_prefix = {1, 2, 3};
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
  switch (data[0] % 3) {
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
    default:
      Records(rest);
      break;
  }
  if (runtime::FaultCount() != faults) std::abort();
  return 0;
}
