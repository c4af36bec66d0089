// The gun server reads a client's request body before anything has checked it. Two modes, by the
// low bit of the first byte:
//  - reader (clear): the rest is a call's request body, handed to the server's stream connection
//    in pieces (second byte: piece size) and read into buffers of the third byte's size. What comes
//    out must be exactly what the message decoder takes from the whole body at once, and the read
//    must end with the same error (or the body's end).
//  - server (set): the rest is what a client sends on a cleartext HTTP/2 connection to the
//    sniffing server with a gRPC service; every call's stream is drained. The server must finish
//    once the client's bytes are over, and no stream may hand out more than the client sent.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_io.h"
#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "transport/gun/server/server.h"

using namespace orvane;
using net::Task;
namespace gun = transport::gun;
namespace xhttp = transport::xhttp;

namespace {

class PieceBody final : public xhttp::Body {
 public:
  PieceBody(std::vector<uint8_t> b, size_t piece) : b_(std::move(b)), piece_(piece) {}
  Task<Result<size_t>> Read(std::span<uint8_t> out) override {
    if (off_ == b_.size()) co_return Fail(net::ErrEOF());
    size_t n = std::min({out.size(), piece_, b_.size() - off_});
    std::copy_n(b_.begin() + off_, n, out.begin());
    off_ += n;
    co_return n;
  }
  Status Close() override { return Ok(); }

 private:
  std::vector<uint8_t> b_;
  size_t piece_, off_ = 0;
};

class NullWriter final : public xhttp::ResponseWriter {
 public:
  xhttp::Header& header() override { return h_; }
  Task<Status> WriteHeader(int) override { co_return Ok(); }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  Task<Status> Flush() override { co_return Ok(); }
  Task<Status> CloseWrite() override { co_return Ok(); }

 private:
  xhttp::Header h_;
};

void Reader(std::vector<uint8_t> body, size_t piece, size_t out_size) {
  // The reference: the whole body decoded at once.
  std::string want;
  Error want_err;
  {
    gun::MessageDecoder d;
    std::vector<uint8_t> out(body.size() + 1);
    std::span<const uint8_t> in(body);
    while (!in.empty()) {
      auto n = d.Decode(in, out);
      if (!n) {
        want_err = n.error();
        break;
      }
      want.append(out.begin(), out.begin() + *n);
    }
    if (!want_err) want_err = d.AtEnd();
  }
  fuzzing::FuzzIo io;
  std::string got;
  std::string err;
  bool done = false;
  runtime::Spawn(io.get_executor(), [&]() -> Task<void> {
    auto c = std::make_shared<gun::ServerConn>(io.get_executor(), clock::System(),
                                               std::make_shared<NullWriter>(),
                                               std::make_shared<PieceBody>(body, piece), nullptr,
                                               nullptr);
    std::vector<uint8_t> b(out_size);
    for (;;) {
      auto n = co_await c->Read(b);
      if (!n) {
        err = n.error().Text();
        break;
      }
      if (*n == 0 || *n > b.size()) std::abort();
      got.append(b.begin(), b.begin() + *n);
      if (got.size() > body.size()) std::abort();
    }
    done = true;
  }, "gun reader");
  io.run();
  if (!done || got != want) std::abort();
  if (err != (want_err ? want_err.Text() : net::ErrEOF().Text())) std::abort();
}

void Server(std::vector<uint8_t> wire) {
  fuzzing::FuzzIo io;
  auto ex = io.get_executor();
  auto [a, b] = net::Pipe(ex, clock::System(), 1 << 16);
  size_t carried = 0;
  bool served = false;
  gun::ConnHandler drain = [&carried](net::ConnPtr c) -> Task<void> {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      carried += *n;
    }
    (void)c->Close();
  };
  auto h = gun::NewServerHandler("svc", drain, nullptr, clock::System());
  runtime::Spawn(ex, [&, b = b]() -> Task<void> {
    co_await gun::ServeHTTPCarriers(b, h, nullptr);
    served = true;
  }, "gun server");
  runtime::Spawn(ex, [&, a = a]() -> Task<void> {
    (void)co_await a->Write(wire);
    (void)a->Close();
  }, "client");
  io.run();
  if (!served || carried > wire.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  if (data[0] & 1) {
    Server(std::vector<uint8_t>(data + 1, data + size));
    return 0;
  }
  Reader(std::vector<uint8_t>(data + 3, data + size), size_t(data[1]) + 1, size_t(data[2]) + 1);
  return 0;
}
