// The early handshake of the HTTP tunnel from both sides, fed bytes an attacker controls: the
// server's reading of the early payload of an authorize request, and the client's reading of the
// server's answer. The input either stands alone or is laid over a genuine payload (so that the
// table decoding and the record layer are passed and the hello fields are what varies). Checks:
// nothing crashes or hangs; an accepted payload gives an answer that completes the client that
// made the genuine payload (a changed payload that still passes can only differ in how the same
// hello is encoded); a client reports ready exactly when its answer was taken, and then wraps.
//
// Input: a mode byte, then the bytes.
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <vector>

#include "common/clock/clock.h"
#include "common/runtime/runtime.h"
#include "transport/sudoku/early.h"
#include "transport/sudoku/protocol.h"

using namespace orvane;
using namespace orvane::transport::sudoku;
using net::Task;

namespace {

struct Fixture {
  ProtocolConfig client, server;
};

const Fixture& Fix(bool pure) {
  static const Fixture fixtures[2] = {
      [] {
        Fixture f;
        for (ProtocolConfig* c : {&f.client, &f.server}) {
          c->key = "fuzz-key";
          c->aead_method = "chacha20-poly1305";
          c->padding_min = 5;
          c->padding_max = 15;
          c->enable_pure_downlink = false;
        }
        f.client.table = NewTablesWithCustomPatterns(ClientAEADSeed("fuzz-key"), "prefer_entropy", "", {})->front();
        f.server.tables = *NewServerTablesWithCustomPatterns(ServerAEADSeed("fuzz-key"), "prefer_entropy", "",
                                                             {"xpxvvpvv"});
        return f;
      }(),
      [] {
        Fixture f;
        for (ProtocolConfig* c : {&f.client, &f.server}) {
          c->key = "fuzz-key";
          c->aead_method = "aes-128-gcm";
          c->padding_min = 0;
          c->padding_max = 0;
          c->enable_pure_downlink = true;
        }
        f.client.table = NewTablesWithCustomPatterns(ClientAEADSeed("fuzz-key"), "prefer_ascii", "", {})->front();
        f.server.table = NewServerTablesWithCustomPatterns(ServerAEADSeed("fuzz-key"), "prefer_ascii", "", {})->front();
        return f;
      }(),
  };
  return fixtures[pure ? 1 : 0];
}

EarlyCodecConfig Codec(const ProtocolConfig& c, std::string seed) {
  return {std::move(seed), c.aead_method, c.enable_pure_downlink, c.padding_min, c.padding_max};
}

class ReadNothing final : public net::Conn {
 public:
  explicit ReadNothing(net::Executor ex) : ex_(std::move(ex)) {}
  net::Executor GetExecutor() const override { return ex_; }
  Task<Result<size_t>> Read(std::span<uint8_t>) override { co_return Fail(net::ErrEOF()); }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  Status Close() override { return Ok(); }
  net::NetAddrPtr LocalAddr() const override { return nullptr; }
  net::NetAddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::TimePoint) override { return Ok(); }
  Status SetWriteDeadline(net::TimePoint) override { return Ok(); }

 private:
  net::Executor ex_;
};

std::vector<uint8_t> Overlay(const std::vector<uint8_t>& genuine, std::span<const uint8_t> in) {
  std::vector<uint8_t> out = genuine;
  for (size_t i = 0; i < in.size(); ++i) {
    if (i < out.size()) {
      out[i] ^= in[i];
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

Task<void> Run(uint8_t mode, std::span<const uint8_t> in) {
  const Fixture& f = Fix(mode & 1);
  auto clock = clock::System();
  const auto ccodec = Codec(f.client, ClientAEADSeed(f.client.key));
  const auto scodec = Codec(f.server, ServerAEADSeed(f.server.key));
  const auto user = KIPUserHashFromKey(f.client.key);
  auto client = co_await EarlyClientState::New(ccodec, f.client.table, f.client.table->Hint(), false, user,
                                               kKIPFeatureMask, clock);
  if (!client) std::abort();
  const auto tables = f.server.CandidateTables();
  const bool over = mode & 2;
  if ((mode & 4) == 0) {
    // The server reads an early payload.
    const auto& genuine = (*client)->RequestPayload();
    auto payload = over ? Overlay(genuine, in) : std::vector<uint8_t>(in.begin(), in.end());
    auto r = co_await ProcessEarlyClientPayload(scodec, nullptr, tables, payload, clock);
    if (r) {
      auto st = co_await (*client)->ProcessResponse((*r)->response_payload);
      if (!st) std::abort();
    }
    co_return;
  }
  // The client reads the server's answer.
  auto prepared = co_await ProcessEarlyClientPayload(scodec, nullptr, tables, (*client)->RequestPayload(), clock);
  if (!prepared) std::abort();
  const auto& genuine = (*prepared)->response_payload;
  auto answer = over ? Overlay(genuine, in) : std::vector<uint8_t>(in.begin(), in.end());
  auto st = co_await (*client)->ProcessResponse(answer);
  if (st.has_value() != (*client)->Ready()) std::abort();
  const auto ex = co_await boost::asio::this_coro::executor;
  if (st && !(*client)->WrapConn(std::make_shared<ReadNothing>(ex))) std::abort();
}

Task<void> Mark(Task<void> t, bool* done) {
  co_await std::move(t);
  *done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  boost::asio::io_context io;
  bool done = false;
  orvane::runtime::Spawn(io.get_executor(), Mark(Run(data[0], std::span<const uint8_t>(data + 1, size - 1)), &done),
                         "fuzz run");
  io.run();
  if (!done) std::abort();
  return 0;
}
