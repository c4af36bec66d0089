// Our HTTP/3 client and server on our QUIC endpoint over loopback UDP, for the interop tests and
// the benchmark: a server that answers every GET with a fixed body, and a client GET that hashes
// the body as it arrives.
#pragma once

#include <openssl/evp.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "tests/e2e/quic/h3_fetch.h"
#include "transport/http3/conn.h"
#include "transport/quic/endpoint/connection.h"

namespace velora::e2e {

namespace h3 = orvane::transport::http3;
namespace qe = orvane::transport::quic::endpoint;

// Flow-control limits large enough that a bulk transfer is not held back on loopback.
inline qw::TransportParameters BulkParams() {
  // Both ends use these limits. Connection-wide credit is 16 MiB and each bidirectional stream
  // gets 8 MiB, so two streams with full windows just use up the connection's share.
  qw::TransportParameters tp;
  tp.initial_max_data = 16 << 20;
  // QUIC names these from the side that announces them: a client receives response bodies under
  // the "local" limit and a server receives request data under "remote". Setting both lets one set
  // of parameters serve either role.
  tp.initial_max_stream_data_bidi_local = 8 << 20;
  tp.initial_max_stream_data_bidi_remote = 8 << 20;
  tp.initial_max_stream_data_uni = 1 << 20;
  tp.initial_max_streams_bidi = 100;
  tp.initial_max_streams_uni = 16;
  tp.max_idle_timeout_ms = 30000;
  return tp;
}

// The server TLS on the certificates of `dir` (MakeCerts), offering "h3".
inline std::shared_ptr<orvane::component::tls::client::QuicServerConfig> OurServerTls(const TempDir& dir) {
  auto kp = orvane::component::ca::ParseKeyPair(Slurp(dir / "leaf.chain.pem"), Slurp(dir / "leaf.key"));
  // Null means the key pair could not be parsed; the tests assert on it before they build a
  // server.
  if (!kp) return nullptr;
  auto tls = std::make_shared<orvane::component::tls::client::QuicServerConfig>();
  tls->certificate = *kp;
  tls->alpn = {"h3"};
  return tls;
}

// Our HTTP/3 server on 127.0.0.1 on a thread of its own: every GET gets 200 and `body`, every
// other request 404.
class OurH3Server {
 public:
  // When the UDP socket cannot be opened the constructor returns early: port() stays 0 and no
  // thread is started. Callers check the port before they use the server.
  OurH3Server(std::shared_ptr<const orvane::component::tls::client::QuicServerConfig> tls,
              std::shared_ptr<const Bytes> body)
      : tls_(std::move(tls)), body_(std::move(body)) {
    auto pc = orvane::net::UDPConn::Listen(io_.get_executor(),
                                           netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0), orvane::clock::System());
    if (!pc) return;
    pc_ = *pc;
    port_ = pc_->LocalAddrPort().port();
    // The listener's callback holds its own reference to the TLS config and does not capture
    // `this`.
    auto tls_cfg = tls_;
    listener_ = qe::Listen(pc_, [tls_cfg] {
      qe::ServerOptions o;
      o.clock = orvane::clock::System();
      o.tls = tls_cfg;
      o.params = BulkParams();
      o.pmtu_discovery = true;
      return o;
    });
    // The accept loop is queued before the thread starts, because run() returns as soon as the
    // io_context has no work.
    orvane::runtime::Spawn(io_.get_executor(), Serve(), "h3 test server");
    thread_ = std::thread([this] { io_.run(); });
  }
  ~OurH3Server() {
    // stop() makes run() return even with connections open, and the join then ensures that the
    // server thread no longer touches the members when they are destroyed.
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  int requests() const { return requests_; }
  // CPU time the server's thread has used so far.
  double CpuSeconds() {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(thread_.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  // The most entries a client's QPACK encoder had inserted into our decoder's table.
  uint64_t peer_inserts() const { return peer_inserts_; }

 private:
  // Each connection gets a coroutine of its own, so a slow client does not hold up the next
  // accept. The loop ends when the listener reports an error.
  orvane::net::Task<void> Serve() {
    for (;;) {
      auto conn = co_await listener_->Accept();
      if (!conn) co_return;
      auto h = h3::Connection::Server(*conn);
      orvane::runtime::Spawn(io_.get_executor(), ServeConnection(h), "h3 test connection");
    }
  }
  orvane::net::Task<void> ServeConnection(h3::ConnectionPtr h) {
    for (;;) {
      auto in = co_await h->AcceptRequest();
      if (!in) co_return;
      // Counted before the method is looked at, so requests answered with 404 are included.
      ++requests_;
      // Load, compare and store are separate steps; that is enough because only the server's
      // thread writes the value. Connections with 3 and then 1 inserts leave it at 3.
      peer_inserts_ = std::max<uint64_t>(peer_inserts_.load(), h->QpackDecoder().Table().InsertCount());
      // Answering in a separate coroutine lets several requests on one connection progress
      // together. Answer takes the stream and request by value, so they outlive this iteration's
      // `in`.
      orvane::runtime::Spawn(io_.get_executor(), Answer(in->stream, in->request), "h3 answer");
    }
  }
  orvane::net::Task<void> Answer(h3::RequestStreamPtr s, h3::Request req) {
    h3::Response r;
    r.status = req.method == "GET" ? 200 : 404;
    const Bytes& body = *body_;
    if (r.status == 200) r.headers.push_back({"content-length", std::to_string(body.size())});
    const h3::Fields head = h3::ResponseFields(r);
    // The second argument ends the stream with the headers, so a 404 needs no CloseWrite.
    if (!co_await s->WriteHeaders(head, r.status != 200)) co_return;
    if (r.status != 200) co_return;
    constexpr size_t kChunk = 64 << 10;
    // A body of 150000 bytes goes out as 65536, 65536 and 18928; an empty one skips the loop and
    // only closes the stream.
    for (size_t off = 0; off < body.size(); off += kChunk) {
      auto w = co_await s->Write(std::span(body).subspan(off, std::min(kChunk, body.size() - off)));
      if (!w) co_return;
    }
    (void)co_await s->CloseWrite();
  }

  boost::asio::io_context io_;
  std::shared_ptr<const orvane::component::tls::client::QuicServerConfig> tls_;
  std::shared_ptr<const Bytes> body_;
  std::shared_ptr<orvane::net::UDPConn> pc_;
  std::shared_ptr<qe::Listener> listener_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<uint64_t> peer_inserts_{0};
  std::thread thread_;
};

// The fields are filled as the transfer proceeds: after a read error, status, bytes and sha256
// describe the part that arrived, while a failed dial or round trip leaves sha256 empty.
struct H3Get {
  std::string error;  // empty on success
  int status = 0;
  uint64_t bytes = 0;
  Bytes sha256;
  uint64_t encoder_inserts = 0;  // entries our QPACK encoder put into the server's table
};

// GETs https://localhost:<port><path> with our HTTP/3 client, trusting ca_pem; the body is hashed
// as it comes and not kept.
inline H3Get OurGet(int port, const std::string& ca_pem, const std::string& path) {
  namespace asio = boost::asio;
  H3Get out;
  // Holds until a step fails or a response arrives, so a server that never answers is reported as
  // an error.
  out.error = "did not finish";
  asio::io_context io;
  orvane::runtime::Spawn(
      io.get_executor(),
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto pc = orvane::net::UDPConn::Listen(ex, netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0), orvane::clock::System());
        if (!pc) {
          out.error = pc.error().Text();
          co_return;
        }
        auto tls = std::make_shared<orvane::component::ca::ClientConfig>();
        tls->server_name = "localhost";
        auto roots = std::make_shared<orvane::component::ca::CertPool>();
        roots->AppendCertsFromPEM(ca_pem);
        tls->roots = roots;
        tls->next_protos = {"h3"};
        auto cfg = std::make_shared<orvane::component::tls::client::Config>();
        cfg->tls = tls;
        ClientOptions o;
        o.clock = orvane::clock::System();
        o.tls = cfg;
        o.params = BulkParams();
        o.pmtu_discovery = true;
        auto remote = netip::UDPAddrFrom(
            netip::AddrPort(netip::MustParseAddr("127.0.0.1"), static_cast<uint16_t>(port)));
        auto conn = co_await qe::Dial(*pc, remote, std::move(o));
        if (!conn) {
          out.error = "dial: " + conn.error().Text();
          (void)(*pc)->Close();
          co_return;
        }
        auto h = h3::Connection::Client(*conn);
        h3::Request req;
        req.method = "GET";
        req.scheme = "https";
        req.authority = "localhost:" + std::to_string(port);
        req.path = path;
        auto ex3 = co_await h->RoundTrip(req);
        if (!ex3) {
          // No early return here: the insert count and both closes below are also wanted after a
          // failed round trip.
          out.error = "round trip: " + ex3.error().Text();
        } else {
          out.status = ex3->response.status;
          EVP_MD_CTX* md = EVP_MD_CTX_new();
          EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
          std::vector<uint8_t> buf(256 << 10);
          out.error.clear();
          for (;;) {
            auto n = co_await ex3->stream->Read(buf);
            if (!n) {
              // End of stream is the normal way out of the loop; other errors are recorded, and
              // the digest is finished in both cases.
              if (!Is(n.error(), orvane::net::ErrEOF())) out.error = "read: " + n.error().Text();
              break;
            }
            EVP_DigestUpdate(md, buf.data(), *n);
            out.bytes += *n;
          }
          out.sha256.resize(32);
          unsigned len = 32;
          EVP_DigestFinal_ex(md, out.sha256.data(), &len);
          EVP_MD_CTX_free(md);
        }
        // Read while the connection is still open; it counts insertions made so far, not entries
        // currently in the table.
        out.encoder_inserts = h->QpackEncoder().Table().InsertCount();
        (void)h->Close();
        (void)(*pc)->Close();
      },
      "h3 get");
  // Runs the coroutine on the caller's thread, so `out` needs no lock. It returns early once no
  // work is left; 120 seconds is only the upper bound.
  io.run_for(std::chrono::seconds(120));
  return out;
}

}  // namespace velora::e2e
