// The registry of running inbound listeners: the fixed slots of the top-level keys (`port`,
// `socks-port`, `redir-port`, `tproxy-port`, `mixed-port`, `ss-config`, `vmess-config`,
// `tuic-server`: whatever the inbound types register), the TUN adapter of the top-level `tun`
// section, the named listeners and the port forwards, each reconciled with a new configuration so
// that a listener whose setting did not change keeps running on its socket.
//
// Every operation takes exactly one of the registry's locks (one per fixed slot, one for TUN, one
// for the forwards, one for the named listeners) and holds it until it returns, including the
// creation of the new listener and its log line; no operation holds two. The registry settings
// (allow-LAN, bind address) are replaced as one value and read once per operation.
#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "common/runtime/runtime.h"
#include "constant/tunnel.h"
#include "listener/config/tun.h"
#include "listener/inbound/inbound.h"
#include "listener/inbound/types.h"
#include "listener/stream/stream.h"
#include "listener/tun/tun.h"
#include "listener/forward/forward.h"

namespace orvane::listener {

// One item of the `tunnels` list: a port forward.
struct TunnelConfig {
  std::vector<std::string> network;
  std::string address;
  std::string target;
  std::string proxy;

  // A mapping with the keys network, address, target, proxy; or the text
  // "tcp/udp,address,target[,proxy]".
  static Result<TunnelConfig> Parse(const boost::json::value& v);
};

using inbound::GenAddr;
using inbound::Ports;
using inbound::PortIsZero;

// The inbound types this build has, each registered by its own folder. A new table on every call.
inbound::InboundTypesPtr BuiltinTypes();

class Registry {
 public:
  // tun_factory starts TUN adapters, for the `tun` section and for "tun" entries alike; types
  // gives the fixed slots (null: BuiltinTypes()). The listeners' sockets and connections keep
  // their deadlines on clock; paths and trust are the engine's path record and trust pool that
  // every listener's Env carries; sudoku_replay is the sudoku hello record every sudoku
  // listener shares across rebuilds (null: the registry makes one).
  Registry(runtime::WorkerPool& workers, clock::ClockPtr clock,
           adapter::inbound::SettingsPtr settings, auth::AuthStorePtr default_auth_store,
           tun::Factory tun_factory = tun::New, inbound::InboundTypesPtr types = nullptr,
           constant::path::RecordPtr paths = nullptr, component::ca::TrustStorePtr trust = nullptr,
           std::shared_ptr<transport::sudoku::ReplayProtector> sudoku_replay = nullptr);
  ~Registry();

  void SetAllowLan(bool allow);
  void SetBindAddress(std::string addr);
  bool AllowLan() const { return Settings()->allow_lan; }
  std::string BindAddress() const { return Settings()->bind_address; }

  // The types this registry runs; the configuration parser makes named listeners with them.
  const inbound::InboundTypesPtr& TypesPtr() const { return types_; }

