// The option sub-records that the server inbound types share (`mux-option`, `simple-obfs` and the
// switch of each camouflage layer), with their builders into the settings records.
#pragma once

#include <map>
#include <optional>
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

// A camouflage or transport layer (`shadow-tls`, `res-tls`, `jls-config`): its required
// `enable` key.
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

// `res-tls`: the restls layer of a server inbound.
struct ResTLSOption {
  bool enable = false;
  std::string dest;
  std::string password;
  std::string restls_script;
  int64_t min_record_len = 0;
  uint64_t rate_limit = 0;
  std::string proxy;
  static const structure::Fields& StructureFields();
  config::ResTLS Build() const {
    return {.enable = enable, .dest = dest, .password = password, .restls_script = restls_script,
            .min_record_len = min_record_len, .rate_limit = rate_limit, .proxy = proxy};
  }
};

// `jls-config`: the JLS layer of a server inbound.
struct JLSUserOption {
  std::string username;
  std::string password;
  static const structure::Fields& StructureFields();
};
struct JLSOption {
  bool enable = false;
  std::vector<JLSUserOption> users;
  std::string sni;
  std::string dest;
  std::vector<std::string> alpn;
  std::string proxy;
  uint64_t rate_limit = 0;
  static const structure::Fields& StructureFields();
  config::JLSSettings Build() const;
};

// `tlsmirror-config`: the TLSMirror layer of the VMess server, on when `primary-key` is set.
struct TLSMirrorTimeSpecOption {
  uint64_t base_nanoseconds = 0;
  uint64_t uniform_random_multiplier_nanoseconds = 0;
  static const structure::Fields& StructureFields();
};
struct TLSMirrorTransportLayerPaddingOption {
  bool enabled = false;
  static const structure::Fields& StructureFields();
};
struct TLSMirrorConnectionEnrolmentOption {
  std::string primary_ingress_outbound;
  std::string primary_egress_outbound;
  static const structure::Fields& StructureFields();
};
struct TLSMirrorConfigOption {
  std::string primary_key;
  std::string dest;
  std::string proxy;
  std::vector<uint16_t> explicit_nonce_ciphersuites;
  TLSMirrorTimeSpecOption defer_instance_derived_write_time;
  TLSMirrorTransportLayerPaddingOption transport_layer_padding;
  std::optional<TLSMirrorConnectionEnrolmentOption> connection_enrolment;
  bool sequence_watermarking_enabled = false;
  static const structure::Fields& StructureFields();
  config::TLSMirrorSettings Build() const;
};

// `kcp-tun`: kcptun in place of the Shadowsocks server's TCP sockets; `enable` is required, the
// kcptun keys are optional and stay zero or empty when absent.
struct KcpTunOption {
  bool enable = false;
  std::string key, crypt, mode;
  int64_t conn = 0, auto_expire = 0, scavenge_ttl = 0, mtu = 0, rate_limit = 0, snd_wnd = 0,
          rcv_wnd = 0, data_shard = 0, parity_shard = 0, dscp = 0;
  bool no_comp = false, ack_nodelay = false;
  int64_t no_delay = 0, interval = 0, resend = 0, no_congestion = 0, sock_buf = 0, smux_ver = 0,
          smux_buf = 0, frame_size = 0, stream_buf = 0, keep_alive = 0;
  static const structure::Fields& StructureFields();
  config::KcpTun Build() const;
};

// `mkcp-config`: the mKCP settings (also the `kcp` of `mekya-config`).
struct MKCPConfigOption {
  bool enable = false;
  uint32_t mtu = 0, tti = 0, uplink_capacity = 0, downlink_capacity = 0;
  bool congestion = false;
  uint32_t write_buffer = 0, read_buffer = 0;
  std::string seed, header;
  static const structure::Fields& StructureFields();
  config::MKCPConfig Build() const;
};

// `mekya-config`: mKCP carried in HTTP requests.
struct MekyaConfigOption {
  bool enable = false;
  std::string url;
  int64_t h2_pool_size = 0, max_write_delay = 0, max_request_size = 0,
          polling_interval_initial = 0, max_write_size = 0, max_write_duration_ms = 0,
          max_simultaneous_write_connection = 0, packet_writing_buffer = 0;
  MKCPConfigOption kcp;
  static const structure::Fields& StructureFields();
  config::MekyaConfig Build() const;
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
#include <type_traits>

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

// The open function of a server inbound: L started from the settings record at its listen time.
template <class L, class Record>
ServerInbound::Open OpenServer(std::shared_ptr<Record> record) {
  return [record = std::move(record)](const Env& env, const adapter::inbound::ListenConfig& lc,
                                      const constant::TunnelPtr& tunnel,
                                      const adapter::inbound::Additions& additions)
             -> Result<std::shared_ptr<constant::MultiAddrListener>> {
    auto s = L::New(env, lc, *record, tunnel, additions);
    if (!s) return Fail(s.error());
    return std::shared_ptr<constant::MultiAddrListener>(*s);
  };
}

// Registers a server type: word decodes into Option (from defaults) and runs L under title, from
// the record that build(option, raw address) makes once the base keys are checked. check, when
// given, refuses a record whose settings the server could never run with, so that such an entry
// fails the profile instead of leaving it without a listener.
template <class L, class Option, class Build, class Check>
void AddServerListener(InboundTypes& types, std::string word, Option defaults, std::string title,
                       Build build, Check check) {
  AddListener(types, std::move(word), std::move(defaults),
              [title = std::move(title), build, check](
                  std::shared_ptr<Option> o) -> Result<std::shared_ptr<ServerInbound>> {
                auto c = std::make_shared<Config<Option>>(o);
                // The record is fixed here: Listen starts the server from a copy of it.
                using Record = std::decay_t<decltype(build(*o, std::string()))>;
                auto record = std::make_shared<Record>();
                auto l = ServerInbound::New(o->base, c, title, OpenServer<L>(record));
                if (!l) return l;
                *record = build(*o, (*l)->RawAddress());
                if (auto st = check(*record); !st) return Fail(st.error());
                return l;
              });
}

template <class L, class Option, class Build>
void AddServerListener(InboundTypes& types, std::string word, Option defaults, std::string title,
                       Build build) {
  AddServerListener<L>(types, std::move(word), std::move(defaults), std::move(title), build,
                       [](const auto&) { return Ok(); });
}

// The text of a server option record: its base keys, then its settings record under "Server".
std::string ServerOptionText(const BaseOption& base, const std::string& server);

}  // namespace orvane::listener::inbound
