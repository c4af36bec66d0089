// Our client and our server over the link simulator on simulated time: the handshake, a
// megabyte each way on one stream and a run of datagrams, at 5% loss with reordering in both
// directions, byte-exact; key updates started by either side.
#include "transport/quic/endpoint/core.h"

#include <gtest/gtest.h>

#include <random>

#include "component/ca/ca.h"
#include "transport/quic/endpoint/retry.h"
#include "transport/quic/linksim/link.h"
#include "transport/quic/protect/protection.h"

namespace orvane::transport::quic::endpoint {
namespace {

namespace ls = linksim;
namespace tc = component::tls::client;

struct Pair {
  std::shared_ptr<const tc::Config> client_tls;
  std::shared_ptr<const tc::QuicServerConfig> server_tls;
};

Pair MakeTls() {
  Pair p;
  auto gen = component::ca::NewRandomTLSKeyPair("p256");
  EXPECT_TRUE(gen);
  auto kp = component::ca::ParseKeyPair(gen->cert_pem, gen->key_pem);
  EXPECT_TRUE(kp);
  auto server = std::make_shared<tc::QuicServerConfig>();
  server->certificate = *kp;
  server->alpn = {"test"};
  p.server_tls = server;
  auto tls = std::make_shared<component::ca::ClientConfig>();
  tls->clock = orvane::clock::System();
  tls->server_name = "quic.test";
  tls->insecure_skip_verify = true;  // the generated certificate names no host
  tls->next_protos = {"test"};
  auto cfg = std::make_shared<tc::Config>();
  cfg->tls = tls;
  p.client_tls = cfg;
  return p;
}

size_t g_window = 256 << 10;  // the stream and connection windows of Params()
// How far both sides' receive windows may grow (0: they stay as Params() gives them).
uint64_t g_max_stream_window = 0, g_max_conn_window = 0;

wire::TransportParameters Params() {
  wire::TransportParameters tp;
  tp.initial_max_data = g_window * 2;
  tp.initial_max_stream_data_bidi_local = g_window;
  tp.initial_max_stream_data_bidi_remote = g_window;
  tp.initial_max_stream_data_uni = 64 << 10;
  tp.initial_max_streams_bidi = 4;
  tp.initial_max_streams_uni = 4;
  tp.max_datagram_frame_size = 1200;
  return tp;
}

// Both ends, the links between them and the simulated clock.
class Net {
 public:
  explicit Net(const ls::Impairment& imp, uint64_t idle_ms = 0, bool pmtu = false,
               uint32_t version = wire::kVersion1)
      : tls_(MakeTls()),
        up_(sim_, imp, [this](ls::Packet p) { ToServer(std::move(p.payload)); }),
        down_(sim_, Reverse(imp), [this](ls::Packet p) { client_->OnDatagram(p.payload, sim_.Now()); }) {
    idle_ms_ = idle_ms;
    ClientOptions o;
    o.tls = tls_.client_tls;
    o.params = Params();
    o.params.max_idle_timeout_ms = idle_ms;
    o.pmtu_discovery = pmtu;
    o.version = version;
    o.max_stream_receive_window = g_max_stream_window;
    o.max_connection_receive_window = g_max_conn_window;
    version_ = version;
    client_.emplace(std::move(o));
    EXPECT_TRUE(client_->Start(sim_.Now()));
  }

  // Runs the simulation in steps of a millisecond until done() or the time limit.
  template <class Done>
  bool RunUntil(Done done, congestion::Duration limit = std::chrono::seconds(60)) {
    const auto end = sim_.Now() + limit;
    while (sim_.Now() < end) {
      Pump();
      if (done()) return true;
      sim_.RunUntil(sim_.Now() + std::chrono::milliseconds(1));
      client_->OnTimeout(sim_.Now());
      if (server_) server_->OnTimeout(sim_.Now());
    }
    return false;
  }

  Core& client() { return *client_; }
  Core* server() { return server_ ? &*server_ : nullptr; }
  const ls::Link& up() const { return up_; }
  const ls::Link& down() const { return down_; }
  ls::Time Now() const { return sim_.Now(); }
  // While set, what the server sends is lost before the link (and counted).
  bool drop_down = false;
  uint64_t dropped_down = 0;
  // The key the server's stateless reset tokens derive from.
  const Bytes reset_key = Bytes(32, 0x7e);

 private:
  static ls::Impairment Reverse(ls::Impairment imp) {
    imp.seed += 100;
    return imp;
  }
  void ToServer(std::vector<uint8_t> d) {
    if (!server_) {
      auto h = wire::ParseHeader(d, 8);
      if (!h || h->type != wire::PacketType::kInitial || d.size() < 1200) return;
      ServerOptions o;
      o.tls = tls_.server_tls;
      o.params = Params();
      o.params.max_idle_timeout_ms = idle_ms_;
      o.version = version_;
      o.max_stream_receive_window = g_max_stream_window;
      o.max_connection_receive_window = g_max_conn_window;
      o.stateless_reset_key = reset_key;
      server_.emplace(std::move(o), h->dcid, h->scid);
      EXPECT_TRUE(server_->Start(sim_.Now()));
    }
    server_->OnDatagram(d, sim_.Now());
  }
  void Pump() {
    while (auto d = client_->NextDatagram(sim_.Now())) {
      size_t n = d->size();
      up_.Send(ls::Packet{n, std::move(*d)});
    }
    if (!server_) return;
    while (auto d = server_->NextDatagram(sim_.Now())) {
      if (drop_down) {
        ++dropped_down;
        continue;
      }
      size_t n = d->size();
      down_.Send(ls::Packet{n, std::move(*d)});
    }
  }

