// The sniffers read the first bytes of any connection and the first datagrams of any UDP flow:
// they must never crash, overrun or loop, a need for more bytes must always ask for more than was
// given, and a shorter prefix can never need more than the longer data did not already have.
//
// The first input byte picks the reader: 0 TLS, 1 HTTP, 2 QUIC (the rest is a sequence of
// datagrams, each behind a 16-bit big-endian length).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "component/sniffer/quic.h"
#include "component/sniffer/sniffer.h"

using namespace orvane;
using namespace orvane::component::sniffer;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void Stream(SniffResult (*sniff)(std::span<const uint8_t>), std::span<const uint8_t> data) {
  SniffResult r = sniff(data);
  Check(r.need == 0 || r.need > static_cast<int64_t>(data.size()));
  Check(r.need == 0 || r.err);
  // Every prefix either ends or asks for more than it holds.
  for (size_t cut : {data.size() / 2, data.size() / 3, size_t{1}}) {
    if (cut >= data.size()) continue;
    SniffResult p = sniff(data.first(cut));
    Check(p.need == 0 || p.need > static_cast<int64_t>(cut));
  }
}

class NullSender final : public constant::PacketSender {
 public:
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override {}
  constant::Task<Status> DoSniff(constant::Metadata&) override { co_return Ok(); }
  constant::Task<void> Process(net::PacketConnPtr, constant::WriteBackProxyPtr) override {
    co_return;
  }
  netip::Addr RestoreReadFrom(const netip::Addr& a) override { return a; }
  void Send(constant::PacketAdapterPtr) override {}
};

void Quic(std::span<const uint8_t> data) {
  auto s = NewQUICPacketSender(std::make_shared<NullSender>(), nullptr, orvane::clock::System());
  while (data.size() >= 2) {
    size_t n = (size_t{data[0]} << 8) | data[1];
    data = data.subspan(2);
    n = std::min(n, data.size());
    (void)s->Examine(data.first(n));
    data = data.subspan(n);
  }
  if (!s->ServerName().empty()) Check(s->Closed());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      Stream(SniffTLS, in);
      (void)ReadClientHello(in);
      break;
    case 1:
      Stream(SniffHTTP, in);
      break;
    default:
      Quic(in);
      break;
  }
  return 0;
}
