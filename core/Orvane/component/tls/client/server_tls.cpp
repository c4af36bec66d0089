#include "component/tls/client/server_tls.h"

#include "common/net/wrap/conns.h"
#include "component/tls/client/hello.h"
#include "component/tls/client/messages.h"
#include "component/tls/client/server_conn.h"

namespace orvane::component::tls::client {

namespace {

constexpr uint8_t kRecordHandshake = 22;
constexpr size_t kMaxFragment = 16384;

}  // namespace

HelloPeek PeekClientHello(std::span<const uint8_t> flight) {
  HelloPeek out;
  size_t at = 0;
  while (flight.size() - at >= 5) {
    const uint8_t* h = flight.data() + at;
    const size_t len = size_t{h[3]} << 8 | h[4];
    if (h[0] != kRecordHandshake || h[1] != 3 || len == 0 || len > kMaxFragment) {
      out.kind = HelloPeek::kNotHello;
      out.message.clear();
      return out;
    }
    if (flight.size() - at - 5 < len) break;
    out.message.insert(out.message.end(), h + 5, h + 5 + len);
    at += 5 + len;
    if (out.message.size() >= 4) {
      const size_t body = size_t{out.message[1]} << 16 | size_t{out.message[2]} << 8 | out.message[3];
      if (out.message[0] != kClientHello || body > kMaxHandshakeMessage) {
        out.kind = HelloPeek::kNotHello;
        out.message.clear();
        return out;
      }
      if (out.message.size() >= 4 + body) {
        // What follows the hello in its record is the OpenSSL server's to judge.
        out.message.resize(4 + body);
        out.kind = HelloPeek::kHello;
        return out;
      }
    }
  }
  out.kind = HelloPeek::kNeedMore;
  out.message.clear();
  return out;
}

bool HelloOffersECH(std::span<const uint8_t> message) {
  auto ch = ParseClientHello(message);
  return ch && ch->Find(kExtEncryptedClientHello) != nullptr;
}

ServerTLS::ServerTLS(std::shared_ptr<const ServerConfig> cfg) : cfg_(std::move(cfg)) {
  auto own = std::make_shared<QuicServerConfig>();
  own->alpn = cfg_->next_protos;
  own->client_auth = cfg_->client_auth;
  // A CA pool alone asks for verified certificates, as on the OpenSSL server.
  if (own->client_auth == ClientAuth::kNone && cfg_->client_cas) own->client_auth = ClientAuth::kRequireAndVerify;
  own->client_cas = cfg_->client_cas;
  own->clock = cfg_->clock;
  own->ech_keys = cfg_->encrypted_client_hello_keys;
  own->stream = true;
  if (cfg_->clock) own->tickets = std::make_shared<TicketKeeper>(cfg_->clock);
  own_ = std::move(own);
}

net::ConnPtr ServerTLS::Wrap(net::ConnPtr raw) const { return component::tls::Conn::Server(std::move(raw), cfg_); }

net::Task<Result<net::ConnPtr>> ServerTLS::Accept(net::ConnPtr raw, std::chrono::milliseconds hello_timeout) const {
  if (!ReadsHello()) co_return Wrap(std::move(raw));
  const bool timed = cfg_->clock && hello_timeout.count() > 0;
  if (timed) (void)raw->SetReadDeadline(cfg_->clock->Now() + hello_timeout);
  Bytes flight;
  Bytes buf(4096);
  HelloPeek peek;
  for (;;) {
    peek = PeekClientHello(flight);
    if (peek.kind != HelloPeek::kNeedMore) break;
    auto n = co_await raw->Read(buf);
    if (!n) co_return Fail(n.error());
    flight.insert(flight.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  if (timed) (void)raw->SetReadDeadline({});
  auto replay = std::make_shared<net::wrap::CachedConn>(raw, std::move(flight));
  if (peek.kind == HelloPeek::kHello && HelloOffersECH(peek.message)) {
    auto kp = cfg_->certificate();
    if (!kp) co_return Fail(kp.error());
    auto own = std::make_shared<QuicServerConfig>(*own_);
    own->certificate = std::move(*kp);
    co_return net::ConnPtr(ServerConn::New(std::move(replay), std::move(own)));
  }
  co_return net::ConnPtr(component::tls::Conn::Server(std::move(replay), cfg_));
}

net::Task<Status> ServerTLS::Handshake(const net::ConnPtr& conn) {
  if (auto* own = dynamic_cast<ServerConn*>(conn.get())) co_return co_await own->Handshake();
  if (auto* lib = dynamic_cast<component::tls::Conn*>(conn.get())) co_return co_await lib->Handshake();
  co_return Ok();
}

}  // namespace orvane::component::tls::client