  Pair tls_;
  uint64_t idle_ms_ = 0;
  uint32_t version_ = wire::kVersion1;
  ls::Simulator sim_;
  ls::Link up_, down_;
  std::optional<Core> client_, server_;
};

std::vector<uint8_t> RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

TEST(Core, StreamsAndDatagramsAcrossALossyReorderingLink) {
  ls::Impairment imp;
  imp.delay = std::chrono::milliseconds(10);
  imp.rate_bps = 50'000'000;
  imp.queue_bytes = 256 << 10;
  imp.loss = 0.05;
  imp.reorder = 0.05;
  imp.reorder_delay = std::chrono::milliseconds(15);
  imp.seed = 7;
  Net net(imp);
  ASSERT_TRUE(net.RunUntil([&] { return net.client().HandshakeConfirmed() && net.server(); }))
      << (net.client().Closed() ? net.client().Closed()->reason : "");
  EXPECT_EQ(net.client().NegotiatedProtocol(), "test");
  EXPECT_EQ(net.server()->NegotiatedProtocol(), "test");

  const auto up = RandomBytes(1 << 20, 1), down = RandomBytes(1 << 20, 2);
  auto id = net.client().OpenStream(true);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 0);
  size_t up_written = 0, down_written = 0;
  std::vector<uint8_t> at_server, at_client;
  std::optional<StreamId> sid;
  bool server_fin = false, client_fin = false;
  std::vector<std::vector<uint8_t>> sent_datagrams, got_datagrams;
  int datagram_turn = 0;
  auto step = [&] {
    Core& c = net.client();
    Core* s = net.server();
    // The client writes as the stream takes it, the server answers on the same stream.
    if (up_written < up.size()) {
      size_t n = std::min(c.Sendable(*id), up.size() - up_written);
      if (n) {
        EXPECT_TRUE(c.Write(*id, std::span(up).subspan(up_written, n), up_written + n == up.size()));
        up_written += n;
      }
    }
    if (!sid) sid = s->AcceptStream(true);
    uint8_t buf[4096];
    if (sid) {
      bool fin = false;
      size_t n;
      while ((n = s->Read(*sid, buf, &fin)) > 0) at_server.insert(at_server.end(), buf, buf + n);
      server_fin |= fin;
      if (down_written < down.size()) {
        size_t m = std::min(s->Sendable(*sid), down.size() - down_written);
        if (m) {
          EXPECT_TRUE(s->Write(*sid, std::span(down).subspan(down_written, m), down_written + m == down.size()));
          down_written += m;
        }
      }
    }
    bool fin = false;
    size_t n;
    while ((n = c.Read(*id, buf, &fin)) > 0) at_client.insert(at_client.end(), buf, buf + n);
    client_fin |= fin;
    if (datagram_turn < 40 && datagram_turn++ % 2 == 0) {
      auto d = RandomBytes(100 + datagram_turn, 100 + datagram_turn);
      if (c.SendDatagram(d)) sent_datagrams.push_back(d);
    }
    while (auto d = s->ReceiveDatagram()) got_datagrams.push_back(*d);
    return server_fin && client_fin;
  };
  ASSERT_TRUE(net.RunUntil(step)) << at_server.size() << " " << at_client.size();
  EXPECT_TRUE(at_server == up);
  EXPECT_TRUE(at_client == down);
  EXPECT_GT(net.up().Stats().lost + net.down().Stats().lost, 0u);
  EXPECT_GT(net.up().Stats().reordered + net.down().Stats().reordered, 0u);
  EXPECT_GT(net.client().PacketsLost() + net.server()->PacketsLost(), 0u);
  ASSERT_EQ(sent_datagrams.size(), 20u);
  ASSERT_FALSE(got_datagrams.empty());
  for (const auto& d : got_datagrams) {
    EXPECT_NE(std::find(sent_datagrams.begin(), sent_datagrams.end(), d), sent_datagrams.end());
  }

