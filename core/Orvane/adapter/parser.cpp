#include "adapter/parser.h"

#include <mutex>

#include "adapter/outbound/builtin.h"
#include "adapter/outbound/http.h"
#include "adapter/outbound/shadowsocks.h"
#include "adapter/outbound/socks5.h"
#include "log/log.h"

namespace orvane::adapter {

namespace json = boost::json;
using outbound::ProxyAdapterPtr;

ProxyOption WithTunnelForAPI(constant::TunnelPtr t) {
  return [t = std::move(t)](ProxySetting& s) { s.tunnel_for_api = t; };
}
ProxyOption WithProviderName(std::string name) {
  return [name = std::move(name)](ProxySetting& s) { s.provider_name = name; };
}

const structure::Decoder& ProxyDecoder() {
  static const structure::Decoder d = structure::NewTagDecoder("proxy");
  return d;
}

Error ErrTypeNotBuilt(const std::string& type) {
  return Errorf("proxy type %s: its outbound is not built yet", type);
}

namespace {

// The multiplex section, as far as this build reads it.
struct SmuxOption {
  bool enabled = false;
  static const structure::Fields& StructureFields() {
    static const structure::Fields f = {
        structure::Field<&SmuxOption::enabled>("Enabled", R"(proxy:"enabled,omitempty")"),
    };
    return f;
  }
};

// The protocol kinds of the configuration format whose outbounds come with later parts of the
// engine.
const char* const kLaterKinds[] = {
    "ssr",        "snell",  "vmess",       "vless",     "trojan",    "ssh",       "gost-relay",
    "anytls",     "sudoku", "trusttunnel", "mieru",     "hysteria",  "hysteria2", "tuic",
    "shadowquic", "masque", "openvpn",     "tailscale", "wireguard", "zerotier",
};

class AutoCloseProxyAdapter final : public outbound::ProxyAdapter,
                                    public std::enable_shared_from_this<AutoCloseProxyAdapter> {
 public:
  explicit AutoCloseProxyAdapter(ProxyAdapterPtr a) : a_(std::move(a)) {}
  ~AutoCloseProxyAdapter() override { (void)CloseOnce(); }

  std::string Addr() const override { return a_->Addr(); }
  Status Close() override { return CloseOnce(); }
  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override {
    auto c = co_await a_->DialContext(ctx, m);
    if (!c) co_return Fail(c.error());
    if (auto* h = dynamic_cast<outbound::RefHolder*>(c->get())) h->AddRef(shared_from_this());
    co_return std::move(*c);
  }
  bool IsL3Protocol(const constant::Metadata& m) const override { return a_->IsL3Protocol(m); }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override {
    auto c = co_await a_->ListenPacketContext(ctx, m);
    if (!c) co_return Fail(c.error());
    if (auto* h = dynamic_cast<outbound::RefHolder*>(c->get())) h->AddRef(shared_from_this());
    co_return std::move(*c);
  }
  Result<std::string> MarshalJSON() const override { return a_->MarshalJSON(); }
  std::string Name() const override { return a_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return a_->ProxyInfo(); }
  bool SupportUDP() const override { return a_->SupportUDP(); }
  bool SupportUOT() const override { return a_->SupportUOT(); }
  constant::AdapterType Type() const override { return a_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override {
    return a_->Unwrap(m, touch);
  }
  std::vector<outbound::dialer::Option> DialOptions() const override { return a_->DialOptions(); }
  Task<Status> ResolveUDP(const context::Context& ctx, constant::Metadata& m) override {
    return a_->ResolveUDP(ctx, m);
  }

 private:
  Status CloseOnce() {
    std::lock_guard lk(mu_);
    if (!closed_) {
      closed_ = true;
      log::Debugln("Closing outdated proxy [%s]", a_->Name());
      result_ = a_->Close();
    }
    return result_;
  }

  ProxyAdapterPtr a_;
  std::mutex mu_;
  bool closed_ = false;
  Status result_;
};

template <class Opt, class Make>
OutboundConstructor Kind(Make make) {
  return [make](const json::object& mapping, const ProxySetting& setting,
                const ParseEnv& env) -> Result<ProxyAdapterPtr> {
    auto opt = DecodeOption<Opt>(mapping, setting);
    if (!opt) return Fail(opt.error());
    return make(*opt, env.outbound);
  };
}

}  // namespace

ProxyAdapterPtr NewAutoCloseProxyAdapter(ProxyAdapterPtr a) {
  return std::make_shared<AutoCloseProxyAdapter>(std::move(a));
}

ProxyParser::ProxyParser() {
  using namespace outbound;
  for (const char* w : kLaterKinds) {
    kinds_[w] = [type = std::string(w)](const json::object&, const ProxySetting&,
                                        const ParseEnv&) -> Result<ProxyAdapterPtr> {
      return Fail(ErrTypeNotBuilt(type));
    };
  }
  kinds_["direct"] = Kind<DirectOption>([](const DirectOption& o, const EnvironmentPtr& env) {
    return Result<ProxyAdapterPtr>(NewDirectWithOption(o, env));
  });
  kinds_["dns"] = Kind<DnsOption>([](const DnsOption& o, const EnvironmentPtr& env) {
    return Result<ProxyAdapterPtr>(NewDnsWithOption(o, env));
  });
  kinds_["reject"] = Kind<RejectOption>([](const RejectOption& o, const EnvironmentPtr& env) {
    return Result<ProxyAdapterPtr>(NewRejectWithOption(o, env));
  });
  kinds_["rematch"] = Kind<RematchOption>(
      [](const RematchOption& o, const EnvironmentPtr& env) -> Result<ProxyAdapterPtr> {
        auto r = NewRematch(o, env);
        if (!r) return Fail(r.error());
        return ProxyAdapterPtr(*r);
      });
  kinds_["ss"] = Kind<ShadowSocksOption>(
      [](const ShadowSocksOption& o, const EnvironmentPtr& env) -> Result<ProxyAdapterPtr> {
        auto r = NewShadowSocks(o, env);
        if (!r) return Fail(r.error());
        return ProxyAdapterPtr(*r);
      });
  kinds_["http"] = Kind<HttpOption>(
      [](const HttpOption& o, const EnvironmentPtr& env) -> Result<ProxyAdapterPtr> {
        auto r = NewHttp(o, env);
        if (!r) return Fail(r.error());
        return ProxyAdapterPtr(*r);
      });
  kinds_["socks5"] = Kind<Socks5Option>(
      [](const Socks5Option& o, const EnvironmentPtr& env) -> Result<ProxyAdapterPtr> {
        auto r = NewSocks5(o, env);
        if (!r) return Fail(r.error());
        return ProxyAdapterPtr(*r);
      });
}

void ProxyParser::Register(std::string type, OutboundConstructor c) {
  kinds_[std::move(type)] = std::move(c);
}

Result<constant::ProxyPtr> ProxyParser::Parse(const json::object& mapping, const ParseEnv& env,
                                              const std::vector<ProxyOption>& options) const {
  auto type = mapping.find("type");
  if (type == mapping.end() || !type->value().is_string()) return Fail(Error::New("missing type"));
  ProxySetting setting;
  for (const auto& o : options) o(setting);
  std::string word(type->value().as_string());
  auto kind = kinds_.find(word);
  if (kind == kinds_.end()) return Fail(Errorf("unsupport proxy type: %s", word));
  ParseEnv e = env;
  if (!e.outbound) e.outbound = std::make_shared<outbound::Environment>();
  auto out = kind->second(mapping, setting, e);
  if (!out) return Fail(out.error());
  auto smux = mapping.find("smux");
  if (smux != mapping.end() && smux->value().is_object()) {
    SmuxOption so;
    if (auto s = ProxyDecoder().Decode(smux->value().as_object(), &so); !s) return Fail(s.error());
    if (so.enabled)
      return Fail(Errorf("proxy %s: smux: multiplexing is not built yet", (*out)->Name()));
  }
  return constant::ProxyPtr(NewProxy(NewAutoCloseProxyAdapter(std::move(*out)), e.proxy));
}

Result<constant::ProxyPtr> ParseProxy(const json::object& mapping, const ParseEnv& env,
                                      const std::vector<ProxyOption>& options) {
  static const ProxyParser parser;
  return parser.Parse(mapping, env, options);
}

}  // namespace orvane::adapter
