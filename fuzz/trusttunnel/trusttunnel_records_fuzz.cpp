// What a TrustTunnel peer sends before anything checks it: the datagram records of a UDP
// association (client records as the server reads them, server records as the client reads
// them), the echo requests and replies, and the request's authority and credentials. The input
// is read in pieces of varying size until the reader fails.
// Checks: no read ends without failing once the input is used up (no hang), no payload is longer
// than one datagram or than what the peer sent, and a record read back and written again gives
// the same header.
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

#include "common/runtime/runtime.h"
#include "transport/trusttunnel/record.h"
#include "transport/trusttunnel/server.h"

using namespace orvane;
using net::Task;
namespace tt = transport::trusttunnel;

namespace {

struct FuzzIo : boost::asio::io_context {
  FuzzIo() {
    boost::asio::use_service<runtime::FaultService>(*this).Set(
        [](std::string_view task, std::string_view what, std::string_view) {
          std::fprintf(stderr, "fault in %.*s: %.*s\n", int(task.size()), task.data(),
                       int(what.size()), what.data());
          std::abort();
        });
  }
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
  FuzzIo io;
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
        auto p = co_await tt::ReadPingRequest(read);
        if (!p) break;
        auto again = tt::EncodePingRequest(*p);
        if (!again || tt::DecodePingRequest(*again).seq != p->seq) std::abort();
      } else {
        auto p = co_await tt::ReadPingReply(read);
        if (!p) break;
        auto again = tt::EncodePingReply(*p);
        if (!again || tt::DecodePingReply(*again).id != p->id) std::abort();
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
