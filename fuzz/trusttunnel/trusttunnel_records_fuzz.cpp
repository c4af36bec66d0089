// What a TrustTunnel peer sends before anything checks it: the datagram records of a UDP
// association (client records as the server reads them, server records as the client reads
// them), the echo requests and replies as the echo channel reads them, and the request's
// authority and credentials. The input
// is read in pieces of varying size until the reader fails.
// Checks: no read ends without failing once the input is used up (no hang), no payload is longer
// than one datagram or than what the peer sent, a datagram record read back and written again
// gives the same header, and an echo record written again gives the same bytes.
//
// Input: a mode byte (low two bits: which reader; the rest: the largest piece a read returns),
// then the bytes.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_io.h"
#include "common/runtime/runtime.h"
#include "transport/trusttunnel/conn.h"
#include "transport/trusttunnel/record.h"
#include "transport/trusttunnel/server.h"

using namespace orvane;
using net::Task;
namespace tt = transport::trusttunnel;

namespace {

class NullSink final : public tt::Sink {
 public:
  Task<Result<size_t>> Write(std::span<const uint8_t>, std::span<const uint8_t> body) override {
    co_return body.size();
  }
  Task<Status> CloseWrite() override { co_return Ok(); }
  void Close() override {}
};

class FnSource final : public tt::Source {
 public:
  explicit FnSource(tt::ReadFn read) : read_(std::move(read)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override { co_return co_await read_(b); }
  void Close() override {}

 private:
  tt::ReadFn read_;
};

int Run(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int mode = data[0] & 3;
  const size_t piece = size_t(data[0] >> 2) + 1;
  const std::vector<uint8_t> wire(data + 1, data + size);
  size_t off = 0;
  tt::ReadFn read = [&](std::span<uint8_t> b) -> Task<Result<size_t>> {
    if (off >= wire.size()) co_return Fail(net::ErrEOF());
    size_t n = std::min({b.size(), wire.size() - off, piece});
    std::copy_n(wire.begin() + off, n, b.begin());
    off += n;
    co_return n;
  };
  fuzzing::FuzzIo io;
  // The echo channel reads the same input as its response or request body.
  auto ch = std::make_shared<tt::Channel>(io.get_executor(), clock::System(), std::make_shared<NullSink>());
  ch->Setup(std::make_shared<FnSource>(read), Error());
  auto icmp = std::make_shared<tt::IcmpConn>(ch);
  bool ended = false;
  runtime::Spawn(io.get_executor(), [&]() -> Task<void> {
    for (int i = 0; i < 100000; ++i) {
      if (mode == 0 || mode == 1) {
        Result<tt::Datagram> d = Fail(net::ErrEOF());
        if (mode == 0) {
          d = co_await tt::ReadClientRecord(read);
        } else {
          d = co_await tt::ReadServerRecord(read);
        }
        if (!d) break;
        if (d->payload.size() > tt::kMaxPayload || d->payload.size() > wire.size()) std::abort();
        // Written again and read back, the record names the same address and payload.
        auto h = mode == 0 ? tt::ClientRecordHeader(d->addr, d->payload.size())
                           : tt::ServerRecordHeader(d->addr, d->payload.size());
        if (!h) std::abort();
        std::vector<uint8_t> rec = *h;
        rec.insert(rec.end(), d->payload.begin(), d->payload.end());
        size_t roff = 0;
        tt::ReadFn again = [&](std::span<uint8_t> b) -> Task<Result<size_t>> {
          if (roff >= rec.size()) co_return Fail(net::ErrEOF());
          size_t n = std::min(b.size(), rec.size() - roff);
          std::copy_n(rec.begin() + roff, n, b.begin());
          roff += n;
          co_return n;
        };
        Result<tt::Datagram> e = Fail(net::ErrEOF());
        if (mode == 0) {
          e = co_await tt::ReadClientRecord(again);
        } else {
          e = co_await tt::ReadServerRecord(again);
        }
        if (!e || !(e->addr == d->addr) || e->payload != d->payload) std::abort();
      } else if (mode == 2) {
        // Echo records through the echo channel's own readers; written again, each gives back
        // its bytes exactly (the 16-byte address form reads and writes without loss).
        const size_t at = size_t(i) * tt::kPingRequestSize;
        auto p = co_await icmp->ReadPingRequest();
        if (!p) break;
        auto again = tt::EncodePingRequest(*p);
        if (!again || !std::equal(again->begin(), again->end(), wire.begin() + at)) std::abort();
      } else {
        const size_t at = size_t(i) * tt::kPingReplySize;
        auto p = co_await icmp->ReadPing();
        if (!p) break;
        auto again = tt::EncodePingReply(*p);
        if (!again || !std::equal(again->begin(), again->end(), wire.begin() + at)) std::abort();
      }
    }
    ended = true;
  });
  io.run();
  if (!ended) std::abort();
  // The same bytes as an authority and as a credentials header.
  const std::string text(wire.begin(), wire.end());
  (void)tt::ParseAuthority(text);
  static const std::map<std::string, std::string> users = {{"alice", "pw"}};
  (void)tt::VerifyBasic(text, users);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
