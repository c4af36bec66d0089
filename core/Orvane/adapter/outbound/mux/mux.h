// The multiplex wrapper: an outbound whose entry enables its `smux` section is put behind a
// SmuxAdapter, so that its TCP streams (and, unless only-tcp, its UDP associations) are opened as
// streams inside a few long-lived carrier connections, each one an ordinary dial through the
// outbound to the multiplexing pseudo-destination. The carriers belong to a transport/mux Client.
//
// With `brutal-opts` enabled the client keeps one carrier and asks the server for TCP Brutal on
// it (the rate exchange); where the system has no Brutal the carrier runs on as it is.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "adapter/outbound/base.h"
#include "transport/mux/client.h"

namespace orvane::adapter::outbound {

struct BrutalOption {
  bool enabled = false;
  std::string up;
  std::string down;
  static const structure::Fields& StructureFields();
};

struct SmuxOption {
  bool enabled = false;
  std::string protocol;
  int64_t max_connections = 0;
  int64_t min_streams = 0;
  int64_t max_streams = 0;
  bool padding = false;
  bool statistic = false;
  bool only_tcp = false;
  BrutalOption brutal_opts;
  static const structure::Fields& StructureFields();
};

// How long the dial of one carrier may take.
inline constexpr clock::Duration kSmuxCarrierTimeout = std::chrono::seconds(5);

class SmuxAdapter final : public ProxyAdapter, public std::enable_shared_from_this<SmuxAdapter> {
 public:
  // The client options carry the engine's clock, which the streams' deadlines are also on
  // (required).
  SmuxAdapter(ProxyAdapterPtr outbound, transport::mux::ClientOptions client, bool only_tcp)
      : outbound_(std::move(outbound)), client_opts_(std::move(client)), only_tcp_(only_tcp) {
    client_opts_.clock = clock::Require(std::move(client_opts_.clock), "mux");
  }

  std::string Addr() const override { return outbound_->Addr(); }
  Status Close() override;
  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  bool IsL3Protocol(const constant::Metadata& m) const override {
    return outbound_->IsL3Protocol(m);
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  Result<std::string> MarshalJSON() const override { return outbound_->MarshalJSON(); }
  std::string Name() const override { return outbound_->Name(); }
  constant::ProxyInfo ProxyInfo() const override;
  bool SupportUDP() const override { return only_tcp_ ? outbound_->SupportUDP() : true; }
  bool SupportUOT() const override { return only_tcp_ ? outbound_->SupportUOT() : true; }
  constant::AdapterType Type() const override { return outbound_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override {
    return outbound_->Unwrap(m, touch);
  }
  std::vector<dialer::Option> DialOptions() const override { return outbound_->DialOptions(); }
  Task<Status> ResolveUDP(const context::Context& ctx, constant::Metadata& m) override {
    return outbound_->ResolveUDP(ctx, m);
  }

  const ProxyAdapterPtr& Outbound() const { return outbound_; }
  // The client, once the first stream made it (null before).
  transport::mux::ClientPtr Client() const;

 private:
  // The client, made on the executor of the first caller: its carriers live there.
  Result<transport::mux::ClientPtr> ClientHere(const net::Executor& ex);

  ProxyAdapterPtr outbound_;
  transport::mux::ClientOptions client_opts_;
  bool only_tcp_;
  mutable std::mutex mu_;
  transport::mux::ClientPtr client_;
  bool closed_ = false;
};

// The wrapper of outbound for option (enabled or not: the caller decides). Fails with
// "unknown protocol: <word>" for a protocol word that is none of smux, yamux, h2mux or empty.
Result<ProxyAdapterPtr> NewSmuxAdapter(const SmuxOption& option, ProxyAdapterPtr outbound,
                                       const Environment& env);

}  // namespace orvane::adapter::outbound
