// The client dial and the server's accept of one mirrored session.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/runtime/runtime.h"
#include "transport/tlsmirror/enrollment.h"
#include "transport/tlsmirror/internal.h"
#include "transport/tlsmirror/traffic.h"

namespace orvane::transport::tlsmirror {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

std::weak_ptr<HiddenConn> Weak(const HiddenConnPtr& c) { return c; }

}  // namespace

const Error& ErrCarrierHandshake() {
  static const Error e = Error::New("tlsmirror: carrier handshake failed");
  return e;
}

net::Task<Result<net::ConnPtr>> Dial(const context::Context& ctx, net::ConnPtr conn,
                                     const ClientConfig& cfg) {
  auto key = DecodePrimaryKey(cfg.config.primary_key);
  if (!key) co_return Fail(key.error());
  if (cfg.config.connection_enrolment) {
    if (auto st = CheckEnrollmentLoopback(ctx, *key); !st) {
      (void)conn->Close();
      co_return Fail(st.error());
    }
  }
  const std::string server_name = !cfg.server_name.empty() ? cfg.server_name : cfg.forward_address_hint;
  if (server_name.empty() && !cfg.skip_cert_verify) {
    co_return Fail(Error::New("tlsmirror: server-name is required when certificate verification is enabled"));
  }
  if (!cfg.handshake) co_return Fail(Error::New("tlsmirror: no carrier TLS client"));
  auto ex = conn->GetExecutor();
  const clock::ClockPtr clk = ctx.Clock();
  auto [mine, carrier_end] = net::deadline::Pipe(ex, clk);
  // The mirror and the hidden connection outlive the dial.
  const context::Context root = context::WithClock(context::Background(), clk);
  auto mirror = Mirror::New(root, mine, conn, cfg.config.explicit_nonce_cipher_suites);
  auto hidden = HiddenConn::New(root, mirror, *key, false, cfg.config);
  if (!hidden) {
    mirror->Close();
    co_return Fail(hidden.error());
  }
  auto weak = Weak(*hidden);
  mirror->on_s2c = [weak](Record& r) -> net::Task<Result<bool>> {
    auto c = weak.lock();
    if (!c) co_return false;
    co_return co_await c->HandleInboundRecord(r);
  };
  mirror->on_c2s_tx = [weak](Record& r) -> net::Task<Result<bool>> {
    auto c = weak.lock();
    if (!c) co_return false;
    co_return co_await c->HandleOutboundRecordTx(r);
  };
  mirror->Start();
  auto carrier = co_await cfg.handshake(ctx, carrier_end);
  if (!carrier) {
    (void)(*hidden)->Close();
    co_return Fail(Errorf("%w: %w", ErrCarrierHandshake(), carrier.error()));
  }
  // The carrier's own traffic: the generator's requests, or its data read and thrown away.
  auto traffic = co_await StartCarrierTraffic(ctx, *hidden, *carrier, cfg.config.embedded_traffic_generator);
  if (!traffic) {
    (void)(*hidden)->Close();
    co_return Fail(traffic.error());
  }
  if (cfg.config.connection_enrolment && !IsConnectionEnrollmentBypassed(ctx)) {
    if (auto st = co_await VerifyConnectionEnrollment(*hidden, ctx, cfg); !st) {
      (void)(*hidden)->Close();
      co_return Fail(st.error());
    }
  }
  co_return net::ConnPtr(*hidden);
}

net::Task<Result<net::ConnPtr>> ServeConnReady(const context::Context& ctx, net::ConnPtr client,
                                               net::ConnPtr dest, const Config& cfg) {
  auto key = DecodePrimaryKey(cfg.primary_key);
  if (!key) {
    (void)client->Close();
    (void)dest->Close();
    co_return Fail(key.error());
  }
  auto mirror = Mirror::New(ctx, client, dest, cfg.explicit_nonce_cipher_suites);
  auto hidden = HiddenConn::New(ctx, mirror, *key, true, cfg);
  if (!hidden) {
    (void)client->Close();
    (void)dest->Close();
    mirror->Close();
    co_return Fail(hidden.error());
  }
  auto ready = std::make_shared<net::deadline::Signal>();
  auto weak = Weak(*hidden);
  mirror->on_c2s = [weak, ready](Record& r) -> net::Task<Result<bool>> {
    auto c = weak.lock();
    if (!c) co_return false;
    auto consumed = co_await c->HandleInboundRecord(r);
    if (consumed && *consumed) ready->Fire();
    co_return consumed;
  };
  mirror->on_s2c_tx = [weak](Record& r) -> net::Task<Result<bool>> {
    auto c = weak.lock();
    if (!c) co_return false;
    co_return co_await c->HandleOutboundRecordTx(r);
  };
  if (cfg.connection_enrolment) mirror->on_s2c = EnrollmentRegistrationHook(weak, *key);
  mirror->on_close = [weak] {
    if (auto c = weak.lock()) c->RemoveEnrollment();
  };
  mirror->Start();
  auto done = mirror->Done();
  co_await (ready->Wait() || done->Wait() || ctx.Done());
  if (auto e = ctx.Err()) {
    mirror->Close();
    co_return Fail(e);
  }
  if (!ready->Fired()) co_return Fail(mirror->Ctx().Err() ? mirror->Ctx().Err() : context::Canceled());
  co_return net::ConnPtr(*hidden);
}

}  // namespace orvane::transport::tlsmirror
