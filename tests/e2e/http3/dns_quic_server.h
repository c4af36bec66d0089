// A DNS server of our own on our QUIC and HTTP/3 stack, for the DoQ and DoH3 clients' tests: one
// UDP port on 127.0.0.1 that speaks DNS over QUIC (ALPN "doq", RFC 9250) and DNS over HTTP/3
// (ALPN "h3", RFC 8484 GET) and answers every question of type A with `answer` (TTL 60). Over
// DoQ a name that begins with "empty" gets a zero-length answer and one that begins with "silent"
// none at all. It counts connections and queries per protocol, and can close every open
// connection the way an idle server does (application code 0).
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/base64/base64.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "transport/http3/conn.h"
#include "transport/quic/endpoint/connection.h"

namespace velora::e2e {

class DnsQuicServer {
 public:
  // tls: the server's certificate (its ALPN list is replaced by "doq" and "h3").
  DnsQuicServer(std::shared_ptr<orvane::component::tls::client::QuicServerConfig> tls,
                std::array<uint8_t, 4> answer)
      : answer_(answer) {
    namespace qe = orvane::transport::quic::endpoint;
    tls->alpn = {"doq", "h3"};
    // Tickets with early data: a client that comes back may send its first request in 0-RTT.
    tls->tickets = std::make_shared<orvane::component::tls::client::TicketKeeper>(orvane::clock::System());
    tls->early_data = true;
    auto pc = orvane::net::UDPConn::Listen(
        io_.get_executor(),
        orvane::netip::AddrPort(orvane::netip::MustParseAddr("127.0.0.1"), 0), orvane::clock::System());
    if (!pc) return;
    pc_ = *pc;
    port_ = pc_->LocalAddrPort().port();
    std::shared_ptr<const orvane::component::tls::client::QuicServerConfig> cfg = tls;
    listener_ = qe::Listen(pc_, [cfg] {
      qe::ServerOptions o;
      o.clock = orvane::clock::System();
      o.tls = cfg;
      o.params.initial_max_data = 1 << 20;
      o.params.initial_max_stream_data_bidi_remote = 256 << 10;
      o.params.initial_max_stream_data_bidi_local = 256 << 10;
      o.params.initial_max_stream_data_uni = 64 << 10;
      o.params.initial_max_streams_bidi = 100;
      o.params.initial_max_streams_uni = 16;
      o.params.max_idle_timeout_ms = 30000;
      return o;
    });
    orvane::runtime::Spawn(io_.get_executor(), Accept(), "dns quic server");
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DnsQuicServer() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  int doq_connections() const { return doq_conns_; }
  int h3_connections() const { return h3_conns_; }
  int doq_queries() const { return doq_queries_; }
  int h3_queries() const { return h3_queries_; }
  // HTTP/3 connections whose client's early data was taken.
  int h3_early() const { return h3_early_; }
  // The message ids the queries carried (RFC 9250 and 8484 want 0).
  std::vector<uint16_t> ids() {
    std::lock_guard lk(mu_);
    return ids_;
  }
  // How many of the connections the clients closed (with CONNECTION_CLOSE, not by going idle).
  int ClosedByClients() {
    std::atomic<int> n{-1};
    boost::asio::post(io_, [&] {
      int k = 0;
      for (auto& c : open_) {
        auto r = c->Closed();
        if (r && r->remote) ++k;
      }
      n = k;
    });
    while (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the server thread
    return n;
  }
  // Closes every open connection with application code 0 and waits until that is done.
  void CloseConnections() {
    std::atomic<bool> done{false};
    boost::asio::post(io_, [&] {
      for (auto& c : open_) (void)c->CloseWithError(0, "");
      open_.clear();
      done = true;
    });
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the server thread
  }

 private:
  using Bytes = std::vector<uint8_t>;

  // The answer to one query: its header and question, one A record; nullopt when it is not a
  // query with one question.
  std::optional<Bytes> Answer(std::span<const uint8_t> q) {
    if (q.size() < 12) return std::nullopt;
    {
      std::lock_guard lk(mu_);
      ids_.push_back(static_cast<uint16_t>((q[0] << 8) | q[1]));
    }
    size_t p = 12;
    while (p < q.size() && q[p] != 0) p += q[p] + 1;
    if (p + 5 > q.size()) return std::nullopt;
    const size_t qend = p + 5;
    Bytes r(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(qend));
    r[2] = 0x81;  // QR, RD
    r[3] = 0x80;  // RA, NOERROR
    const bool a = q[p + 1] == 0 && q[p + 2] == 1;
    r[6] = 0;
    r[7] = a ? 1 : 0;
    r[8] = r[9] = r[10] = r[11] = 0;
    if (a) {
      const uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      r.insert(r.end(), std::begin(rr), std::end(rr));
      r.insert(r.end(), answer_.begin(), answer_.end());
    }
    return r;
  }

  orvane::net::Task<void> Accept() {
    for (;;) {
      auto c = co_await listener_->Accept();
      if (!c) co_return;
      open_.push_back(*c);
      if ((*c)->State().alpn == "doq") {
        ++doq_conns_;
        orvane::runtime::Spawn(io_.get_executor(), ServeDoq(*c), "doq conn");
      } else {
        ++h3_conns_;
        if ((*c)->State().used_0rtt) ++h3_early_;
        orvane::runtime::Spawn(io_.get_executor(),
                               ServeH3(orvane::transport::http3::Connection::Server(*c)), "doh3 conn");
      }
    }
  }

  orvane::net::Task<void> ServeDoq(orvane::transport::quic::ConnectionPtr c) {
    for (;;) {
      auto s = co_await c->AcceptStream();
      if (!s) co_return;
      orvane::runtime::Spawn(
          io_.get_executor(),
          [this, s = *s]() -> orvane::net::Task<void> {
            Bytes in, buf(4096);
            for (;;) {
              auto n = co_await s->Read(buf);
              if (!n) break;
              in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
            }
            if (in.size() < 2 || in.size() != 2 + ((size_t{in[0]} << 8) | in[1])) {
              s->CancelWrite(2);  // DOQ_PROTOCOL_ERROR
              co_return;
            }
            ++doq_queries_;
            auto r = Answer(std::span(in).subspan(2));
            if (!r) co_return;
            const std::string label(in.begin() + 15, in.begin() + 15 + in[14]);
            if (label.rfind("silent", 0) == 0) {
              silent_.push_back(s);  // kept open, never answered
              co_return;
            }
            if (label.rfind("empty", 0) == 0) r->clear();
            Bytes out = {static_cast<uint8_t>(r->size() >> 8), static_cast<uint8_t>(r->size())};
            out.insert(out.end(), r->begin(), r->end());
            (void)co_await s->Write(out);
            (void)co_await s->CloseWrite();
          },
          "doq stream");
    }
  }

  orvane::net::Task<void> ServeH3(orvane::transport::http3::ConnectionPtr h) {
    namespace h3 = orvane::transport::http3;
    for (;;) {
      auto in = co_await h->AcceptRequest();
      if (!in) co_return;
      ++h3_queries_;
      h3::Response resp;
      std::optional<Bytes> body;
      const auto& path = in->request.path;
      auto at = path.find("?dns=");
      if (in->request.method == "GET" && at != std::string::npos) {
        auto raw = orvane::base64::Decode(orvane::base64::kRawURLEncoding, path.substr(at + 5));
        if (raw) body = Answer(std::span(reinterpret_cast<const uint8_t*>(raw->data()), raw->size()));
      }
      resp.status = body ? 200 : 400;
      if (body) resp.headers.push_back({"content-type", "application/dns-message"});
      const h3::Fields head = h3::ResponseFields(resp);
      if (!co_await in->stream->WriteHeaders(head, !body)) continue;
      if (body) {
        (void)co_await in->stream->Write(*body);
        (void)co_await in->stream->CloseWrite();
      }
    }
  }

  boost::asio::io_context io_;
  std::array<uint8_t, 4> answer_;
  std::shared_ptr<orvane::net::UDPConn> pc_;
  std::shared_ptr<orvane::transport::quic::endpoint::Listener> listener_;
  std::vector<orvane::transport::quic::ConnectionPtr> open_;
  std::vector<orvane::transport::quic::StreamPtr> silent_;
  int port_ = 0;
  std::atomic<int> doq_conns_{0}, h3_conns_{0}, doq_queries_{0}, h3_queries_{0}, h3_early_{0};
  std::mutex mu_;
  std::vector<uint16_t> ids_;
  std::thread thread_;
};

}  // namespace velora::e2e
