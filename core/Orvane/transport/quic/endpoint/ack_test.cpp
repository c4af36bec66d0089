// When a connection acknowledges, on simulated time with the two cores wired to each other: every
// second ack-eliciting packet at once, a packet out of order at once, a lone one at the latest
// max_ack_delay later (its own timer) or earlier on a packet that goes anyway, and a bulk transfer
// with far fewer acknowledgements than packets.
#include <gtest/gtest.h>

#include "transport/quic/endpoint/core.h"
#include "transport/quic/endpoint/endpoint_testing.h"

namespace orvane::transport::quic::endpoint {
namespace {

using namespace endpointtest;
using namespace std::chrono_literals;

wire::TransportParameters Params(uint64_t max_ack_delay_ms = 25) {
  auto tp = FlowControlParams(8 << 20, 4 << 20, 64 << 10, 4);
  tp.max_ack_delay_ms = max_ack_delay_ms;
  return tp;
}

// A client and a server whose datagrams reach each other at once (nothing is lost).
class Wired {
 public:
  explicit Wired(uint64_t client_max_ack_delay_ms = 25) : tls_(TestServerTls()) {
    ClientOptions o;
    o.tls = TestClientTls();
    o.params = Params(client_max_ack_delay_ms);
    client_.emplace(std::move(o));
    EXPECT_TRUE(client_->Start(now_));
  }

  Core& client() { return *client_; }
  Core& server() { return *server_; }
  Time now() const { return now_; }
  void Advance(congestion::Duration d) {
    now_ = now_ + d;
    client_->OnTimeout(now_);
    if (server_) server_->OnTimeout(now_);
  }

  // Exchanges datagrams until neither side has any.
  void Exchange() {
    for (bool moved = true; moved;) {
      moved = false;
      while (auto d = client_->NextDatagram(now_)) {
        moved = true;
        if (!ServerFromInitial(server_, *d, now_, [this] {
              ServerOptions o;
              o.tls = tls_;
              o.params = Params();
              return o;
            }))
          continue;
        server_->OnDatagram(*d, now_);
      }
      if (!server_) return;
      while (auto d = server_->NextDatagram(now_)) {
        moved = true;
        client_->OnDatagram(*d, now_);
      }
    }
  }

  // The handshake, a stream from the client the server has accepted, and every acknowledgement
  // settled (delayed ones included).
  StreamId Connect() {
    for (int i = 0; i < 10 && !(server_ && client_->HandshakeConfirmed()); ++i) {
      Exchange();
      Advance(1ms);
    }
    EXPECT_TRUE(client_->HandshakeConfirmed());
    auto id = client_->OpenStream(true);
    EXPECT_TRUE(id.has_value());
    const uint8_t hi[] = {'h', 'i'};
    EXPECT_TRUE(client_->Write(*id, hi, false));
    Settle();
    EXPECT_EQ(server_->AcceptStream(true), *id);
    return *id;
  }
  void Settle() {
    for (int i = 0; i < 3; ++i) {
      Exchange();
      Advance(100ms);
    }
    Exchange();
  }

  // One ack-eliciting packet from the server: a few bytes on the stream.
  Bytes ServerPacket(StreamId id) {
    const std::vector<uint8_t> data(100, 0x42);
    EXPECT_TRUE(server_->Write(id, data, false));
    auto d = server_->NextDatagram(now_);
    EXPECT_TRUE(d.has_value());
    EXPECT_FALSE(server_->NextDatagram(now_).has_value());
    return d ? *d : Bytes{};
  }

  // Hands the client a datagram; returns whether the client answered with an acknowledgement
  // (which then goes to the server).
  bool ClientAcksAfter(Bytes d) {
    client_->OnDatagram(d, now_);
    return ClientAcksNow();
  }
  bool ClientAcksNow() {
    const uint64_t before = client_->AcksSent();
    while (auto a = client_->NextDatagram(now_)) server_->OnDatagram(*a, now_);
    return client_->AcksSent() > before;
  }

