#include "adapter/parser.h"

#include <mutex>

#include "adapter/outbound/mux/mux.h"
#include "adapter/outbound/protocols/protocols.h"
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

namespace {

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

}  // namespace

ProxyAdapterPtr NewAutoCloseProxyAdapter(ProxyAdapterPtr a) {
  return std::make_shared<AutoCloseProxyAdapter>(std::move(a));
}

ProxyParser::ProxyParser() : kinds_(outbound::BuiltProtocols()) {}

void ProxyParser::Register(std::string type, OutboundConstructor c) {
  kinds_.Register(std::move(type),
                  [c = std::move(c)](const json::object& mapping, const ProxySetting& setting,
                                     const outbound::EnvironmentPtr& env) {
                    ParseEnv e;
                    e.outbound = env;
                    return c(mapping, setting, e);
                  });
}

Result<constant::ProxyPtr> ProxyParser::Parse(const json::object& mapping, const ParseEnv& env,
                                              const std::vector<ProxyOption>& options) const {
  auto type = mapping.find("type");
  if (type == mapping.end() || !type->value().is_string()) return Fail(Error::New("missing type"));
  ProxySetting setting;
  for (const auto& o : options) o(setting);
  std::string word(type->value().as_string());
  const outbound::Constructor* kind = kinds_.Find(word);
  if (!kind) return Fail(Errorf("unsupport proxy type: %s", word));
  const ParseEnv& e = env;
  auto out = (*kind)(mapping, setting, outbound::RequireEnvironment(e.outbound, "proxy parser"));
  if (!out) return Fail(out.error());
  auto smux = mapping.find("smux");
  if (smux != mapping.end() && smux->value().is_object()) {
    outbound::SmuxOption so;
    if (auto s = ProxyDecoder().Decode(smux->value().as_object(), &so); !s) return Fail(s.error());
    if (so.enabled) {
      auto wrapped = outbound::NewSmuxAdapter(so, std::move(*out), *e.outbound);
      if (!wrapped) return Fail(wrapped.error());
      *out = std::move(*wrapped);
    }
  }
  return constant::ProxyPtr(NewProxy(NewAutoCloseProxyAdapter(std::move(*out)), e.proxy));
}

Result<constant::ProxyPtr> ParseProxy(const json::object& mapping, const ParseEnv& env,
                                      const std::vector<ProxyOption>& options) {
  if (env.parser) return env.parser->Parse(mapping, env, options);
  return ProxyParser().Parse(mapping, env, options);
}

}  // namespace orvane::adapter
