#include "transport/v2ray-plugin/obfs.h"

#include <algorithm>
#include <cctype>

#include "common/runtime/runtime.h"
#include "transport/websocket/websocket.h"

namespace orvane::transport::v2rayplugin {


// Session 0, TCP, port 0, address 127.0.0.1: the new-session frame the plugin server expects.
Mux::Mux(net::ConnPtr ws, clock::ClockPtr clock)
    : ForwardingConn(std::move(ws)),
      clock_(std::move(clock)),
      out_{0x00, 0x0c, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x7f, 0x00, 0x00, 0x01} {}

// A stream that ends inside a frame is cut, not finished.
net::Task<Status> Mux::ReadFull(std::span<uint8_t> b) {
  while (!b.empty()) {
    auto r = co_await next_->Read(b);
    if (!r) {
      if (Is(r.error(), net::ErrEOF())) co_return Fail("v2ray-plugin mux: unexpected EOF");
      co_return Fail(r.error());
    }
    b = b.subspan(*r);
  }
  co_return Ok();
}

net::Task<Result<size_t>> Mux::Write(std::span<const uint8_t> b) {
  size_t done = 0;
  do {
    const size_t n = std::min<size_t>(b.size() - done, 0xffff);
    const uint8_t head[8] = {0x00, 0x04, id_[0], id_[1], 0x02, 0x01,
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    out_.insert(out_.end(), head, head + 8);
    out_.insert(out_.end(), b.begin() + done, b.begin() + done + n);
    auto w = co_await next_->Write(out_);
    out_.clear();
    if (!w) co_return Fail(w.error());
    done += n;
  } while (done < b.size());
  co_return b.size();
}

net::Task<Result<size_t>> Mux::Read(std::span<uint8_t> b) {
  if (remain_ == 0) {
    for (;;) {
      uint8_t h[6];
      {
        // A clean end between frames is the stream's end.
        auto r = co_await next_->Read(std::span<uint8_t>(h, 1));
        if (!r) co_return Fail(r.error());
      }
      if (auto s = co_await ReadFull(std::span<uint8_t>(h + 1, 1)); !s) co_return Fail(s.error());
      const size_t meta = size_t(h[0]) << 8 | h[1];
      if (meta > 512) co_return Fail("invalid metalen");
      if (meta < 4) co_return Fail("invalid metalen");
      if (auto s = co_await ReadFull(std::span<uint8_t>(h + 2, 4)); !s) co_return Fail(s.error());
      id_[0] = h[2];
      id_[1] = h[3];
      // Metadata beyond the fixed four bytes (a new-session frame's address) is passed over.
      std::vector<uint8_t> extra(meta - 4);
      if (auto s = co_await ReadFull(extra); !s) co_return Fail(s.error());
      const uint8_t status = h[4], option = h[5];
      if (option & 0x01) {
        uint8_t d[2];
        if (auto s = co_await ReadFull(d); !s) co_return Fail(s.error());
        remain_ = size_t(d[0]) << 8 | d[1];
        if (status == 4 || remain_ == 0) {
          std::vector<uint8_t> skip(remain_);
          if (auto s = co_await ReadFull(skip); !s) co_return Fail(s.error());
          remain_ = 0;
          continue;
        }
        break;
      }
      if (status == 3) co_return Fail(net::ErrEOF());  // the server ended the session
    }
  }
  auto r = co_await next_->Read(b.first(std::min(b.size(), remain_)));
  if (!r) {
    if (Is(r.error(), net::ErrEOF())) co_return Fail("v2ray-plugin mux: unexpected EOF");
    co_return Fail(r.error());
  }
  remain_ -= *r;
  co_return *r;
}

Status Mux::Close() {
  if (closed_.exchange(true)) return Ok();
  // The end frame gets one second; a write still pending meets the same deadline, so the close
  // never waits on a stalled peer for longer.
  (void)next_->SetWriteDeadline(clock_->Now() + kMuxCloseTimeout);
  auto self = weak_from_this().lock();
  if (!self) return next_->Close();  // not shared: no task can outlive it
  runtime::Spawn(
      next_->GetExecutor(),
      [self]() -> net::Task<void> {
        const uint8_t end[6] = {0x00, 0x04, self->id_[0], self->id_[1], 0x03, 0x00};
        (void)co_await self->next_->Write(end);
        (void)self->next_->Close();
      },
      "v2ray-plugin mux close");
  return Ok();
}

Result<std::shared_ptr<const component::ca::ClientConfig>> TLSConfig(const Option& opt) {
  auto cfg = std::make_shared<component::ca::ClientConfig>();
  cfg->server_name = opt.host;
  for (const auto& [name, value] : opt.headers) {
    if (CanonicalHeaderKey(name) == "Host" && !value.empty()) cfg->server_name = value;
  }
  cfg->insecure_skip_verify = opt.skip_cert_verify;
  cfg->next_protos = {"http/1.1"};
  cfg->clock = opt.clock;
  component::ca::Option o;
  o.TLSConfig = cfg;
  o.trust = opt.trust;
  o.paths = opt.paths;
  o.Fingerprint = opt.fingerprint;
  o.NameCertVerify = opt.name_cert_verify;
  o.ZeroTrust = false;
  o.Certificate = opt.certificate;
  o.PrivateKey = opt.private_key;
  auto done = component::ca::GetTLSConfig(o);
  if (!done) return Fail(done.error());
  return std::shared_ptr<const component::ca::ClientConfig>(*done);
}

net::Task<Result<net::ConnPtr>> NewV2rayObfs(const context::Context& ctx, net::ConnPtr c,
                                             Option opt) {
  if (!opt.clock) co_return Fail(Error::New("v2ray-plugin: no clock given"));
  websocket::WebsocketConfig cfg;
  cfg.host = opt.host;
  cfg.port = opt.port;
  cfg.path = opt.path;
  for (const auto& [name, value] : opt.headers) cfg.headers[CanonicalHeaderKey(name)] = {value};
  cfg.v2ray_http_upgrade = opt.v2ray_http_upgrade;
  cfg.v2ray_http_upgrade_fast_open = opt.v2ray_http_upgrade_fast_open;
  cfg.clock = opt.clock;
  if (opt.tls && opt.tls_layer) {
    auto t = co_await opt.tls_layer(ctx, c);
    if (!t) co_return Fail(t.error());
    c = std::move(*t);
  } else if (opt.tls) {
    cfg.tls = true;
    cfg.tls_config = opt.tls_config;
    if (!cfg.tls_config) {
      auto t = TLSConfig(opt);
      if (!t) co_return Fail(t.error());
      cfg.tls_config = std::move(*t);
    }
  }
  auto ws = co_await websocket::StreamWebsocketConn(ctx, std::move(c), std::move(cfg));
  if (!ws || !opt.mux) co_return ws;
  co_return net::ConnPtr(std::make_shared<Mux>(std::move(*ws), opt.clock));
}

}  // namespace orvane::transport::v2rayplugin
