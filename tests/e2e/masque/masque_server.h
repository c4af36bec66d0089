// A CONNECT-IP server of our own for the MASQUE client's tests, over our HTTP/3 and HTTP/2
// servers: one UDP port for HTTP/3 and one TCP port for HTTP/2 over TLS on 127.0.0.1, both with
// an ECDSA certificate the client pins by its key. A tunnel request gets a 200 (or the status the
// test sets), an ADDRESS_ASSIGN of the client's address and a ROUTE_ADVERTISEMENT; the client's
// IP packets go into a user-space IP stack of the tunnel that accepts every TCP connection and
// UDP flow and connects it to its destination on the loopback, so that a real web server or UDP
// echo on 127.0.0.1 answers through the tunnel. A CONNECT without a protocol (the layer-4 mode)
// is relayed to its authority. It records what the clients sent. With a TUN device (OpenTunIn,
// in a network namespace the test made) the tunnels end there instead: the client's packets are
// written to the device, and what the namespace's kernel routes to the device goes to the
// latest tunnel. Header only, tests only.
#pragma once

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/base64/base64.h"
#include "common/net/tcp.h"
#include "common/net/udp.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "component/ipstack/stack.h"
#include "component/tls/client/quic_server_handshake.h"
#include "component/tls/tls.h"
#include "transport/http3/conn.h"
#include "transport/masque/identity.h"
#include "transport/masque/packet.h"
#include "transport/quic/endpoint/connection.h"
#include "transport/xhttp/httpserver.h"

