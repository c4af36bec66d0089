// The option sub-records that the server inbound types share (`mux-option`, `simple-obfs` and the
// switch of each camouflage layer), with their builders into the settings records.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/structure/structure.h"
#include "listener/config/server.h"

namespace orvane::listener::inbound {

struct BrutalOption {
  bool enabled = false;
  std::string up;
  std::string down;
  static const structure::Fields& StructureFields();
};

struct MuxOption {
  bool padding = false;
  BrutalOption brutal;
  static const structure::Fields& StructureFields();
  config::MuxOption Build() const;
};

// A camouflage or transport layer (`shadow-tls`, `res-tls`, `jls-config`, `kcp-tun`): its
// required `enable` key.
struct LayerOption {
  bool enable = false;
  static const structure::Fields& StructureFields();
  config::LayerSwitch Build() const { return {.enable = enable}; }
};

// `shadow-tls`: the ShadowTLS layer of a server inbound.
struct ShadowTLSHandshakeOption {
  std::string dest;
  std::string proxy;
  static const structure::Fields& StructureFields();
};
struct ShadowTLSUserOption {
  std::string name;
  std::string password;
  static const structure::Fields& StructureFields();
};
struct ShadowTLSOption {
  bool enable = false;
  int64_t version = 0;
  std::string password;
  std::vector<ShadowTLSUserOption> users;
  ShadowTLSHandshakeOption handshake;
  std::map<std::string, ShadowTLSHandshakeOption> handshake_for_server_name;
  bool strict_mode = false;
  std::string wildcard_sni;
  static const structure::Fields& StructureFields();
  config::ShadowTLSSettings Build() const;
};

// A layer whose `enable` key may be left out (`tlsmirror-config`, `mekya-config`, `mkcp-config`).
struct OptionalLayerOption {
  bool enable = false;
  static const structure::Fields& StructureFields();
  config::LayerSwitch Build() const { return {.enable = enable}; }
};

struct SimpleObfsOption {
  bool enable = false;
  std::string mode;
  static const structure::Fields& StructureFields();
  config::SimpleObfs Build() const { return {.enable = enable, .mode = mode}; }
};

}  // namespace orvane::listener::inbound

#include <functional>
#include <memory>

#include "listener/inbound/inbound.h"

namespace orvane::listener::inbound {

// A named server inbound: the base keys, a settings record built once from the option record, and
// the server listener that Listen starts from a copy of it.
class ServerInbound final : public Base {
 public:
  using Open = std::function<Result<std::shared_ptr<constant::MultiAddrListener>>(
      const Env& env, const adapter::inbound::ListenConfig& lc, const constant::TunnelPtr& tunnel,
      const adapter::inbound::Additions& additions)>;

  // base: inside the option record that config holds; title: the head of the log line
  // "<title>[<name>] proxy listening at: <addresses>".
  static Result<std::shared_ptr<ServerInbound>> New(BaseOption& base,
                                                    constant::InboundConfigPtr config,
                                                    std::string title, Open open);
  ~ServerInbound() override { (void)Close(); }
  std::string Address() const override;
  Status Close() override;
  constant::InboundConfigPtr Config() const override { return config_ptr_; }
  Status Listen(constant::TunnelPtr tunnel) override;

 private:
  ServerInbound(const BaseOption* o, constant::InboundConfigPtr c, netip::Addr a,
                utils::IntRanges<uint16_t> p)
      : Base(o, a, std::move(p)), config_ptr_(std::move(c)) {}
  constant::InboundConfigPtr config_ptr_;
  std::string title_;
  Open open_;
  std::shared_ptr<constant::MultiAddrListener> l_;
};

}  // namespace orvane::listener::inbound