 private:
  std::shared_ptr<component::tls::client::QuicServerConfig> tls_;
  Time now_ = Time::FromNanos(1'000'000'000);
  std::optional<Core> client_, server_;
};

TEST(Acknowledgements, EverySecondPacketAndOutOfOrderOnesAtOnce) {
  struct Case {
    const char* name;
    size_t packets;
    std::vector<size_t> order;  // the order the client gets them in
    std::vector<bool> acked;    // whether an ACK goes right after each one
  };
  const std::vector<Case> cases = {
      {"in order", 5, {0, 1, 2, 3, 4}, {false, true, false, true, false}},
      {"a gap", 3, {0, 2, 1}, {false, true, true}},
      {"a gap, then the missing one", 4, {1, 0, 2, 3}, {true, true, false, true}},
  };
  for (const auto& c : cases) {
    Wired w;
    const StreamId id = w.Connect();
    std::vector<Bytes> packets;
    for (size_t i = 0; i < c.packets; ++i) packets.push_back(w.ServerPacket(id));
    for (size_t i = 0; i < c.order.size(); ++i) {
      EXPECT_EQ(w.ClientAcksAfter(packets[c.order[i]]), c.acked[i]) << c.name << ", packet " << i;
    }
  }
}

TEST(Acknowledgements, ALonePacketWaitsForMaxAckDelayOnItsOwnTimer) {
  for (uint64_t delay_ms : {25u, 5u}) {
    Wired w(delay_ms);
    const StreamId id = w.Connect();
    const Time arrived = w.now();
    EXPECT_FALSE(w.ClientAcksAfter(w.ServerPacket(id)));
    // Nothing else is armed: the next deadline is the acknowledgement's.
    EXPECT_EQ(w.client().NextTimeout(), arrived + std::chrono::milliseconds(delay_ms));
    w.Advance(std::chrono::milliseconds(delay_ms) - 1ms);
    EXPECT_FALSE(w.ClientAcksNow()) << delay_ms;
    w.Advance(1ms);
    EXPECT_TRUE(w.ClientAcksNow()) << delay_ms;
    // Acknowledged: nothing of the server's is in flight, and the client has no timer left.
    EXPECT_EQ(w.server().Recovery().BytesInFlight(), 0);
    EXPECT_TRUE(w.client().NextTimeout().IsZero());
  }
}

TEST(Acknowledgements, ALonePacketRidesOnDataThatGoesAnyway) {
  Wired w;
  const StreamId id = w.Connect();
  auto lone = w.ServerPacket(id);
  w.client().OnDatagram(lone, w.now());
  const std::vector<uint8_t> reply(10, 0x17);
  ASSERT_TRUE(w.client().Write(id, reply, false));
  EXPECT_TRUE(w.ClientAcksNow());
  EXPECT_EQ(w.server().Recovery().BytesInFlight(), 0);
  // The client's data is in flight; only its loss timer is armed now, not the ACK's.
  EXPECT_EQ(w.client().NextTimeout(), w.client().Recovery().LossDetectionTimer());
}

TEST(Acknowledgements, BulkTransferAcknowledgesAtMostEverySecondPacket) {
  Wired w;
  const StreamId id = w.Connect();
  const std::vector<uint8_t> data(2 << 20, 0x33);
  ASSERT_TRUE(w.server().Write(id, data, true));
  const uint64_t acks_before = w.client().AcksSent();
  uint64_t packets = 0;
  size_t got = 0;
  std::vector<uint8_t> buf(1 << 16);
  for (int round = 0; round < 2000 && got < data.size(); ++round) {
    // The server's sends of a round reach the client as one run, then the client answers.
    std::vector<Bytes> run;
    while (auto d = w.server().NextDatagram(w.now())) run.push_back(*d);
    for (auto& d : run) {
      w.client().OnDatagram(d, w.now());
      ++packets;
      if (packets % 2 == 0) w.ClientAcksNow();
    }
    w.ClientAcksNow();
    bool fin = false;
    while (size_t n = w.client().Read(id, buf, &fin)) got += n;
    w.Advance(1ms);
  }
  EXPECT_EQ(got, data.size());
  const uint64_t acks = w.client().AcksSent() - acks_before;
  EXPECT_GT(packets, 1000u);
  EXPECT_LE(acks, packets / 2 + 1) << packets << " packets";
}

}  // namespace
}  // namespace orvane::transport::quic::endpoint