namespace velora::e2e {

namespace mq {
namespace ca = orvane::component::ca;
namespace ipstack = orvane::component::ipstack;
namespace h3 = orvane::transport::http3;
namespace masque = orvane::transport::masque;
namespace net = orvane::net;
using orvane::Result;
using orvane::Status;
using Bytes = std::vector<uint8_t>;

inline ca::PKeyPtr NewEcKey() { return ca::AdoptPKey(EVP_EC_gen("P-256")); }

inline std::string Base64(const Bytes& b) {
  return orvane::base64::Encode(orvane::base64::kStdEncoding,
                                std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
// The private key as the outbound takes it: SEC 1 DER in standard Base64.
inline std::string PrivateKeyText(EVP_PKEY* k) {
  unsigned char* p = nullptr;
  int n = i2d_PrivateKey(k, &p);
  Bytes b(p, p + n);
  OPENSSL_free(p);
  return Base64(b);
}
// A public key as PKIX DER in standard Base64.
inline std::string PublicKeyText(EVP_PKEY* k) {
  unsigned char* p = nullptr;
  int n = i2d_PUBKEY(k, &p);
  Bytes b(p, p + n);
  OPENSSL_free(p);
  return Base64(b);
}

// Opens the TUN device name (one IP packet per read and write, no packet information) in the
// network namespace ns, which the caller made with ip netns; the descriptor stays tied to the
// device there. -1 on failure.
inline int OpenTunIn(const std::string& ns, const std::string& name) {
  const int home = open("/proc/self/ns/net", O_RDONLY);
  const int target = open(("/run/netns/" + ns).c_str(), O_RDONLY);
  int fd = -1;
  if (home >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0) {
    fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
    if (fd >= 0 && ioctl(fd, TUNSETIFF, &ifr) != 0) {
      close(fd);
      fd = -1;
    }
    if (setns(home, CLONE_NEWNET) != 0) std::abort();  // the test must not go on elsewhere
  }
  if (home >= 0) close(home);
  if (target >= 0) close(target);
  return fd;
}

// Terminates a tunnel's TCP connections and UDP flows on the loopback.
class LoopbackHandler final : public ipstack::Handler {
 public:
  explicit LoopbackHandler(net::Executor ex) : ex_(std::move(ex)) {}
  void HandleTCP(net::ConnPtr conn, orvane::netip::AddrPort, orvane::netip::AddrPort dst) override {
    orvane::runtime::Spawn(
        ex_,
        [conn, dst]() -> net::Task<void> {
          auto up = co_await net::DialTCP(orvane::context::WithClock(orvane::context::Background(),
                                                                     orvane::clock::System()),
                                          dst);
          if (!up) {
            (void)conn->Close();
            co_return;
          }
          (void)co_await net::wrap::Relay(conn, *up, orvane::clock::System());
        },
        "masque server tcp");
  }
  void HandleUDP(net::PacketConnPtr flow, orvane::netip::AddrPort, orvane::netip::AddrPort) override {
    auto sock = net::UDPConn::Listen(ex_, orvane::netip::AddrPort(orvane::netip::MustParseAddr("127.0.0.1"), 0),
                                     orvane::clock::System());
    if (!sock) return;
    net::PacketConnPtr s = *sock;
    orvane::runtime::Spawn(
        ex_,
        [flow, s]() -> net::Task<void> {
          Bytes buf(65536);
          for (;;) {
            auto r = co_await flow->ReadFrom(buf);
            if (!r) break;
            if (!co_await s->WriteTo(std::span<const uint8_t>(buf).first(r->n), *r->addr)) break;
          }
          (void)s->Close();
        },
        "masque server udp up");
    orvane::runtime::Spawn(
        ex_,
        [flow, s]() -> net::Task<void> {
          Bytes buf(65536);
          for (;;) {
            auto r = co_await s->ReadFrom(buf);
            if (!r) break;
            if (!co_await flow->WriteTo(std::span<const uint8_t>(buf).first(r->n), *r->addr)) break;
          }
          (void)flow->Close();
        },
        "masque server udp down");
  }
  ipstack::PingAction HandlePing(const orvane::netip::Addr&, const orvane::netip::Addr&) override {
    return ipstack::PingAction::kReply;
  }

 private:
  net::Executor ex_;
};

class MasqueServer {
 public:
  struct Options {
    int status = 200;               // the answer to a tunnel request
    bool datagrams = true;          // the HTTP/3 side announces HTTP datagrams
    bool deny_client = false;       // refuse every client (the TLS alert access_denied)
    // Serve extended CONNECT without offering it in SETTINGS, as the service's servers do.
    bool announce_extended_connect = true;
    uint64_t idle_timeout_ms = 30000;  // the QUIC idle timeout the server asks for
    int tun = -1;  // a TUN device (OpenTunIn) where the tunnels end; the server owns it
    std::string assign = "172.16.0.2/32";  // sent in ADDRESS_ASSIGN
    int h2_max_tls_version = 0;  // the newest TLS version of the HTTP/2 port; 0: any
    uint64_t h3_streams = 100;   // request streams the HTTP/3 side lets a client open
  };

  MasqueServer() : MasqueServer(Options{}) {}
  explicit MasqueServer(Options o) : opts_(std::move(o)) {
    namespace qe = orvane::transport::quic::endpoint;
    key_ = NewEcKey();
    auto cert = masque::GenerateCert(key_.get(), std::time(nullptr) - 60);
    if (!cert) return;
    cert_ = *cert;
    auto q = std::make_shared<orvane::component::tls::client::QuicServerConfig>();
    q->certificate = {{cert_}, key_};
    q->alpn = {"h3"};
    q->verify_client = [this](const std::vector<ca::X509Ptr>& chain) -> Status {
      std::lock_guard lk(mu_);
      client_certs_.push_back(chain.size());
      if (opts_.deny_client) return orvane::Fail("client refused");
      return orvane::Ok();
    };
    std::shared_ptr<const orvane::component::tls::client::QuicServerConfig> qcfg = q;
    const auto lo = orvane::netip::MustParseAddr("127.0.0.1");
    auto pc = net::UDPConn::Listen(io_.get_executor(), orvane::netip::AddrPort(lo, 0), orvane::clock::System());
    if (!pc) return;
    pc_ = *pc;
    h3_port_ = pc_->LocalAddrPort().port();
    const uint64_t idle = opts_.idle_timeout_ms;
    const uint64_t streams = opts_.h3_streams;
    listener_ = qe::Listen(pc_, [qcfg, idle, streams] {
      qe::ServerOptions o;
      o.clock = orvane::clock::System();
      o.tls = qcfg;
      o.params.initial_max_data = 16 << 20;
      o.params.initial_max_stream_data_bidi_remote = 8 << 20;
      o.params.initial_max_stream_data_bidi_local = 8 << 20;
      o.params.initial_max_stream_data_uni = 1 << 20;
      o.params.initial_max_streams_bidi = streams;
      o.params.initial_max_streams_uni = 16;
      o.params.max_idle_timeout_ms = idle;
      o.params.max_datagram_frame_size = 65535;
      o.pmtu_discovery = true;
      o.max_datagram_size = 1452;
      o.datagrams_follow_mtu = true;
      return o;
    });
    auto tl = net::TCPListener::Listen(io_.get_executor(), orvane::netip::AddrPort(lo, 0), orvane::clock::System());
    if (!tl) return;
    tcp_ = std::move(*tl);
    h2_port_ = tcp_->AddrPort().port();
    auto t = std::make_shared<orvane::component::tls::ServerConfig>();
    auto kp = ca::KeyPair{{cert_}, key_};
    t->certificate = [kp]() -> Result<ca::KeyPair> { return kp; };
    t->next_protos = {"h2"};
    t->client_auth = orvane::component::tls::ClientAuth::kRequireAny;
    t->clock = orvane::clock::System();
    t->max_version = opts_.h2_max_tls_version;
    tls_ = t;
    if (opts_.tun >= 0) {
      tun_ = std::make_unique<boost::asio::posix::stream_descriptor>(io_, opts_.tun);
      orvane::runtime::Spawn(io_.get_executor(), ReadTun(), "masque server tun");
    }
    orvane::runtime::Spawn(io_.get_executor(), AcceptQuic(), "masque server quic");
    orvane::runtime::Spawn(io_.get_executor(), AcceptTcp(), "masque server tcp");
    thread_ = std::thread([this] { io_.run(); });
  }
  ~MasqueServer() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
    tun_.reset();  // closes the device
  }
  // Packets the TUN device took from the tunnels, and gave to them.
  int tun_in() const { return tun_in_.load(); }
  int tun_out() const { return tun_out_.load(); }

  int h3_port() const { return h3_port_; }
  int h2_port() const { return h2_port_; }
  EVP_PKEY* key() const { return key_.get(); }
  std::string PublicKeyText() const { return mq::PublicKeyText(key_.get()); }
  int tunnels() const { return tunnels_.load(); }
  int l4_streams() const { return l4_.load(); }
  // The certificates the QUIC clients sent, per handshake (chain lengths).
  std::vector<size_t> ClientCerts() {
    std::lock_guard lk(mu_);
    return client_certs_;
  }
  // Per tunnel request: its :protocol (HTTP/3) or cf-connect-proto (HTTP/2) and authority.
  std::vector<std::pair<std::string, std::string>> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // The ROUTE_ADVERTISEMENT capsule values the clients sent.
  std::vector<Bytes> RouteCapsules() {
    std::lock_guard lk(mu_);
    return routes_;
  }
  // The SETTINGS of the HTTP/3 clients.
  std::vector<h3::Settings> ClientSettings() {
    std::lock_guard lk(mu_);
    return settings_;
  }

 private:
  using Task = net::Task<void>;

  Result<ipstack::StackPtr> NewStack() {
    ipstack::Options so;
    so.promiscuous = true;
    so.mtu = 1500;
    so.clock = orvane::clock::System();
    return ipstack::Stack::New(io_.get_executor(), so,
                                   std::make_shared<LoopbackHandler>(io_.get_executor()));
  }

  Bytes ServerCapsules() {
    Bytes out;
    auto p = orvane::netip::MustParsePrefix(opts_.assign);
    h3::AppendCapsule(out, masque::kCapsuleAddressAssign, masque::EncodeAddressAssign({{0, p}}));
    h3::AppendCapsule(out, masque::kCapsuleRouteAdvertisement,
                      masque::EncodeRouteAdvertisement(masque::FullRoutes()));
    return out;
  }

  void Record(std::string proto, std::string authority) {
    std::lock_guard lk(mu_);
    requests_.emplace_back(std::move(proto), std::move(authority));
  }
  void KeepRoute(uint64_t type, const Bytes& value) {
    if (type != masque::kCapsuleRouteAdvertisement) return;
    std::lock_guard lk(mu_);
    routes_.push_back(value);
  }

  // What the namespace routes to the device goes to the latest tunnel (all on the server's
  // thread).
  Task ReadTun() {
    Bytes buf(65536);
    for (;;) {
      auto [ec, n] = co_await tun_->async_read_some(boost::asio::buffer(buf),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      ++tun_out_;
      if (to_tunnel_) to_tunnel_(std::span<const uint8_t>(buf).first(n));
    }
  }
  void ToTun(std::span<const uint8_t> p) {
    ++tun_in_;
    (void)!::write(tun_->native_handle(), p.data(), p.size());
  }

  Task AcceptQuic() {
    for (;;) {
      auto c = co_await listener_->Accept();
      if (!c) co_return;
      h3::Options o;
      o.datagrams = opts_.datagrams;
      o.enable_connect_protocol = true;
      o.announce_connect_protocol = opts_.announce_extended_connect;
      auto h = h3::Connection::Server(*c, o);
      orvane::runtime::Spawn(io_.get_executor(), ServeH3(h), "masque server h3");
    }
  }

  Task ServeH3(h3::ConnectionPtr h) {
    auto s = co_await h->PeerSettings();
    if (s) {
      std::lock_guard lk(mu_);
      settings_.push_back(*s);
    }
    for (;;) {
      auto in = co_await h->AcceptRequest();
      if (!in) co_return;
      orvane::runtime::Spawn(io_.get_executor(), ServeH3Request(h, *in), "masque server h3 request");
    }
  }

  Task ServeH3Request(h3::ConnectionPtr h, h3::Connection::Incoming in) {
    auto rs = in.stream;
    if (in.request.method == "CONNECT" && in.request.protocol.empty()) {
      // The layer-4 mode: a CONNECT to host:port.
      ++l4_;
      auto ap = orvane::netip::ParseAddrPort(in.request.authority);
      const bool refused = !ap || ap->port() == 1;
      h3::Response r;
      r.status = refused ? 403 : 200;
      if (!co_await rs->WriteHeaders(h3::ResponseFields(r), refused) || refused) co_return;
      auto up = co_await net::DialTCP(
          orvane::context::WithClock(orvane::context::Background(), orvane::clock::System()), *ap);
      if (!up) {
        rs->Cancel(h3::kConnectError);
        co_return;
      }
      (void)co_await net::wrap::Relay(rs, *up, orvane::clock::System());
      co_return;
    }
    Record(in.request.protocol, in.request.authority);
    h3::Response r;
    r.status = opts_.status;
    r.headers.push_back({"capsule-protocol", "?1"});
    if (!co_await rs->WriteHeaders(h3::ResponseFields(r))) co_return;
    if (opts_.status < 200 || opts_.status > 299) co_return;
    ++tunnels_;
    const Bytes caps = ServerCapsules();
    (void)co_await rs->Write(caps);
    std::weak_ptr<h3::RequestStream> weak = rs;
    auto send = [weak](std::span<const uint8_t> p) {
      auto s = weak.lock();
      if (!s) return;
      Bytes d{0};
      d.insert(d.end(), p.begin(), p.end());
      (void)s->SendDatagram(d);
    };
    if (tun_) {
      to_tunnel_ = send;
      for (;;) {
        auto d = co_await rs->ReceiveDatagram();
        if (!d || d->empty()) break;
        if ((*d)[0] == 0) ToTun(std::span<const uint8_t>(*d).subspan(1));
      }
      co_return;
    }
    auto st = NewStack();
    if (!st) co_return;
    auto stack = *st;
    stack->SetOutput(send);
    orvane::runtime::Spawn(
        io_.get_executor(),
        [rs, stack]() -> Task {
          for (;;) {
            auto d = co_await rs->ReceiveDatagram();
            if (!d || d->empty()) break;
            if ((*d)[0] != 0) continue;
            stack->Input(std::span<const uint8_t>(*d).subspan(1));
          }
        },
        "masque server h3 datagrams");
    for (;;) {
      auto c = co_await rs->ReadCapsule();
      if (!c) break;
      KeepRoute(c->type, c->value);
    }
    (void)stack->Close();
  }

  Task AcceptTcp() {
    for (;;) {
      auto c = co_await tcp_->Accept();
      if (!c) co_return;
      orvane::runtime::Spawn(io_.get_executor(), ServeTls(*c), "masque server tls");
    }
  }

  Task ServeTls(net::ConnPtr raw) {
    if (opts_.deny_client) {
      // The refusal as the service sends it: the fatal alert access_denied, here in answer to
      // the hello (in the clear, before any keys).
      Bytes hello(16384);
      (void)co_await raw->Read(hello);
      const Bytes alert = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 49};
      (void)co_await raw->Write(alert);
      (void)raw->Close();
      co_return;
    }
    auto t = orvane::component::tls::Conn::Server(raw, tls_);
    if (!co_await t->Handshake()) {
      (void)raw->Close();
      co_return;
    }
    {
      std::lock_guard lk(mu_);
      client_certs_.push_back(t->State().peer_certificates.size());
    }
    orvane::transport::xhttp::ServeOptions so;
    auto self = this;
    orvane::transport::xhttp::Handler handler = [self](orvane::transport::xhttp::ResponseWriterPtr w,
                                                       orvane::transport::xhttp::ServerRequestPtr req) -> Task {
      co_await self->ServeH2(w, req);
    };
    co_await orvane::transport::xhttp::ServeConn(t, handler, so);
  }

  Task ServeH2(orvane::transport::xhttp::ResponseWriterPtr w, orvane::transport::xhttp::ServerRequestPtr req) {
    Record(req->header.Get("Cf-Connect-Proto"), req->host);
    if (req->method != "CONNECT") {
      (void)co_await w->WriteHeader(405);
      co_return;
    }
    (void)co_await w->WriteHeader(opts_.status);
    (void)co_await w->Flush();
    if (opts_.status < 200 || opts_.status > 299) co_return;
    ++tunnels_;
    auto out = std::make_shared<orvane::async::Channel<Bytes>>(4096);
    auto send = [out](std::span<const uint8_t> p) {
      Bytes c;
      h3::AppendCapsule(c, masque::kCapsuleDatagram, p);
      (void)out->TrySend(std::move(c));
    };
    ipstack::StackPtr stack;
    if (tun_) {
      to_tunnel_ = send;
    } else {
      auto st = NewStack();
      if (!st) co_return;
      stack = *st;
      stack->SetOutput(send);
    }
    const Bytes caps = ServerCapsules();
    (void)co_await w->Write(caps);
    (void)co_await w->Flush();
    orvane::runtime::Spawn(
        io_.get_executor(),
        [req, stack, out, self = this]() -> Task {
          h3::CapsuleParser parser(masque::kMaxCapsuleValue);
          Bytes buf(32 * 1024);
          for (;;) {
            auto n = co_await req->body->Read(buf);
            if (!n) break;
            parser.Feed(std::span<const uint8_t>(buf).first(*n));
            for (;;) {
              auto c = parser.Next();
              if (!c || !*c) break;
              if ((*c)->type == masque::kCapsuleDatagram) {
                if (stack) {
                  stack->Input((*c)->value);
                } else {
                  self->ToTun((*c)->value);
                }
              } else {
                self->KeepRoute((*c)->type, (*c)->value);
              }
            }
          }
          out->Close();
        },
        "masque server h2 body");
    for (;;) {
      auto c = co_await out->Receive();
      if (!c) break;
      Bytes batch = std::move(*c);
      // Whatever else is queued goes in the same write.
      while (batch.size() < 256 * 1024) {
        auto more = out->TryReceive();
        if (!more) break;
        batch.insert(batch.end(), more->begin(), more->end());
      }
      if (!co_await w->Write(batch)) break;
      if (!co_await w->Flush()) break;
    }
    if (stack) (void)stack->Close();
  }

  Options opts_;
  boost::asio::io_context io_;
  std::thread thread_;
  ca::PKeyPtr key_;
  ca::X509Ptr cert_;
  std::shared_ptr<net::UDPConn> pc_;
  std::shared_ptr<orvane::transport::quic::endpoint::Listener> listener_;
  std::unique_ptr<net::TCPListener> tcp_;
  std::shared_ptr<const orvane::component::tls::ServerConfig> tls_;
  std::unique_ptr<boost::asio::posix::stream_descriptor> tun_;
  std::function<void(std::span<const uint8_t>)> to_tunnel_;  // the latest tunnel's sending side
  std::atomic<int> tun_in_{0}, tun_out_{0};
  int h3_port_ = 0, h2_port_ = 0;
  std::atomic<int> tunnels_{0}, l4_{0};
  std::mutex mu_;
  std::vector<size_t> client_certs_;
  std::vector<std::pair<std::string, std::string>> requests_;
  std::vector<Bytes> routes_;
  std::vector<h3::Settings> settings_;
};

}  // namespace mq

using mq::MasqueServer;

}  // namespace velora::e2e
