// A client for tests and benchmarks: the own QUIC client fetching one file over HTTP/3 from the
// ngtcp2 example server (GnuTLS build), driven over a UDP socket on the real clock. HTTP/3 is
// spoken just far enough for one request: a control stream with empty SETTINGS, a HEADERS frame
// of static-table QPACK lines, and the DATA frames of the answer.
#pragma once

#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "component/ca/ca.h"
#include "component/tls/client/client.h"
#include "tests/e2e/peers.h"
#include "transport/quic/endpoint/core.h"
#include "transport/quic/endpoint/retry.h"
#include "transport/quic/linksim/link.h"
#include "transport/quic/wire/varint.h"

namespace velora::e2e {

using namespace orvane;
using transport::quic::endpoint::Core;
using transport::quic::endpoint::ClientOptions;
using Bytes = std::vector<uint8_t>;
namespace qw = transport::quic::wire;

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline Bytes Sha256(std::span<const uint8_t> b) {
  Bytes h(32);
  unsigned n = 32;
  EVP_Digest(b.data(), b.size(), h.data(), &n, EVP_sha256(), nullptr);
  return h;
}

inline transport::quic::congestion::Time Now() {
  return transport::quic::congestion::Time::FromNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// The example server holds a UDP port only; it is started again on another port when it could
// not bind the one chosen.
inline Child StartServer(const std::vector<std::string>& args_after_port, const std::string& log, int* port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int p = FreePort(Listen::kTcpAndUdp);
    std::vector<std::string> argv = {"gtlsserver", "-q", "127.0.0.1", std::to_string(p)};
    argv.insert(argv.end(), args_after_port.begin(), args_after_port.end());
    Child c(argv, log);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (c.Running() && std::chrono::steady_clock::now() < end) {
      if (HoldsPort(c.pid(), p, true)) {
        *port = p;
        return c;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polls another process
    }
  }
  return Child();
}

inline void PutVarint(Bytes& out, uint64_t v) {
  qw::Writer w(out);
  w.Varint(v);
}

inline Bytes H3Frame(uint64_t type, const Bytes& payload) {
  Bytes out;
  PutVarint(out, type);
  PutVarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// GET path on authority, as static-table QPACK field lines (no dynamic table).
inline Bytes GetRequest(const std::string& authority, const std::string& path) {
  Bytes block = {0x00, 0x00, 0xd1 /* :method GET */, 0xd7 /* :scheme https */};
  auto literal = [&](uint8_t name_index, const std::string& value) {
    block.push_back(0x50 | name_index);  // literal with a static name reference
    block.push_back(static_cast<uint8_t>(value.size()));
    block.insert(block.end(), value.begin(), value.end());
  };
  literal(0, authority);  // :authority
  literal(1, path);       // :path
  return H3Frame(0x01, block);
}

namespace ls = transport::quic::linksim;

struct Exchange {
  bool handshake = false;
  std::string alpn;
  bool status_200 = false;
  Bytes body;
  bool finished = false;
  uint64_t packets_lost = 0;
  size_t max_datagram = 0;
  bool retried = false;
  std::string close_reason;
  ls::LinkStats up, down;
  bool port_changed = false;
  bool key_update_started = false;
  std::vector<uint32_t> offered_versions;
  uint64_t peer_key_updates = 0;
  bool resumed = false, early_offered = false, early_accepted = false;
  bool migrated = false;
  Bytes old_dcid, new_dcid;
  uint64_t paths_validated = 0;
};

// Drives the connection over a UDP socket until the response is complete or the time is up.
// With impair set, datagrams both ways pass through simulated links with those impairments. With
// rebind_after set, the client moves to a new UDP socket (a new source port) once that many body
// bytes have arrived, as a NAT rebinding would. With sessions set, tickets are kept there and a
// kept one is resumed with the request sent in 0-RTT.
inline Exchange Fetch(int port, const std::string& ca_pem, const std::string& path,
               const ls::Impairment* impair = nullptr, size_t rebind_after = 0,
               size_t update_keys_after = 0, uint32_t first_version = qw::kVersion1,
               std::shared_ptr<component::tls::client::SessionCache> sessions = nullptr,
               bool migrate = false) {
  Exchange ex;
  auto tls = std::make_shared<component::ca::ClientConfig>();
  tls->clock = orvane::clock::System();
  tls->server_name = "localhost";
  auto roots = std::make_shared<component::ca::CertPool>();
  roots->AppendCertsFromPEM(ca_pem);
  tls->roots = roots;
  tls->next_protos = {"h3"};
  auto cfg = std::make_shared<component::tls::client::Config>();
  cfg->tls = tls;
  cfg->sessions = sessions;
  std::optional<Core> core;
  auto make = [&](uint32_t version, const std::vector<uint32_t>& offered) {
    ClientOptions o;
    o.clock = ::orvane::clock::System();
    o.tls = cfg;
    o.version = version;
    o.params.initial_max_data = 1 << 20;
    o.params.initial_max_stream_data_bidi_local = 1 << 19;
    o.params.initial_max_stream_data_uni = 1 << 16;
    o.params.initial_max_streams_uni = 8;
    o.params.max_idle_timeout_ms = 30000;
    o.pmtu_discovery = true;
    o.early_data = sessions != nullptr;
    if (!offered.empty()) {
      // After version negotiation the client names the version it chose and those it speaks.
      o.params.version_information = qw::VersionInformation{version, {qw::kVersion1, qw::kVersion2}};
    }
    core.emplace(std::move(o));
  };
  make(first_version, {});
  Core* c = &*core;

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  auto open_socket = [&] {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(s);
      return -1;
    }
    return s;
  };
  int fd = open_socket();
  if (fd < 0) return ex;
  bool rebound = false;
  if (!c->Start(Now())) return ex;

  // The links run on the real clock: the simulator is advanced to now on every turn.
  ls::Simulator sim(Now());
  ls::Link up(sim, impair ? *impair : ls::Impairment{}, [&](ls::Packet p) {
    (void)::send(fd, p.payload.data(), p.payload.size(), 0);
  });
  ls::Impairment down_imp = impair ? *impair : ls::Impairment{};
  down_imp.seed += 1;
  ls::Link down(sim, down_imp, [&](ls::Packet p) { c->OnDatagram(p.payload, sim.Now()); });
  auto send = [&](Bytes d) {
    if (!impair) {
      (void)::send(fd, d.data(), d.size(), 0);
      return;
    }
    size_t n = d.size();
    up.Send(ls::Packet{n, std::move(d)});
  };

  int64_t request = -1;
  bool requested = false;
  Bytes response;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && !ex.finished) {
    sim.RunUntil(Now());
    auto now = Now();
    while (auto d = c->NextDatagram(now)) send(std::move(*d));
    if (c->Closed() && !c->OfferedVersions().empty() && ex.offered_versions.empty()) {
      // The server does not speak our first version: dial again with version 1, which it offers.
      ex.offered_versions = c->OfferedVersions();
      if (std::find(ex.offered_versions.begin(), ex.offered_versions.end(), qw::kVersion1) ==
          ex.offered_versions.end()) {
        break;
      }
      make(qw::kVersion1, ex.offered_versions);
      c = &*core;
      if (!c->Start(Now())) break;
      continue;
    }
    if (c->Closed()) break;
    int wait_ms = 100;
    for (auto t : {c->NextTimeout(), sim.NextEvent()}) {
      if (!t.IsZero()) {
        wait_ms = std::min(wait_ms, static_cast<int>(std::clamp<int64_t>((t - Now()).count() / 1'000'000 + 1, 0, 100)));
      }
    }
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, wait_ms) > 0) {
      uint8_t buf[65536];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        if (impair) {
          down.Send(ls::Packet{static_cast<size_t>(n), Bytes(buf, buf + n)});
        } else {
          c->OnDatagram(std::span(buf, static_cast<size_t>(n)), Now());
        }
      }
    }
    sim.RunUntil(Now());
    c->OnTimeout(Now());
    if (c->HandshakeComplete() && !ex.handshake) {
      ex.handshake = true;
      ex.alpn = c->NegotiatedProtocol();
    }
    // The request goes once the handshake is done, or at once in 0-RTT.
    if (!requested && (c->HandshakeComplete() || c->EarlyDataOffered())) {
      requested = true;
      auto control = c->OpenStream(false);
      auto req = c->OpenStream(true);
      if (!control || !req) break;
      Bytes ctl = {0x00};  // control stream type
      Bytes settings = H3Frame(0x04, {});
      ctl.insert(ctl.end(), settings.begin(), settings.end());
      (void)c->Write(*control, ctl, false);
      (void)c->Write(*req, GetRequest("localhost", path), true);
      request = *req;
    }
    // Peer streams (control, QPACK) are read and dropped so their credit keeps moving.
    while (auto uni = c->AcceptStream(false)) (void)uni;
    if (request >= 0) {
      uint8_t buf[16384];
      bool fin = false;
      size_t n;
      while ((n = c->Read(request, buf, &fin)) > 0) response.insert(response.end(), buf, buf + n);
      for (int64_t id = 3; id < 40; id += 4) {
        bool f2 = false;
        while (c->Read(id, buf, &f2) > 0) {
        }
      }
      if (fin) ex.finished = true;
      if (update_keys_after && !ex.key_update_started && response.size() >= update_keys_after) {
        ex.key_update_started = static_cast<bool>(c->UpdateKeys());
      }
      if (rebind_after && !rebound && response.size() >= rebind_after) {
        int moved = open_socket();
        if (moved < 0) break;
        sockaddr_in a{}, b{};
        socklen_t la = sizeof a, lb = sizeof b;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la);
        getsockname(moved, reinterpret_cast<sockaddr*>(&b), &lb);
        ex.port_changed = a.sin_port != b.sin_port;
        ::close(fd);
        fd = moved;
        rebound = true;
        if (migrate) {
          // An active move: a new connection ID of the server's and the new path validated.
          ex.old_dcid = c->PeerConnectionId();
          ex.migrated = static_cast<bool>(c->ChangePath());
        }
      }
    }
  }
  if (c->Closed()) ex.close_reason = c->Closed()->reason;
  ex.packets_lost = c->PacketsLost();
  ex.max_datagram = c->MaxDatagramSize();
  ex.retried = c->Retried();
  ex.peer_key_updates = c->PeerKeyUpdates();
  ex.resumed = c->Resumed();
  ex.new_dcid = c->PeerConnectionId();
  ex.paths_validated = c->PathsValidated();
  ex.early_offered = c->EarlyDataOffered();
  ex.early_accepted = c->EarlyDataAccepted();
  ex.up = up.Stats();
  ex.down = down.Stats();
  c->Close(true, 0x100, "");  // H3_NO_ERROR
  auto now = Now();
  while (auto d = c->NextDatagram(now)) (void)::send(fd, d->data(), d->size(), 0);
  ::close(fd);

  // The response: HEADERS, then DATA frames.
  qw::Reader r(response);
  while (!r.Empty()) {
    auto type = r.Varint();
    auto len = r.Varint();
    if (!type || !len) break;
    auto payload = r.Bytes(*len);
    if (!payload) break;
    if (*type == 0x01 && payload->size() >= 3) ex.status_200 = (*payload)[2] == 0xd9;  // :status 200
    if (*type == 0x00) ex.body.insert(ex.body.end(), payload->begin(), payload->end());
  }
  return ex;
}

