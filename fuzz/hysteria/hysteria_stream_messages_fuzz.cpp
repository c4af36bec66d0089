// What a Hysteria (version 1) peer sends at the head of a stream: the hello on the control
// stream and the request or response on every further one. The four stream readers run over the
// input as a stream that hands out its bytes in pieces; each must end (no hang), take no more
// than the message it read says, fail on a stream that ends inside a message, and what it read
// must encode back to the bytes it took.
//
// Input: a byte choosing the reader (low 2 bits) and the piece size (the rest), then the stream.
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/runtime/runtime.h"
#include "transport/hysteria/core/protocol.h"

using namespace orvane;
using net::Task;
namespace hy = transport::hysteria;

namespace {

class BytesConn final : public net::Conn {
 public:
  BytesConn(net::Executor ex, std::span<const uint8_t> b, size_t piece)
      : ex_(ex), b_(b), piece_(piece) {}
  net::Executor GetExecutor() const override { return ex_; }
  Task<Result<size_t>> Read(std::span<uint8_t> out) override {
    if (pos_ == b_.size()) co_return Fail(net::ErrEOF());
    const size_t n = std::min({out.size(), piece_, b_.size() - pos_});
    std::copy_n(b_.begin() + static_cast<ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  Status Close() override { return Ok(); }
  net::NetAddrPtr LocalAddr() const override { return nullptr; }
  net::NetAddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::TimePoint) override { return Ok(); }
  Status SetWriteDeadline(net::TimePoint) override { return Ok(); }
  size_t Taken() const { return pos_; }

 private:
  net::Executor ex_;
  std::span<const uint8_t> b_;
  size_t piece_;
  size_t pos_ = 0;
};

// The bytes r encodes to must be exactly the prefix the reader took.
template <class T>
void Check(const Result<T>& r, const Result<hy::Bytes>& encoded, std::span<const uint8_t> in,
           size_t taken, size_t head) {
  if (taken > in.size()) std::abort();
  if (!r) {
    // Only a stream that ended inside the message fails.
    if (taken != in.size()) std::abort();
    return;
  }
  if (taken < head) std::abort();
  if (!encoded || encoded->size() != taken) std::abort();
  if (!std::equal(encoded->begin(), encoded->end(), in.begin())) std::abort();
}

Task<void> Run(std::span<const uint8_t> in, int which, size_t piece, bool& done) {
  auto ex = co_await boost::asio::this_coro::executor;
  BytesConn c(ex, in, piece);
  switch (which) {
    case 0: {
      auto r = co_await hy::ReadClientHello(c);
      // The version byte is carried, not judged: encoding always writes 3.
      if (r && r->version == hy::kProtocolVersion) {
        Check(r, hy::EncodeClientHello(r->send_bps, r->recv_bps, r->auth), in, c.Taken(),
              hy::kClientHelloHead);
      } else if (!r) {
        Check(r, Result<hy::Bytes>(), in, c.Taken(), hy::kClientHelloHead);
      }
      break;
    }
    case 1: {
      auto r = co_await hy::ReadServerHello(c);
      // Any first byte but 1 means refused; encoding writes 0 for that.
      if (r && (r->ok || in[0] == 0)) {
        Check(r, hy::EncodeServerHello(*r), in, c.Taken(), hy::kServerHelloHead);
      } else if (!r) {
        Check(r, Result<hy::Bytes>(), in, c.Taken(), hy::kServerHelloHead);
      }
      break;
    }
    case 2: {
      auto r = co_await hy::ReadClientRequest(c);
      if (r && (r->udp || in[0] == 0)) {
        Check(r, hy::EncodeClientRequest(r->udp, r->host, r->port), in, c.Taken(),
              hy::kClientRequestHead);
      } else if (!r) {
        Check(r, Result<hy::Bytes>(), in, c.Taken(), hy::kClientRequestHead);
      }
      break;
    }
    default: {
      auto r = co_await hy::ReadServerResponse(c);
      if (r && (r->ok || in[0] == 0)) {
        Check(r, hy::EncodeServerResponse(*r), in, c.Taken(), hy::kServerResponseHead);
      } else if (!r) {
        Check(r, Result<hy::Bytes>(), in, c.Taken(), hy::kServerResponseHead);
      }
      break;
    }
  }
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int which = data[0] & 3;
  const size_t piece = 1 + (data[0] >> 2);
  std::span<const uint8_t> in(data + 1, size - 1);
  boost::asio::io_context io;
  bool done = false;
  orvane::runtime::Spawn(io.get_executor(), Run(in, which, piece, done), "fuzz run");
  io.run();
  if (!done) std::abort();
  return 0;
}