  // Reconciles every fixed slot, in the order of registration, with the value of its key in
  // settings (absent: null, the slot is off).
  void ReCreateServers(const boost::json::object& settings, const constant::TunnelPtr& tunnel);
  // Reconciles one fixed slot; an unregistered key does nothing.
  void ReCreateServer(std::string_view key, const boost::json::value& setting,
                      const constant::TunnelPtr& tunnel);
  // The port slots one by one.
  void ReCreateHTTP(int port, const constant::TunnelPtr& tunnel);
  void ReCreateSocks(int port, const constant::TunnelPtr& tunnel);
  void ReCreateRedir(int port, const constant::TunnelPtr& tunnel);
  void ReCreateTProxy(int port, const constant::TunnelPtr& tunnel);
  void ReCreateMixed(int port, const constant::TunnelPtr& tunnel);
  // Sorts the record, then: equal to the last settings while an adapter runs, the adapter only
  // reloads; otherwise the running one closes and, when enabled, a new one starts. A failed start
  // is logged and leaves the last settings disabled.
  void ReCreateTun(config::Tun record, const constant::TunnelPtr& tunnel);
  // Why the adapter the most recent ReCreateTun wanted could not start, "tun <device>: <error>";
  // "" when it runs, was not wanted, or the listeners were stopped since.
  std::string TunStartError();
  // The settings of the most recent ReCreateTun, sorted (disabled when its start failed).
  config::Tun LastTunConfig();
  // What the engine reports as its TUN settings: the running adapter's own, else the last ones.
  config::Tun GetTunConf();
  void PatchTunnel(const std::vector<TunnelConfig>& list, const constant::TunnelPtr& tunnel);
  // Brings the named listeners in line with table: a listener whose options are unchanged keeps
  // running (the new object is dropped unopened); with drop, names no longer listed are closed.
  void PatchInboundListeners(const std::map<std::string, constant::InboundListenerPtr>& table,
                             const constant::TunnelPtr& tunnel, bool drop);
  // The names of the running named listeners and their addresses.
  std::map<std::string, std::string> NamedListeners();

  Ports GetPorts();
  // Closes the fixed slots and the TUN adapter; forwards, named listeners and the last TUN
  // settings stay.
  void StopListener();

  // The descriptors of the running fixed stream listeners, by slot name ("http", "socks",
  // "mixed", as the types name them); -1 when a slot is empty or unknown. For checks that an
  // unchanged listener kept its socket.
  int SocketOf(std::string_view slot);
  // What the last reconciles could not open, each "<what> <address>: <error>": the fixed slots
  // whose last start failed (<what> is the key), in slot order; then the named listeners the last
  // PatchInboundListeners could not start (their name and listen address); then the forwards the
  // last PatchTunnel could not open ("tunnel <network>/<target>"). Each stays wanted: the next
  // reconcile tries it again.
  std::vector<std::string> StartErrors();
  // The addresses of the running forwards, "tcp:<key>" / "udp:<key>" to their bound address.
  std::map<std::string, std::string> Forwards();

 private:
  struct RegistrySettings {
    bool allow_lan = false;
    std::string bind_address = "*";
  };
  std::shared_ptr<const RegistrySettings> Settings() const {
    std::lock_guard lk(settings_mu_);
    return settings_;
  }
  Env MakeEnv() const {
    return {&workers_, inbound_settings_, default_store_, tun_factory_, clock_, paths_, trust_,
            sudoku_replay_};
  }

  struct Forward {
    std::string network, addr, target, proxy;
    std::shared_ptr<forward::Listener> tcp;
    std::shared_ptr<forward::PacketConn> udp;
  };

  runtime::WorkerPool& workers_;
  clock::ClockPtr clock_;
  adapter::inbound::SettingsPtr inbound_settings_;
  auth::AuthStorePtr default_store_;
  tun::Factory tun_factory_;
  constant::path::RecordPtr paths_;
  component::ca::TrustStorePtr trust_;
  std::shared_ptr<transport::sudoku::ReplayProtector> sudoku_replay_;
  adapter::inbound::ListenConfig lc_;
  // A short lock rather than an atomic shared_ptr: the race detector cannot see libstdc++'s.
  mutable std::mutex settings_mu_;
  std::shared_ptr<const RegistrySettings> settings_;

  inbound::InboundTypesPtr types_;
  struct Slot {
    std::string key;
    std::string name;
    inbound::ServerSlotPtr slot;
  };
  std::vector<Slot> slots_;  // made once, in registration order
  std::mutex tun_mu_;
  tun::ListenerPtr tun_;
  config::Tun last_tun_;
  std::string tun_error_;
  std::mutex forwards_mu_;
  std::map<std::string, Forward> tcp_forwards_, udp_forwards_;
  std::vector<std::string> forward_errors_;
  std::mutex named_mu_;
  std::map<std::string, constant::InboundListenerPtr> named_;
  std::vector<std::string> named_errors_;
};

}  // namespace orvane::listener