// The own QUIC server on a loopback UDP socket answering every HTTP/3 request with body, until
// the client program ends (or the time is up). One client connection; datagrams from other
// addresses are ignored.
struct Served {
  bool handshake = false;
  std::string alpn;
  size_t requests = 0;
  std::string close_reason;
  uint64_t peer_key_updates = 0;
  bool resumed = false, early_accepted = false;
  uint64_t zero_rtt_packets = 0;
  int retries_sent = 0;
  uint64_t path_changes = 0, paths_validated = 0;
  Bytes first_peer_cid;
  bool peer_cid_changed = false;  // the server sends under another connection ID of the client's
};

// With retry set, the first Initial is answered with a Retry and the connection starts from the
// token that comes back.
inline Served ServeUntilExit(int fd, const std::shared_ptr<const component::tls::client::QuicServerConfig>& tls,
                             const Bytes& body, Child& client,
                             transport::quic::endpoint::RetryValidator* retry = nullptr) {
  Served out;
  std::optional<Core> core;
  sockaddr_in peer{};
  socklen_t peer_len = 0;
  std::map<int64_t, Bytes> requests;  // stream -> request bytes
  std::set<int64_t> answered;
  bool control_sent = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && client.Running()) {
    if (core) {
      auto now = Now();
      while (auto d = core->NextDatagram(now)) {
        (void)::sendto(fd, d->data(), d->size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_len);
      }
    }
    int wait_ms = 20;
    if (core && !core->NextTimeout().IsZero()) {
      wait_ms = static_cast<int>(std::clamp<int64_t>((core->NextTimeout() - Now()).count() / 1'000'000 + 1, 0, 20));
    }
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, wait_ms) > 0) {
      uint8_t buf[65536];
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      ssize_t n;
      while ((n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len)) > 0) {
        std::span<uint8_t> d(buf, static_cast<size_t>(n));
        if (!core) {
          auto h = qw::ParseHeader(d, 8);
          if (!h || h->type != qw::PacketType::kInitial || d.size() < 1200) continue;
          transport::quic::endpoint::ServerOptions o;
          o.clock = ::orvane::clock::System();
          Bytes original_dcid(h->dcid.begin(), h->dcid.end());
          if (retry) {
            const std::string address = std::to_string(from.sin_port);
            auto proven = retry->Check(*h, address);
            if (!proven) {
              auto packet = retry->MakeRetry(*h, address);
              if (!packet) return out;
              ++out.retries_sent;
              (void)::sendto(fd, packet->data(), packet->size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
              continue;
            }
            o.retry_source_connection_id = proven->retry_scid;
            original_dcid = proven->original_dcid;
          }
          o.tls = tls;
          o.params.initial_max_data = 1 << 20;
          o.params.initial_max_stream_data_bidi_remote = 1 << 18;
          o.params.initial_max_stream_data_uni = 1 << 16;
          o.params.initial_max_streams_bidi = 16;
          o.params.initial_max_streams_uni = 8;
          o.params.max_idle_timeout_ms = 30000;
          core.emplace(std::move(o), original_dcid, h->scid);
          if (!core->Start(Now())) return out;
          peer = from;
          peer_len = from_len;
        }
        // The client's address may change; answer where it speaks from now, once its packets
        // from there open.
        const bool new_path = from.sin_port != peer.sin_port || from.sin_addr.s_addr != peer.sin_addr.s_addr;
        if (core->OnDatagram(d, Now(), new_path)) {
          peer = from;
          peer_len = from_len;
        }
      }
    }
    if (!core) continue;
    core->OnTimeout(Now());
    if (core->Closed()) {
      out.close_reason = core->Closed()->reason;
      while (auto d = core->NextDatagram(Now())) {
        (void)::sendto(fd, d->data(), d->size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_len);
      }
      break;
    }
    // Requests in 0-RTT are read (and answered) before the handshake completes.
    if (core->HandshakeComplete()) {
      if (!out.handshake) out.first_peer_cid = core->PeerConnectionId();
      out.handshake = true;
      out.alpn = core->NegotiatedProtocol();
      out.peer_key_updates = core->PeerKeyUpdates();
    }
    if (!control_sent) {
      auto control = core->OpenStream(false);
      if (control) {
        Bytes ctl = {0x00};
        Bytes settings = H3Frame(0x04, {});
        ctl.insert(ctl.end(), settings.begin(), settings.end());
        (void)core->Write(*control, ctl, false);
        control_sent = true;
      }
    }
    while (auto s = core->AcceptStream(true)) requests[*s];
    while (auto u = core->AcceptStream(false)) (void)u;
    uint8_t rbuf[4096];
    for (auto& [id, req] : requests) {
      bool fin = false;
      size_t n;
      while ((n = core->Read(id, rbuf, &fin)) > 0) req.insert(req.end(), rbuf, rbuf + n);
      if (fin && !answered.count(id)) {
        answered.insert(id);
        ++out.requests;
        Bytes response = H3Frame(0x01, {0x00, 0x00, 0xd9});  // :status 200
        Bytes data_head;
        PutVarint(data_head, 0x00);
        PutVarint(data_head, body.size());
        response.insert(response.end(), data_head.begin(), data_head.end());
        (void)core->Write(id, response, false);
        (void)core->Write(id, body, true);
      }
    }
    for (int64_t id = 2; id < 40; id += 4) {
      bool fin = false;
      while (core->Read(id, rbuf, &fin) > 0) {
      }
    }
  }
  if (core) {
    out.resumed = core->Resumed();
    out.early_accepted = core->EarlyDataAccepted();
    out.zero_rtt_packets = core->ZeroRttPacketsReceived();
    out.path_changes = core->PathChanges();
    out.peer_cid_changed = out.handshake && core->PeerConnectionId() != out.first_peer_cid;
    out.paths_validated = core->PathsValidated();
  }
  return out;
}

}  // namespace velora::e2e
