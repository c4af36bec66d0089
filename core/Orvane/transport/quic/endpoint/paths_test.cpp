// Connection IDs, paths and stateless resets between our client and our server on simulated time:
// spare IDs go both ways once the handshake is done; a client that moves takes a spare ID of the
// server's, retires the old one and validates the new path, and the server follows under a new ID
// of the client's; a server that lost the connection answers with a stateless reset that ends the
// client's connection only when the token is the one it was given for that ID.
#include <gtest/gtest.h>

#include "component/ca/ca.h"
#include "transport/quic/endpoint/core.h"
#include "transport/quic/endpoint/endpoint_testing.h"
#include "transport/quic/endpoint/retry.h"
#include "transport/quic/linksim/link.h"

namespace orvane::transport::quic::endpoint {
namespace {

using namespace std::chrono_literals;
namespace tc = component::tls::client;

wire::TransportParameters Params() {
  wire::TransportParameters tp;
  tp.initial_max_data = 1 << 20;
  tp.initial_max_stream_data_bidi_local = 1 << 18;
  tp.initial_max_stream_data_bidi_remote = 1 << 18;
  tp.initial_max_streams_bidi = 4;
  tp.active_connection_id_limit = 4;
  return tp;
}

// Our client and server with 10 ms each way. The server can be dropped (its state lost): what
// reaches it then is answered, if at all, by answer_unknown as a listener would.
class Pair {
 public:
  explicit Pair(Bytes server_reset_key) : server_reset_key_(std::move(server_reset_key)) {
    server_tls_ = endpointtest::TestServerTls();
    ClientOptions co;
    co.clock = ::orvane::clock::System();
    co.tls = endpointtest::TestClientTls();
    co.params = Params();
    client_.emplace(std::move(co));
    linksim::Impairment imp;
    imp.delay = 10ms;
    up_.emplace(sim_, imp, [this](linksim::Packet p) { ToServer(std::move(p.payload)); });
    down_.emplace(sim_, imp,
                  [this](linksim::Packet p) { client_->OnDatagram(p.payload, sim_.Now()); });
    EXPECT_TRUE(client_->Start(sim_.Now()));
  }

  template <class Done>
  bool RunUntil(Done done, int max_ms = 3000) {
    for (int ms = 0; ms < max_ms; ++ms) {
      while (auto d = client_->NextDatagram(sim_.Now()))
        up_->Send(linksim::Packet{d->size(), std::move(*d)});
      if (server_) {
        while (auto d = server_->NextDatagram(sim_.Now()))
          down_->Send(linksim::Packet{d->size(), std::move(*d)});
      }
      if (done()) return true;
      sim_.RunUntil(sim_.Now() + 1ms);
      client_->OnTimeout(sim_.Now());
      if (server_) server_->OnTimeout(sim_.Now());
    }
    return false;
  }

  Core& client() { return *client_; }
  Core& server() { return *server_; }
  // The client's next datagrams reach the server from a new address.
  void ClientMoved() { new_path_ = true; }
  // The server forgets the connection; unknown packets are answered with resets under key.
  void ServerLosesState(Bytes key) {
    server_.reset();
    lost_state_key_ = std::move(key);
  }
  size_t resets_sent = 0;

 private:
  void ToServer(Bytes d) {
    if (lost_state_key_) {
      auto h = wire::ParseHeader(d, 8);
      if (!h || h->type != wire::PacketType::kOneRtt) return;
      if (auto reset = MakeStatelessReset(*lost_state_key_, h->dcid, d.size())) {
        ++resets_sent;
        down_->Send(linksim::Packet{reset->size(), std::move(*reset)});
      }
      return;
    }
    if (!server_) {
      auto h = wire::ParseHeader(d, 8);
      if (!h || h->type != wire::PacketType::kInitial) return;
      ServerOptions so;
      so.clock = ::orvane::clock::System();
      so.tls = server_tls_;
      so.params = Params();
      so.stateless_reset_key = server_reset_key_;
      server_.emplace(std::move(so), h->dcid, h->scid);
      EXPECT_TRUE(server_->Start(sim_.Now()));
    }
    const bool opened = server_->OnDatagram(d, sim_.Now(), new_path_);
    if (opened) new_path_ = false;  // the server now answers at the new address
  }

