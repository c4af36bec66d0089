// DNS over TLS: length-framed queries over TLS connections, with up to eight idle connections
// kept for reuse (the most recent one serves next; the oldest is closed first).
#include <deque>

#include "common/netip/destination.h"
#include "common/netip/hostport.h"
#include "component/ca/ca.h"
#include "component/tls/tls.h"
#include "dns/client.h"

namespace orvane::dns {

namespace {

constexpr size_t kMaxIdle = 8;

Task<Result<bool>> Handshake(std::shared_ptr<component::tls::Conn> c) {
  auto s = co_await c->Handshake();
  if (!s) co_return Fail(s.error());
  co_return true;
}

class DoTClient final : public Client {
 public:
  DoTClient(std::string host, uint16_t port, net::DialerPtr dialer, const NameServer& ns,
            std::shared_ptr<ClientStats> stats, component::ca::TrustStorePtr trust,
            clock::ClockPtr clock)
      : trust_(std::move(trust)),
        clock_(clock::Require(std::move(clock), "dns over tls client")),
        host_(std::move(host)),
        port_(port),
        dialer_(std::move(dialer)),
        skip_cert_verify_(ParamTrue(ns.Params, "skip-cert-verify")),
        name_cert_verify_(ns.Params.contains("name-cert-verify") ? ns.Params.at("name-cert-verify")
                                                                  : ""),
        disable_reuse_(ParamTrue(ns.Params, "disable-reuse")),
        stats_(std::move(stats)) {}
  ~DoTClient() override { ResetConnection(); }

  std::string Address() const override {
    return "tls://" + netip::JoinHostPort(host_, std::to_string(port_));
  }

  Task<Result<Msg>> ExchangeContext(const context::Context& ctx, const Msg& m) override {
    auto [ectx, cancel] = context::WithTimeout(ctx, kDnsTimeout);
    for (;;) {
      if (auto e = ctx.Err()) co_return Fail(e);
      net::ConnPtr conn;
      bool pooled = false;
      if (!disable_reuse_) {
        std::lock_guard lk(mu_);
        if (!idle_.empty()) {
          conn = std::move(idle_.back());
          idle_.pop_back();
          pooled = true;
        }
      }
      if (!conn) {
        auto d = co_await Dial(ctx);
        if (!d) co_return Fail(d.error());
        conn = *d;
      }
      auto r = co_await context::Run<Msg>(ectx, ExchangeOverConn(*conn, false, m, stats_.get()));
      if (r) {
        if (disable_reuse_) {
          conn->Close();
        } else {
          net::ConnPtr evicted;
          {
            std::lock_guard lk(mu_);
            if (idle_.size() >= kMaxIdle) {
              evicted = std::move(idle_.front());
              idle_.pop_front();
            }
            idle_.push_back(std::move(conn));
          }
          if (evicted) evicted->Close();
        }
        cancel();
        co_return r;
      }
      conn->Close();
      // A stale pooled connection costs one more attempt; a fresh one's error is final.
      if (!pooled) {
        cancel();
        co_return r;
      }
    }
  }

  void ResetConnection() override {
    if (disable_reuse_) return;
    std::deque<net::ConnPtr> all;
    {
      std::lock_guard lk(mu_);
      all.swap(idle_);
    }
    for (auto& c : all) c->Close();
  }

  size_t Idle() const {
    std::lock_guard lk(mu_);
    return idle_.size();
  }

 private:
  Task<Result<net::ConnPtr>> Dial(const context::Context& ctx) {
    const std::string network = "tcp";
    auto dest = netip::Destination::FromHost(host_, port_);
    auto tcp = co_await dialer_->DialContext(ctx, network, dest);
    if (!tcp) co_return Fail(tcp.error());
    component::ca::Option opt;
    opt.TLSConfig = std::make_shared<component::ca::ClientConfig>();
    // An IP literal is verified against the certificate's IP entries and sent without SNI (the
    // TLS stream does both for a server name that is an address).
    opt.TLSConfig->server_name = host_;
    opt.TLSConfig->insecure_skip_verify = skip_cert_verify_;
    opt.TLSConfig->clock = clock_;  // certificates are checked at the engine's corrected time
    opt.NameCertVerify = name_cert_verify_;
    opt.trust = trust_;
    auto cfg = component::ca::GetTLSConfig(opt);
    if (!cfg) {
      (*tcp)->Close();
      co_return Fail(cfg.error());
    }
    auto tls = component::tls::Conn::Client(*tcp, *cfg);
    auto hs = co_await context::Run<bool>(ctx, Handshake(tls));
    if (!hs) {
      tls->Close();
      co_return Fail(hs.error());
    }
    co_return net::ConnPtr(tls);
  }

  component::ca::TrustStorePtr trust_;
  clock::ClockPtr clock_;
  std::string host_;
  uint16_t port_;
  net::DialerPtr dialer_;
  bool skip_cert_verify_;
  std::string name_cert_verify_;
  bool disable_reuse_;
  std::shared_ptr<ClientStats> stats_;
  mutable std::mutex mu_;
  std::deque<net::ConnPtr> idle_;
};

}  // namespace

ClientPtr NewDoTClient(const std::string& addr, ResolverPtr resolver, const NameServer& ns,
                       const ClientEnvPtr& env) {
  auto hp = netip::SplitHostPort(addr);
  uint16_t port = 853;
  if (hp) {
    try {
      port = static_cast<uint16_t>(std::stoul(hp->port));
    } catch (...) {
    }
  }
  std::string host = hp ? hp->host : addr;
  return std::make_shared<DoTClient>(host, port, env->dialer(resolver, ns), ns, env->stats,
                                     env->trust, env->clock);
}

}  // namespace orvane::dns
