#include "adapter/outbound/stack/stack.h"

#include <boost/asio/this_coro.hpp>

#include "adapter/outbound/registry.h"
#include "common/async/async.h"
#include "common/runtime/runtime.h"

namespace orvane::adapter::outbound::stack {

void LayerRegistry::Register(std::string word, Layer layer) {
  closers_.erase(word);
  layers_[std::move(word)] = std::move(layer);
}

void LayerRegistry::Register(std::string word, Layer layer, std::function<void()> close) {
  closers_[word] = std::move(close);
  layers_[std::move(word)] = std::move(layer);
}

void LayerRegistry::CloseAll() const {
  for (const auto& [word, close] : closers_) close();
}

const Layer* LayerRegistry::Find(std::string_view word) const {
  auto it = layers_.find(word);
  return it == layers_.end() ? nullptr : &it->second;
}

namespace {

Result<std::shared_ptr<const component::ca::ClientConfig>> PlainTLS(const TLSOptions& opt,
                                                                    const StackSettings& s,
                                                                    const Environment& env) {
  if (!s.tls) return std::shared_ptr<const component::ca::ClientConfig>();
  auto cfg = opt.PlainClient(s.server_name, env);
  if (!cfg || s.alpn.empty()) return cfg;
  auto with_alpn = std::make_shared<component::ca::ClientConfig>(**cfg);
  with_alpn->next_protos = s.alpn;
  with_alpn->context_cache = std::make_shared<component::ca::ContextCache>();
  return std::shared_ptr<const component::ca::ClientConfig>(std::move(with_alpn));
}

}  // namespace

Result<StackPtr> Stack::Build(const TLSOptions& opt, StackSettings s, const Environment& env,
                              LayerRegistry layers) {
  if (!env.fingerprints) return Fail(ErrNoBrowserWords(s.subject));
  auto st = std::make_shared<Stack>();
  auto tls = PlainTLS(opt, s, env);
  if (!tls) return Fail(tls.error());
  st->tls_ = std::move(*tls);
  if (st->tls_) st->security_ = "tls";
  st->settings_ = std::move(s);
  st->layers_ = std::move(layers);
  st->fingerprints_ = env.fingerprints;
  st->clock_ = env.clock;
  return StackPtr(std::move(st));
}

Result<StackPtr> Stack::Build(const TransportOptions& opt, StackSettings s, const Environment& env,
                              ECHResolver ech_resolver, LayerRegistry layers) {
  if (!env.fingerprints) return Fail(ErrNoBrowserWords(s.subject));
  auto st = std::make_shared<Stack>();
  const SecurityOptions& sec = opt.security;
  auto ech = sec.ech_opts.Parse(std::move(ech_resolver));
  if (!ech) return Fail(ech.error());
  st->ech_ = std::move(*ech);
  auto stls = sec.shadow_tls_opts.Parse();
  if (!stls) return Fail(stls.error());
  st->shadow_tls_ = std::move(*stls);
  auto restls = sec.restls_opts.Parse(s.server_name, sec.client_fingerprint, env.fingerprints.get(),
                                      env.trust ? env.trust->Pool() : nullptr, env.clock);
  if (!restls) return Fail(restls.error());
  st->restls_ = std::move(*restls);
  auto jls = sec.jls_opts.Parse();
  if (!jls) return Fail(jls.error());
  st->jls_ = std::move(*jls);
  auto reality = sec.reality_opts.Parse();
  if (!reality) return Fail(reality.error());
  st->reality_ = std::move(*reality);
  st->tlsmirror_ = sec.tlsmirror_opts;

  // The configured modes in their fixed order; the first one is the security layer.
  std::vector<std::pair<std::string_view, std::string_view>> modes;  // name, layer word
  if (st->shadow_tls_) modes.emplace_back("ShadowTLS", "shadow-tls");
  if (st->restls_) modes.emplace_back("Restls", "restls");
  if (st->jls_) modes.emplace_back("JLS", "jls");
  if (st->reality_) modes.emplace_back("REALITY", "reality");
  if (!st->tlsmirror_.primary_key.empty()) modes.emplace_back("TLSMirror", "tlsmirror");
  if (modes.size() > 1) {
    std::string names;
    for (const auto& [name, word] : modes) names += (names.empty() ? "" : ", ") + std::string(name);
    return Fail(Error::New("security modes are mutually exclusive: " + names));
  }
  // Selection order of the layer: ShadowTLS, Restls, JLS, TLSMirror, then REALITY or plain TLS.
  auto tls = PlainTLS(opt.tls, s, env);
  if (!tls) return Fail(tls.error());
  st->tls_ = std::move(*tls);
  if (!modes.empty()) {
    st->security_ = std::string(modes.front().second);
  } else if (st->tls_) {
    st->security_ = "tls";
  }
  if (!opt.net.network.empty()) st->network_ = opt.net.network;
  st->net_ = opt.net;
  st->sec_ = sec;
  st->settings_ = std::move(s);
  st->layers_ = std::move(layers);
  st->fingerprints_ = env.fingerprints;
  st->clock_ = env.clock;
  return StackPtr(std::move(st));
}

Task<Result<net::ConnPtr>> Stack::ApplySecurity(const context::Context& ctx,
                                                net::ConnPtr conn) const {
  if (security_.empty()) co_return conn;
  const Layer* l = layers_.Find(security_);
  if (!l) co_return Fail(NotBuilt(settings_.subject + " security " + security_, "its layer"));
  co_return co_await (*l)(ctx, std::move(conn), *this);
}

Task<Result<net::ConnPtr>> Stack::Apply(const context::Context& ctx, net::ConnPtr conn) const {
  auto secured = co_await ApplySecurity(ctx, std::move(conn));
  if (!secured) co_return Fail(secured.error());
  conn = std::move(*secured);
  const Layer* l = layers_.Find(network_);
  if (!l) co_return Fail(NotBuilt(settings_.subject + " network " + network_, "its transport"));
  co_return co_await (*l)(ctx, std::move(conn), *this);
}

namespace {

struct Within {
  std::mutex mu;
  std::optional<Result<net::ConnPtr>> result;
  bool abandoned = false;
  async::Latch ended{1};
};

}  // namespace

Task<Result<net::ConnPtr>> AwaitWithin(const context::Context& ctx,
                                       Task<Result<net::ConnPtr>> op) {
  if (auto e = ctx.Err()) co_return Fail(e);
  auto ex = co_await boost::asio::this_coro::executor;
  auto st = std::make_shared<Within>();
  runtime::Spawn(
      ex,
      [st, op = std::move(op)]() mutable -> Task<void> {
        auto r = co_await std::move(op);
        {
          std::lock_guard lk(st->mu);
          if (!st->abandoned) {
            st->result = std::move(r);
            r = Fail(Error::New("taken"));
          }
        }
        if (r && *r) (void)(*r)->Close();  // the dial that asked for it has ended
        st->ended.CountDown();
      },
      "pooled stream open");
  auto reg = ctx.OnDone([st](const Error&) { st->ended.CountDown(); });
  // A deadline is observed by its waiters only: this timer ends ctx at it.
  std::unique_ptr<clock::Timer> timer;
  if (auto d = ctx.Deadline()) {
    timer = ctx.Clock()->NewTimer(ex);
    timer->AsyncWait(*d, [ctx](boost::system::error_code ec) {
      if (!ec) context::CancelAtDeadline(ctx);
    });
  }
  (void)co_await st->ended.Wait();
  if (timer) timer->Cancel();
  reg.Reset();
  std::lock_guard lk(st->mu);
  if (st->result) co_return std::move(*st->result);
  st->abandoned = true;
  co_return Fail(ctx.Err() ? ctx.Err() : Error::New("context canceled"));
}

Task<Result<net::ConnPtr>> DialPooledCarrier(const Base& b, const Stack& st,
                                             clock::Duration limit) {
  auto [ctx, cancel] =
      context::WithTimeout(context::WithClock(context::Background(), b.Env().Clock()), limit);
  auto c = co_await DialServer(b, ctx);
  if (!c) {
    cancel();
    co_return Fail(c.error());
  }
  CloseOnFailure guard(*c);
  auto layered = co_await st.Apply(ctx, *c);
  cancel();
  if (!layered) co_return Fail(layered.error());
  guard.Release();
  co_return *layered;
}

}  // namespace orvane::adapter::outbound::stack