  Bytes server_reset_key_;
  std::shared_ptr<const tc::QuicServerConfig> server_tls_;
  linksim::Simulator sim_;
  std::optional<linksim::Link> up_, down_;
  std::optional<Core> client_, server_;
  bool new_path_ = false;
  std::optional<Bytes> lost_state_key_;
};

TEST(Paths, ClientMovesUnderANewConnectionIdAndTheServerFollows) {
  Pair p(Bytes(32, 7));
  ASSERT_TRUE(p.RunUntil([&] {
    return p.client().HandshakeConfirmed() && p.client().ConnectionIds().size() == 4 &&
           p.server().ConnectionIds().size() == 4;
  }));
  // Spare IDs went both ways: each side can route four of its own. A few round trips let the
  // NEW_CONNECTION_ID frames arrive.
  p.RunUntil([] { return false; }, 100);
  const Bytes client_sends_to = p.client().PeerConnectionId();
  const Bytes server_sends_to = p.server().PeerConnectionId();
  const auto server_ids_before = p.server().ConnectionIds();

  ASSERT_TRUE(p.client().ChangePath());
  p.ClientMoved();
  auto s = p.client().OpenStream(true);
  ASSERT_TRUE(s);
  ASSERT_TRUE(p.client().Write(*s, Bytes(10000, 'm'), true));
  Bytes got;
  uint8_t buf[4096];
  ASSERT_TRUE(p.RunUntil([&] {
    if (auto a = p.server().AcceptStream(true)) (void)a;
    bool fin = false;
    while (size_t n = p.server().Read(*s, buf, &fin)) got.insert(got.end(), buf, buf + n);
    return fin && p.client().PathsValidated() == 1 && p.server().PathsValidated() == 1 &&
           p.server().ConnectionIds().size() == 4;
  }));
  EXPECT_EQ(got, Bytes(10000, 'm'));
  // The client sends to another of the server's IDs and retired the old one, which the server
  // replaced; the server answers under another of the client's.
  EXPECT_NE(p.client().PeerConnectionId(), client_sends_to);
  const auto server_ids_after = p.server().ConnectionIds();
  EXPECT_EQ(std::find(server_ids_after.begin(), server_ids_after.end(), client_sends_to),
            server_ids_after.end());
  EXPECT_NE(server_ids_after, server_ids_before);
  EXPECT_EQ(p.server().PathChanges(), 1u);
  EXPECT_NE(p.server().PeerConnectionId(), server_sends_to);
  EXPECT_FALSE(p.client().Closed());
  EXPECT_FALSE(p.server().Closed());
}

TEST(Paths, StatelessResetEndsTheConnectionOnlyWithItsToken) {
  struct Case {
    const char* name;
    bool moved_first;  // the client sends under a later ID, whose token came in NEW_CONNECTION_ID
    bool same_key;
  } cases[] = {
      {"first ID, token from the transport parameters", false, true},
      {"later ID, token from NEW_CONNECTION_ID", true, true},
      {"reset under another key", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes key(32, 3);
    Pair p(key);
    ASSERT_TRUE(p.RunUntil(
        [&] { return p.client().HandshakeConfirmed() && p.client().ConnectionIds().size() == 4; }));
    if (c.moved_first) {
      ASSERT_TRUE(p.client().ChangePath());
      ASSERT_TRUE(p.RunUntil([&] { return p.client().PathsValidated() == 1; }));
    }
    p.ServerLosesState(c.same_key ? key : Bytes(32, 4));
    auto s = p.client().OpenStream(true);
    ASSERT_TRUE(s);
    ASSERT_TRUE(p.client().Write(*s, Bytes(500, 'x'), true));
    const bool closed = p.RunUntil([&] { return p.client().Closed().has_value(); }, 500);
    EXPECT_GT(p.resets_sent, 0u);
    EXPECT_EQ(closed, c.same_key);
    if (closed) {
      EXPECT_TRUE(p.client().Closed()->remote);
      EXPECT_EQ(p.client().Closed()->reason, "stateless reset");
    }
  }
}

TEST(Paths, StatelessResetsAreSmallerThanWhatTheyAnswer) {
  const Bytes key(32, 1), cid(8, 2);
  EXPECT_FALSE(MakeStatelessReset(key, cid, 21).has_value());
  for (size_t received : {22u, 40u, 1200u}) {
    auto r = MakeStatelessReset(key, cid, received);
    ASSERT_TRUE(r);
    EXPECT_LT(r->size(), received);
    EXPECT_GE(r->size(), 21u);
    EXPECT_EQ((*r)[0] & 0xc0, 0x40);  // a short header with the fixed bit
    const auto token = StatelessResetToken(key, cid);
    EXPECT_TRUE(std::equal(token.begin(), token.end(), r->end() - 16));
  }
}

}  // namespace
}  // namespace orvane::transport::quic::endpoint
