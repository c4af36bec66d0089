#include "common/net/datagram_codec.h"

#include <cstring>
#include <vector>

namespace orvane::net {

namespace {

// Layers a chain may hold above its relay: more is not a real configuration, and a loop in a
// broken Upstream() chain must end.
constexpr size_t kMaxLayers = 16;

// The codec of a layer above the relay, on the route: over the route's connection beneath it
// instead of the layer's own upstream (which reaches the socket through the relay's WriteTo and
// ReadFrom). Its own ReadFrom and WriteTo pass the one datagram through the codec.
class CodecView final : public PacketConn, public DatagramCodec {
 public:
  CodecView(PacketConnPtr owner, const DatagramCodec* codec, PacketConnPtr below)
      : owner_(std::move(owner)), codec_(codec), below_(std::move(below)) {}

  size_t CodecOverhead() const override { return codec_->CodecOverhead(); }
  void EncodeInPlace(std::span<const std::span<uint8_t>> datagrams) const override {
    codec_->EncodeInPlace(datagrams);
  }
  void DecodeInPlace(std::span<std::span<uint8_t>> datagrams) const override {
    codec_->DecodeInPlace(datagrams);
  }

  Executor GetExecutor() const override { return below_->GetExecutor(); }
  Task<Result<ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    for (;;) {
      auto r = co_await below_->ReadFrom(b);
      if (!r) co_return r;
      std::span<uint8_t> d = b.first(r->n);
      codec_->DecodeInPlace({&d, 1});
      if (d.empty()) continue;  // did not decode: dropped
      std::memmove(b.data(), d.data(), d.size());
      r->n = d.size();
      co_return r;
    }
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const NetAddr& addr) override {
    const size_t overhead = codec_->CodecOverhead();
    std::vector<uint8_t> wire(overhead + b.size());
    if (!b.empty()) std::memcpy(wire.data() + overhead, b.data(), b.size());
    const std::span<uint8_t> d(wire);
    codec_->EncodeInPlace({&d, 1});
    auto w = co_await below_->WriteTo(wire, addr);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }
  Status Close() override { return below_->Close(); }
  NetAddrPtr LocalAddr() const override { return below_->LocalAddr(); }
  Status SetDeadline(TimePoint t) override { return below_->SetDeadline(t); }
  Status SetReadDeadline(TimePoint t) override { return below_->SetReadDeadline(t); }
  Status SetWriteDeadline(TimePoint t) override { return below_->SetWriteDeadline(t); }
  PacketConnPtr Upstream() const override { return below_; }

 private:
  PacketConnPtr owner_;  // the layer that owns codec_
  const DatagramCodec* codec_;
  PacketConnPtr below_;
};

// pc with the relay's route offered: ReadFrom and WriteTo stay pc's until the reads are taken.
class RelayRoutes final : public ForwardingPacketConn, public PacketRoutes {
 public:
  RelayRoutes(PacketConnPtr pc, Route r) : ForwardingPacketConn(std::move(pc)), route_(std::move(r)) {}

  Task<Result<ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    reads_ = true;
    return next_->ReadFrom(b);
  }
  Task<Result<Datagram>> WaitReadFrom() override {
    reads_ = true;
    return next_->WaitReadFrom();
  }

  Route SendRoute() const override { return route_; }
  bool TakeReads(std::function<void(PacketConnPtr)> joined) override {
    if (reads_ || taken_) return false;
    taken_ = true;
    joined(route_.via);
    return true;
  }

 private:
  Route route_;
  bool reads_ = false;
  bool taken_ = false;
};

}  // namespace

PacketConnPtr RouteThroughRelay(PacketConnPtr pc, const netip::AddrPort& to) {
  if (!pc) return pc;
  std::vector<PacketConnPtr> codecs;  // the codec layers above the relay, top first
  PacketConnPtr at = pc;
  for (size_t depth = 0; at && depth < kMaxLayers; ++depth, at = at->Upstream()) {
    if (dynamic_cast<PacketRoutes*>(at.get())) return pc;  // routed already
    if (auto* relay = dynamic_cast<PacketRelay*>(at.get())) {
      auto r = relay->RelayRoute(to);
      if (!r.via) return pc;
      for (auto l = codecs.rbegin(); l != codecs.rend(); ++l) {
        auto* codec = dynamic_cast<const DatagramCodec*>(l->get());
        r.via = std::make_shared<CodecView>(*l, codec, std::move(r.via));
      }
      return std::make_shared<RelayRoutes>(std::move(pc), std::move(r));
    }
    if (dynamic_cast<const DatagramCodec*>(at.get())) {
      codecs.push_back(at);
      continue;
    }
    if (at->ReaderReplaceable() && at->WriterReplaceable()) continue;
    return pc;
  }
  return pc;
}

}  // namespace orvane::net