  // An application close reaches the other side with its code and reason.
  net.client().Close(true, 0x42, "done");
  ASSERT_TRUE(net.RunUntil([&] { return net.server()->Closed().has_value(); }));
  EXPECT_TRUE(net.server()->Closed()->remote);
  EXPECT_TRUE(net.server()->Closed()->application);
  EXPECT_EQ(net.server()->Closed()->code, 0x42u);
  EXPECT_EQ(net.server()->Closed()->reason, "done");
}

TEST(Core, VersionTwoEndToEnd) {
  ls::Impairment imp;
  imp.delay = std::chrono::milliseconds(5);
  imp.loss = 0.05;
  imp.seed = 21;
  Net net(imp, 0, false, wire::kVersion2);
  ASSERT_TRUE(net.RunUntil([&] { return net.client().HandshakeConfirmed() && net.server(); }));
  auto id = net.client().OpenStream(true);
  ASSERT_TRUE(id);
  const auto data = RandomBytes(100000, 3);
  ASSERT_TRUE(net.client().Write(*id, data, true));
  std::optional<StreamId> sid;
  std::vector<uint8_t> got;
  ASSERT_TRUE(net.RunUntil([&] {
    if (!sid) sid = net.server()->AcceptStream(true);
    uint8_t buf[4096];
    bool fin = false;
    size_t n;
    while (sid && (n = net.server()->Read(*sid, buf, &fin)) > 0) got.insert(got.end(), buf, buf + n);
    return fin;
  }));
  EXPECT_TRUE(got == data);
}

TEST(Core, KeyUpdatesFromEitherSideAreAnswered) {
  ls::Impairment imp;
  imp.delay = std::chrono::milliseconds(5);
  imp.seed = 3;
  Net net(imp);
  ASSERT_TRUE(net.RunUntil([&] { return net.client().HandshakeConfirmed() && net.server(); }));
  auto id = net.client().OpenStream(true);
  ASSERT_TRUE(id);
  ASSERT_TRUE(net.client().Write(*id, std::vector<uint8_t>(10, 1), false));
  std::optional<StreamId> sid;
  ASSERT_TRUE(net.RunUntil([&] { return (sid = net.server()->AcceptStream(true)).has_value(); }));
  // Traffic both ways, so each side sees the other's key phase.
  auto chatter = [&] {
    (void)net.client().Write(*id, std::vector<uint8_t>(10, 2), false);
    (void)net.server()->Write(*sid, std::vector<uint8_t>(10, 3), false);
    uint8_t buf[64];
    bool fin;
    while (net.client().Read(*id, buf, &fin) > 0) {
    }
    while (net.server()->Read(*sid, buf, &fin) > 0) {
    }
  };
  ASSERT_TRUE(net.server()->UpdateKeys());
  ASSERT_TRUE(net.RunUntil([&] {
    chatter();
    return net.client().PeerKeyUpdates() == 1 && net.server()->PeerKeyUpdates() == 1;
  }));
  ASSERT_TRUE(net.client().UpdateKeys());
  ASSERT_TRUE(net.RunUntil([&] {
    chatter();
    return net.client().PeerKeyUpdates() == 2 && net.server()->PeerKeyUpdates() == 2;
  }));
  EXPECT_FALSE(net.client().Closed());
  EXPECT_FALSE(net.server()->Closed());
}

TEST(Core, ResetAndStopSendingCarryTheirCodes) {
  ls::Impairment imp;
  imp.delay = std::chrono::milliseconds(5);
  imp.seed = 5;
  Net net(imp);
  ASSERT_TRUE(net.RunUntil([&] { return net.client().HandshakeConfirmed() && net.server(); }));
  auto id = net.client().OpenStream(true);
  ASSERT_TRUE(id);
  ASSERT_TRUE(net.client().Write(*id, std::vector<uint8_t>(5000, 1), false));
  std::optional<StreamId> sid;
  ASSERT_TRUE(net.RunUntil([&] { return (sid = net.server()->AcceptStream(true)).has_value(); }));
  ASSERT_TRUE(net.server()->Write(*sid, std::vector<uint8_t>(5000, 2), false));
  net.client().ResetStream(*id, 7);
  net.client().StopSending(*id, 9);
  // The server sees both codes, and answers the stop with a reset of its own side. Streams are
  // forgotten once both sides ended, so the codes are taken as they show.
  std::optional<uint64_t> server_reset, server_stop, client_reset;
  ASSERT_TRUE(net.RunUntil([&] {
    if (auto r = net.server()->PeerResetCode(*sid)) server_reset = r;
    if (auto r = net.server()->PeerStopCode(*sid)) server_stop = r;
    if (auto r = net.client().PeerResetCode(*id)) client_reset = r;
    return server_reset && server_stop && client_reset;
  }));
  EXPECT_EQ(server_reset, std::optional<uint64_t>(7));
  EXPECT_EQ(server_stop, std::optional<uint64_t>(9));
  EXPECT_EQ(client_reset, std::optional<uint64_t>(9));
  EXPECT_FALSE(net.client().Closed());
  EXPECT_FALSE(net.server()->Closed());
}

TEST(Core, FinishedStreamsGiveTheirCreditBack) {
  ls::Impairment imp;
  imp.delay = std::chrono::milliseconds(5);
  imp.loss = 0.05;
  imp.seed = 11;
  Net net(imp);
  ASSERT_TRUE(net.RunUntil([&] { return net.client().HandshakeConfirmed() && net.server(); }));
  // The server allows 4 streams at once; 12 exchanges one after another need the credit back.
  int done = 0;
  std::optional<StreamId> cur, peer;
  std::string got_back;
  bool sent = false, answered = false;
  ASSERT_TRUE(net.RunUntil([&] {
    Core& c = net.client();
    Core* s = net.server();
    if (!cur) {
      auto id = c.OpenStream(true);
      if (!id) return false;  // waiting for MAX_STREAMS
      cur = *id;
      sent = answered = false;
      got_back.clear();
    }
    if (!sent) {
      EXPECT_TRUE(c.Write(*cur, std::vector<uint8_t>{'h', 'i'}, true));
      sent = true;
    }
    if (!peer) peer = s->AcceptStream(true);
    uint8_t buf[16];
    bool fin = false;
    if (peer && !answered) {
      while (s->Read(*peer, buf, &fin) > 0) {
      }
      if (fin) {
        EXPECT_TRUE(s->Write(*peer, std::vector<uint8_t>{'o', 'k'}, true));
        answered = true;
      }
    }
    size_t n;
    while ((n = c.Read(*cur, buf, &fin)) > 0) got_back.append(reinterpret_cast<char*>(buf), n);
    if (fin) {
      EXPECT_EQ(got_back, "ok");
      ++done;
      cur.reset();
      peer.reset();
    }
    return done == 12;
  }));
  EXPECT_FALSE(net.client().Closed());
  EXPECT_FALSE(net.server()->Closed());
}

// A server that answers and then reads no more, so that the stream ends after the answer was
// acknowledged: the client's FIN after a request read to its end, the client's reset answering
// the STOP_SENDING of a server that closed the stream (as a relay whose upstream ended does),
// or the server closing after the client finished a request it left unread. Each stream is
// forgotten, and what it held of the connection's credit comes back; a server that kept them
// would give the client no new stream after four, and grow with every exchange.
TEST(Core, StreamsEndedByThePeerAfterTheAnswerAreForgotten) {
  enum class Ending { kClientFinLater, kClientResetsOnClose, kCloseAfterUnreadRequest };
  struct Case {
    const char* name;
    Ending ending;
  } cases[] = {
      {"the client's FIN after the answer was acknowledged", Ending::kClientFinLater},
      {"the client's reset answering the server's close", Ending::kClientResetsOnClose},
      {"the server's close after the client finished an unread request",
       Ending::kCloseAfterUnreadRequest},
  };
  // One case on a connection of its own (a failed assertion ends only its case).
  auto run = [](const Case& c) {
    ls::Impairment imp;
    imp.delay = std::chrono::milliseconds(5);
    imp.seed = 21;
    Net net(imp);
    ASSERT_TRUE(net.RunUntil([&] { return net.client().HandshakeConfirmed() && net.server(); }));
    const bool unread = c.ending == Ending::kCloseAfterUnreadRequest;
    // Twice the server's stream limit, one after another: the credit has to come back.
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(round);
      std::optional<StreamId> id;
      ASSERT_TRUE(net.RunUntil([&] {
        if (auto r = net.client().OpenStream(true)) id = *r;
        return id.has_value();
      }, std::chrono::seconds(5)));
      // The request: two bytes the server reads, and with an unread request 3000 more and the
      // end, which the server never reads.
      std::vector<uint8_t> request = {'h', 'i'};
      if (unread) request.resize(3002, 'u');
      ASSERT_TRUE(net.client().Write(*id, request, unread));
      std::optional<StreamId> sid;
      uint8_t buf[4096];
      bool fin = false;
      size_t head = 0;
      ASSERT_TRUE(net.RunUntil([&] {
        if (!sid) sid = net.server()->AcceptStream(true);
        if (sid && head < 2) head += net.server()->Read(*sid, std::span(buf, 2 - head), &fin);
        return head == 2;
      }));
      ASSERT_TRUE(net.server()->Write(*sid, std::vector<uint8_t>(5000, 'a'), true));
      // The client reads the answer to its end; the server's answer is acknowledged meanwhile.
      size_t answer = 0;
      ASSERT_TRUE(net.RunUntil([&] {
        size_t n;
        while ((n = net.client().Read(*id, buf, &fin)) > 0) answer += n;
        return fin && net.server()->SendBuffered(*sid) == 0;
      }));
      EXPECT_EQ(answer, 5000u);
      // A few round trips more: the acknowledgement of the server's FIN arrives too, and with
      // an unread request the client forgets its finished stream.
      const auto settle = net.Now() + std::chrono::milliseconds(100);
      ASSERT_TRUE(net.RunUntil([&] { return net.Now() >= settle; }));
      switch (c.ending) {
        case Ending::kClientFinLater:
          ASSERT_TRUE(net.client().Write(*id, {}, true));
          break;
        case Ending::kClientResetsOnClose:
        case Ending::kCloseAfterUnreadRequest:
          // What a stream's Close does once its answer is written.
          net.server()->StopSending(*sid, 0);
          net.server()->Release(*sid);
          break;
      }
      EXPECT_TRUE(net.RunUntil([&] { return !net.server()->HasStream(*sid); },
                               std::chrono::seconds(2)));
      EXPECT_EQ(net.server()->UnreadBytes(), 0u);
    }
    EXPECT_FALSE(net.client().Closed());
    EXPECT_FALSE(net.server()->Closed());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

TEST(Core, PathMtuDiscoveryFindsWhatTheLinkCarries) {
  struct Case {
    const char* name;
    size_t link_mtu;
    bool discovery;
    size_t want;
  } cases[] = {
      {"link takes 1400", 1400, true, 1400},
      {"link takes 1500", 1500, true, 1452},
      {"link takes only 1200", 1200, true, 1200},
      {"discovery off", 1500, false, 1200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ls::Impairment imp;
    imp.delay = std::chrono::milliseconds(5);
    imp.mtu = c.link_mtu;
    imp.seed = 13;
    Net net(imp, 0, c.discovery);
    ASSERT_TRUE(net.RunUntil([&] { return net.client().HandshakeConfirmed() && net.server(); }));
    auto id = net.client().OpenStream(true);
    ASSERT_TRUE(id);
    // Enough data that a lost probe is noticed and the next size tried.
    ASSERT_TRUE(net.client().Write(*id, std::vector<uint8_t>(200000, 7), true));
    std::optional<StreamId> sid;
    size_t got = 0;
    ASSERT_TRUE(net.RunUntil([&] {
      if (!sid) sid = net.server()->AcceptStream(true);
      uint8_t buf[4096];
      bool fin = false;
      size_t n;
      while (sid && (n = net.server()->Read(*sid, buf, &fin)) > 0) got += n;
      return fin;
    }));
    EXPECT_EQ(got, 200000u);
    EXPECT_EQ(net.client().MaxDatagramSize(), c.want);
  }
}

// The whole stack (flow control, recovery, Cubic) keeps a 20 Mbit/s link with 50 ms one-way delay
// busy: a bulk transfer's goodput reaches at least 85% of the link rate on simulated time.
TEST(Core, BulkTransferFillsTheLink) {
  g_window = 4 << 20;  // well above the 250 KB the path holds
  ls::Impairment imp;
  imp.rate_bps = 20'000'000;
  imp.delay = std::chrono::milliseconds(50);
  imp.queue_bytes = 250'000;
  imp.seed = 17;
  Net net(imp);
  ASSERT_TRUE(net.RunUntil([&] { return net.client().HandshakeConfirmed() && net.server(); }));
  auto id = net.client().OpenStream(true);
  ASSERT_TRUE(id);
  const size_t total = 40 << 20;
  size_t written = 0, got = 0;
  std::optional<StreamId> sid;
  const auto start = net.Now();
  bool ok = net.RunUntil(
      [&] {
        Core& c = net.client();
        if (written < total) {
          size_t n = std::min(c.Sendable(*id), total - written);
          if (n) {
            EXPECT_TRUE(c.Write(*id, std::vector<uint8_t>(n, 5), written + n == total));
            written += n;
          }
        }
        if (!sid) sid = net.server()->AcceptStream(true);
        uint8_t buf[65536];
        bool fin = false;
        size_t n;
        while (sid && (n = net.server()->Read(*sid, buf, &fin)) > 0) got += n;
        return fin;
      },
      std::chrono::seconds(120));
  g_window = 256 << 10;
  ASSERT_TRUE(ok) << got;
  const double seconds = std::chrono::duration<double>(net.Now() - start).count();
  const double goodput = static_cast<double>(got) * 8 / seconds;
  EXPECT_GE(goodput, 0.85 * 20'000'000) << goodput / 1e6 << " Mbit/s over " << seconds << " s";
}

// Receive windows on a 50 Mbit/s path with 40 ms round trips (250 KB in flight fill it), starting
// at 64 KiB for the stream and 128 KiB for the connection: without maxima they stay there and hold
// the transfer to a fraction of the link; with maxima a reader that keeps up sees them double up to
// the maxima and never beyond, and the transfer fills the link. A reader that stops, or never
// reads, holds no more unread bytes than the window it had then: the peer never makes it buffer
// more, and the window does not grow while nothing is read. The sender's buffer stays within its
// own limits too.
TEST(Core, ReceiveWindowsGrowUpToTheirMaxima) {
  constexpr uint64_t kKiB = 1024, kMiB = 1024 * kKiB;
  struct Case {
    const char* name;
    uint64_t max_stream, max_conn;
    uint64_t read_until;  // the reader stops after this many bytes
    uint64_t want_window;  // the stream window at the end
    double min_share, max_share;  // of the link rate, while the reader reads
  } cases[] = {
      {"no maxima", 0, 0, ~uint64_t{0}, 64 * kKiB, 0, 0.4},
      {"maxima", 1 * kMiB, 3 * kMiB / 2, ~uint64_t{0}, 1 * kMiB, 0.7, 1.0},
      {"a reader that stops", 1 * kMiB, 3 * kMiB / 2, 6 * kMiB, 1 * kMiB, 0, 1.0},
      {"a reader that never reads", 1 * kMiB, 3 * kMiB / 2, 0, 64 * kKiB, 0, 1.0},
  };
  constexpr uint64_t kRate = 50'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_window = 64 << 10;
    g_max_stream_window = c.max_stream;
    g_max_conn_window = c.max_conn;
    ls::Impairment imp;
    imp.rate_bps = kRate;
    imp.delay = std::chrono::milliseconds(20);
    imp.queue_bytes = 400'000;
    imp.seed = 23;
    Net net(imp);
    const bool up = net.RunUntil([&] { return net.client().HandshakeConfirmed() && net.server(); });
    g_window = 256 << 10;
    g_max_stream_window = g_max_conn_window = 0;
    ASSERT_TRUE(up);
    auto id = net.client().OpenStream(true);
    ASSERT_TRUE(id);
    const uint64_t total = 24 * kMiB;
    uint64_t written = 0, got = 0, most_window = 0, most_conn_window = 0, most_unread = 0;
    uint64_t most_held = 0;
    std::optional<StreamId> sid;
    const auto start = net.Now();
    auto stopped = net.Now();
    bool fin = false;
    auto step = [&] {
      Core& cl = net.client();
      if (written < total) {
        const uint64_t n = std::min<uint64_t>(cl.Sendable(*id), total - written);
        if (n) {
          EXPECT_TRUE(cl.Write(*id, std::vector<uint8_t>(n, 5), written + n == total));
          written += n;
        }
      }
      most_held = std::max(most_held, cl.SendBuffered(*id));
      Core& sv = *net.server();
      if (!sid) sid = sv.AcceptStream(true);
      if (sid) {
        uint8_t buf[65536];
        while (got < c.read_until) {
          const size_t n = sv.Read(*sid, std::span(buf).first(std::min<uint64_t>(
                                                sizeof buf, c.read_until - got)),
                                   &fin);
          if (n == 0) break;
          got += n;
          if (got >= c.read_until) stopped = net.Now();
        }
        most_window = std::max(most_window, sv.StreamReceiveWindow(*sid));
      }
      most_conn_window = std::max(most_conn_window, sv.ConnectionReceiveWindow());
      most_unread = std::max(most_unread, sv.UnreadBytes());
      return fin;
    };
    if (c.read_until == ~uint64_t{0}) {
      ASSERT_TRUE(net.RunUntil(step, std::chrono::seconds(120))) << got;
      const double seconds = std::chrono::duration<double>(net.Now() - start).count();
      const double share = static_cast<double>(got) * 8 / seconds / kRate;
      EXPECT_GE(share, c.min_share) << seconds << " s";
      EXPECT_LE(share, c.max_share) << seconds << " s";
    } else {
      // Three seconds after the reader stopped (or from the start, for one that never reads).
      ASSERT_TRUE(net.RunUntil(
          [&] {
            step();
            return got >= c.read_until && net.Now() - stopped > std::chrono::seconds(3);
          },
          std::chrono::seconds(30)));
      EXPECT_EQ(got, c.read_until);
      // The sender filled what the window let it: more than the half that is always open.
      EXPECT_GT(net.server()->UnreadBytes(), c.want_window / 2);
    }
    EXPECT_EQ(net.server()->StreamReceiveWindow(*sid), c.want_window);
    EXPECT_EQ(most_window, c.want_window);
    const uint64_t conn_max = c.max_conn ? c.max_conn : 128 * kKiB;
    EXPECT_LE(most_conn_window, conn_max);
    // Never more unread than the stream's window (the only stream), and the sender keeps no more
    // than the larger of 1 MiB and its own maximum window.
    EXPECT_LE(most_unread, c.want_window);
    EXPECT_LE(most_held, std::max(kMiB, c.max_stream));
  }
}

TEST(Core, IdleConnectionsEndQuietlyAfterTheTimeout) {
  ls::Impairment imp;
  imp.delay = std::chrono::milliseconds(5);
  imp.seed = 9;
  Net net(imp, /*idle_ms=*/2000);
  ASSERT_TRUE(net.RunUntil([&] { return net.client().HandshakeConfirmed() && net.server(); }));
  const auto quiet_from = net.Now();
  ASSERT_TRUE(net.RunUntil([&] { return net.client().Closed() && net.server()->Closed(); },
                           std::chrono::seconds(10)));
  EXPECT_GE(net.Now() - quiet_from, std::chrono::milliseconds(1900));
  EXPECT_EQ(net.client().Closed()->reason, "idle timeout");
  EXPECT_FALSE(net.client().Closed()->remote);
  EXPECT_EQ(net.server()->Closed()->reason, "idle timeout");

  // Without a timeout on either side nothing ends.
  Net forever(imp, 0);
  ASSERT_TRUE(forever.RunUntil([&] { return forever.client().HandshakeConfirmed() && forever.server(); }));
  EXPECT_FALSE(forever.RunUntil([&] { return forever.client().Closed().has_value(); }, std::chrono::seconds(30)));
}

// A server that closes stays in its closing period for three probe timeouts, at least
// Core::kMinClosingPeriod: the datagrams that arrive meanwhile are answered with the close again,
// the first at once and then at a falling rate (and once more whenever a probe timeout passed),
// nothing after the period. A client whose copy was lost learns the server's code and reason from
// its next packet even 300 ms later (long after three probe timeouts of the 1 ms round trip), and
// keeps that reason when a stateless reset comes after it.
TEST(Core, AClosingServerAnswersWithItsCloseForItsClosingPeriod) {
  ls::Impairment imp;
  imp.delay = std::chrono::microseconds(500);
  imp.seed = 4;
  Net net(imp);
  ASSERT_TRUE(net.RunUntil([&] { return net.client().HandshakeConfirmed() && net.server(); }));
  Core& server = *net.server();
  auto sid = net.client().OpenStream(true);
  ASSERT_TRUE(sid);
  const std::vector<uint8_t> one = {'x'};
  ASSERT_TRUE(net.client().Write(*sid, one, false));
  ASSERT_TRUE(net.RunUntil([&] { return server.AcceptStream(true).has_value(); }));
  (void)net.RunUntil([] { return false; }, std::chrono::milliseconds(100));  // acknowledgements cross
  const auto pto = server.Recovery().ProbeTimeout(recovery::Space::kApplication);
  ASSERT_LT(3 * pto, std::chrono::milliseconds(300)) << "not a short round trip";

  net.drop_down = true;
  server.Close(true, 0x42, "go away");
  ASSERT_TRUE(net.RunUntil([&] { return net.dropped_down > 0; }));
  const ls::Time closed_at = net.Now();
  ASSERT_FALSE(server.ClosingUntil().IsZero());
  EXPECT_GE(server.ClosingUntil() - closed_at, std::max<congestion::Duration>(3 * pto, Core::kMinClosingPeriod));
  EXPECT_EQ(server.NextTimeout(), server.ClosingUntil());

  // Datagrams arriving at one instant draw a few answers, not one each.
  const auto answers = [&](int datagrams, ls::Time at) {
    int n = 0;
    for (int i = 0; i < datagrams; ++i) {
      std::vector<uint8_t> d(60, 0x41);
      (void)server.OnDatagram(d, at);
      while (server.NextDatagram(at)) ++n;
    }
    return n;
  };
  const ls::Time flood_at = closed_at + std::chrono::milliseconds(1);
  const int flood = answers(64, flood_at);
  EXPECT_GE(flood, 1);
  EXPECT_LE(flood, 8);
  // Once a probe timeout passed, the next one is answered at once.
  EXPECT_EQ(answers(1, flood_at + pto), 1);

  // The client's next packet, 300 ms on, draws the close (the answers above went nowhere).
  net.drop_down = false;
  (void)net.RunUntil([] { return false; }, std::chrono::milliseconds(300));
  ASSERT_TRUE(net.client().Write(*sid, one, false));
  ASSERT_TRUE(net.RunUntil([&] { return net.client().Closed().has_value(); }, std::chrono::seconds(1)));
  auto closed = *net.client().Closed();
  EXPECT_TRUE(closed.remote);
  EXPECT_TRUE(closed.application);
  EXPECT_EQ(closed.code, 0x42u);
  EXPECT_EQ(closed.reason, "go away");
  // A stateless reset for the connection's ID that comes after changes nothing.
  auto reset = MakeStatelessReset(net.reset_key, net.client().PeerConnectionId(), 60);
  ASSERT_TRUE(reset);
  (void)net.client().OnDatagram(*reset, net.Now());
  EXPECT_EQ(net.client().Closed()->reason, "go away");
  EXPECT_TRUE(net.client().Closed()->application);

  // After the period: no timer, no answer.
  const ls::Time until = server.ClosingUntil();
  server.OnTimeout(until);
  EXPECT_TRUE(server.ClosingUntil().IsZero());
  EXPECT_TRUE(server.NextTimeout().IsZero());
  EXPECT_EQ(answers(4, until), 0);
}

// A server whose answers to the client's hello are lost (the client never got them) sends them
// again as soon as the client's hello comes again on the client's probe timeout, not only on its
// own: the client may have moved meanwhile (port hopping closes the socket it left), and only
// what answers its latest datagram reaches it. The server's own timer never runs here, so the
// handshake completes only on that answer; and it never sends more than three times what it
// received before the client's address is proven.
TEST(Core, AServerAnswersARepeatedHelloWithItsHandshakeAgain) {
  for (int lost_answers : {1, 2}) {
    SCOPED_TRACE(lost_answers);
    const auto tls = MakeTls();
    ClientOptions co;
    co.tls = tls.client_tls;
    co.params = Params();
    Core client(std::move(co));
    Time now = Time::FromNanos(1'000'000'000);
    ASSERT_TRUE(client.Start(now));
    auto hello = client.NextDatagram(now);
    ASSERT_TRUE(hello.has_value());
    auto h = wire::ParseHeader(*hello, 8);
    ASSERT_TRUE(h.has_value());
    ServerOptions so;
    so.tls = tls.server_tls;
    so.params = Params();
    Core server(std::move(so), h->dcid, h->scid);
    // The hello arrives 50 ms later: the server's probe timeout runs behind the client's.
    now += std::chrono::milliseconds(50);
    ASSERT_TRUE(server.Start(now));
    uint64_t received = 0, sent = 0;
    bool proven = false;  // a Handshake packet of the client's came
    auto to_server = [&](std::vector<uint8_t> d) {
      if (!proven) {
        received += d.size();
        auto hd = wire::ParseHeader(d, 8);
        proven = hd && hd->type == wire::PacketType::kHandshake;
      }
      (void)server.OnDatagram(d, now);
    };
    auto from_server = [&](bool deliver) {
      size_t n = 0;
      while (auto d = server.NextDatagram(now)) {
        ++n;
        if (!proven) sent += d->size();
        EXPECT_TRUE(proven || sent <= 3 * received) << sent << " sent for " << received;
        if (deliver) (void)client.OnDatagram(*d, now);
      }
      return n;
    };
    to_server(std::move(*hello));
    while (auto d = client.NextDatagram(now)) to_server(std::move(*d));
    ASSERT_GT(from_server(false), 0u);  // the first answer is lost
    const Time server_probe = server.NextTimeout();
    for (int round = 0; round < lost_answers; ++round) {
      // The client's probe timeout: its hello goes again.
      now = client.NextTimeout();
      if (round == 0) {
        ASSERT_LT(now, server_probe);
      }
      client.OnTimeout(now);
      size_t probes = 0;
      while (auto d = client.NextDatagram(now)) {
        ++probes;
        to_server(std::move(*d));
      }
      ASSERT_GT(probes, 0u);
      const bool last = round + 1 == lost_answers;
      ASSERT_GT(from_server(last), 0u);
    }
    // The rest of the handshake, with no timer run on either side.
    for (int i = 0; i < 8 && !client.HandshakeConfirmed(); ++i) {
      while (auto d = client.NextDatagram(now)) to_server(std::move(*d));
      from_server(true);
    }
    EXPECT_TRUE(client.HandshakeComplete());
    EXPECT_TRUE(server.HandshakeConfirmed());
    EXPECT_TRUE(client.HandshakeConfirmed());
  }
}

// A stranger's first Initial, sealed under the keys anyone derives from its connection ID, whose
// ACK frame carries the largest delays a varint holds: the server scales them without overflow
// (under UBSan, an overflow would end the test) and closes the connection for the packet it
// never sent.
TEST(Core, AFirstInitialWithAForgedAckDelayIsRefused) {
  const Bytes dcid = {1, 2, 3, 4, 5, 6, 7, 8}, scid = {9, 10, 11, 12, 13, 14, 15, 16};
  auto secrets = protect::DeriveInitialSecrets(wire::kVersion1, dcid);
  ASSERT_TRUE(secrets);
  auto keys = protect::DeriveKeys(wire::kVersion1, protect::CipherSuite::kAes128Gcm, secrets->client);
  ASSERT_TRUE(keys);
  for (uint64_t delay : {uint64_t{0x3bffff0000000000}, (uint64_t{1} << 62) - 1}) {
    SCOPED_TRACE(delay);
    auto seal = protect::Protector::New(protect::CipherSuite::kAes128Gcm, *keys);
    ASSERT_TRUE(seal);
    wire::Ack ack;
    ack.ack_delay = delay;
    ack.ranges = {{0x29, 0x29}};
    std::vector<uint8_t> frames;
    wire::AppendFrame(ack, frames);
    frames.resize(1160, 0);  // PADDING up to a full first flight
    std::vector<uint8_t> d;
    const size_t pn_offset = wire::AppendLongHeader(d, wire::kVersion1, wire::PacketType::kInitial,
                                                    dcid, scid, {}, 0, 1, frames.size() + 16);
    const size_t header_len = d.size();
    d.insert(d.end(), frames.begin(), frames.end());
    d.resize(d.size() + protect::kTagLength);
    ASSERT_TRUE((*seal)->Seal(d, pn_offset, header_len, frames.size(), 0));
    ASSERT_GE(d.size(), 1200u);

    ServerOptions o;
    o.tls = MakeTls().server_tls;
    o.params = Params();
    Core server(std::move(o), dcid, scid);
    const auto now = Time::FromNanos(1'000'000'000);
    ASSERT_TRUE(server.Start(now));
    (void)server.OnDatagram(d, now);
    ASSERT_TRUE(server.Closed().has_value());
    EXPECT_FALSE(server.Closed()->remote);
    EXPECT_EQ(server.Closed()->code, 0xau) << server.Closed()->reason;  // PROTOCOL_VIOLATION
  }
}

}  // namespace
}  // namespace orvane::transport::quic::endpoint
