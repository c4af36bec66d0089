// DialQuic against our QUIC listener on loopback: the socket comes from the caller's packet dialer
// (never from a net dialer in the caller's options), the connection carries a stream, and each
// failing step returns its own error with the socket it opened closed.
#include "transport/quic/dial/dial_quic.h"

#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "transport/quic/endpoint/connection.h"
#include "transport/quic/endpoint/endpoint_testing.h"
#include "transport/quic/fake/fake_quic.h"
#include "component/dialer/dialer_testing.h"

namespace orvane::transport::quic::dial {
namespace {

namespace asio = boost::asio;
namespace tc = component::tls::client;
namespace qe = quic::endpoint;
using net::nettest::RunCo;
using namespace qe::endpointtest;

// Opens loopback sockets and remembers what it was asked and what it opened; or fails.
class RecordingPacketDialer final : public PacketDialer {
 public:
  // With no argument every ListenPacket opens a real loopback socket; with an error every call
  // fails with it.
  explicit RecordingPacketDialer(std::optional<Error> fail = std::nullopt)
      : fail_(std::move(fail)) {}
  net::Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context&,
                                                     const std::string& network,
                                                     const std::string& address,
                                                     const netip::AddrPort& raddr) override {
    // The arguments are stored before the failure check, so a refused call can be inspected as
    // well.
    network_ = network;
    address_ = address;
    raddr_ = raddr;
    // Returning here leaves opened_ null, which the failing-step test takes as proof that no
    // socket was opened.
    if (fail_) co_return Fail(*fail_);
    auto ex = co_await asio::this_coro::executor;
    auto pc = ListenLoopbackUdp(ex);
    if (!pc) co_return Fail(pc.error());
    // A second reference to the socket stays with the test, so it can compare pointers with what
    // DialQuic returns and still read from the socket after a failed dial has let go of it.
    opened_ = *pc;
    co_return net::PacketConnPtr(*pc);
  }
  std::optional<Error> fail_;
  std::string network_, address_;
  netip::AddrPort raddr_;
  net::PacketConnPtr opened_;
};

// A net dialer in the caller's options that must never be used.
class RefusingNetDialer final : public net::Dialer {
 public:
  net::Task<Result<net::ConnPtr>> DialContext(const context::Context&, const std::string&,
                                              const netip::Destination&) override {
    // Both methods add to one counter, so calls == 0 shows that neither was used.
    ++calls;
    co_return Fail("refused");
  }
  net::Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context&, const std::string&,
                                                     const std::string&,
                                                     const netip::AddrPort&) override {
    ++calls;
    co_return Fail("refused");
  }
  int calls = 0;
};

qe::ServerOptions ServerOpts(std::shared_ptr<const tc::QuicServerConfig> tls) {
  qe::ServerOptions o;
  // A clock is required: without one ConnImpl::Start fails with ErrNoClock and the listener drops
  // the client's first datagram.
  o.clock = ::orvane::clock::System();
  o.tls = std::move(tls);
  o.params.initial_max_data = 1 << 20;
  // Limits are stated from the side that sets them. On a stream the client opens, this value
  // bounds what the client may send, and bidi_local in ClientOpts bounds what the server may send
  // back: 1 << 16 is 65536 bytes each way.
  o.params.initial_max_stream_data_bidi_remote = 1 << 16;
  o.params.initial_max_stream_data_bidi_local = 1 << 16;
  o.params.initial_max_streams_bidi = 4;
  o.params.max_idle_timeout_ms = 10000;
  return o;
}

qe::ClientOptions ClientOpts() {
  // The TLS configuration is left unset here because the tests hand it to DialQuic as an argument
  // of its own.
  qe::ClientOptions o;
  o.clock = ::orvane::clock::System();
  o.params.initial_max_data = 1 << 20;
  o.params.initial_max_stream_data_bidi_local = 1 << 16;
  o.params.initial_max_streams_bidi = 4;
  o.params.max_idle_timeout_ms = 10000;
  return o;
}

// Our QUIC listener on a loopback socket, with ServerOpts on a fresh certificate.
struct TestServer {
  std::shared_ptr<net::UDPConn> pc;
  std::shared_ptr<qe::Listener> listener;
  // The listener ends its connections and its read but leaves the packet socket open, so the
  // socket needs its own close.
  void Close() {
    (void)listener->Close();
    (void)pc->Close();
  }
};
// Returns nullopt when the certificate or the socket cannot be made; callers assert on that before
// they use the server.
std::optional<TestServer> StartTestServer(const net::Executor& ex) {
  auto server_tls = TestServerTls();
  if (!server_tls) return std::nullopt;
  auto pc = ListenLoopbackUdp(ex);
  EXPECT_TRUE(pc.has_value());
  if (!pc) return std::nullopt;
  // The listener calls this function once when it is built and again for each new connection,
  // whose options it then changes and moves away. So it returns a fresh ServerOptions each time
  // and shares only the TLS configuration.
  return TestServer{*pc, qe::Listen(*pc, [server_tls] { return ServerOpts(server_tls); })};
}

TEST(DialQuic, DialsThroughTheEngineDialerOnTheCallersSocket) {
  RunCo([]() -> net::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto srv = StartTestServer(ex);
    CO_ASSERT(srv.has_value());
    // The echo task has to be running before the dial, since the test's own coroutine is busy with
    // the client side from here on.
    runtime::Spawn(
        ex,
        [listener = srv->listener]() -> net::Task<void> { co_await EchoFirstStream(*listener); },
        "server");

    auto pd = std::make_shared<RecordingPacketDialer>();
    auto refusing = std::make_shared<RefusingNetDialer>();
    const auto server = srv->pc->LocalAddrPort();
    DialQuicOption opt;
    opt.ConnectionIDLength = 12;
    // (Temporaries stay out of co_await expressions.)
    std::vector<component::dialer::Option> dial_opts =
        component::dialer::testing::WithTestParts({component::dialer::WithNetDialer(refusing)});
    const context::Context ctx;
    // DialQuic gets the server's address as text and must parse it back to the same address and
    // port, which the raddr_ check below compares.
    const std::string address = server.String();
    auto client_tls = TestClientTls("test");
    auto copts = ClientOpts();
    auto d = co_await DialQuic(ctx, address, std::move(dial_opts), pd, client_tls, std::move(copts),
                               opt);
    CO_ASSERT(d.has_value());
    EXPECT_EQ(refusing->calls, 0);
    EXPECT_EQ(pd->network_, "udp");
    EXPECT_EQ(pd->address_, "");
    EXPECT_EQ(pd->raddr_, server);
    // The same object, not just an equal address: the result hands back the very socket the packet
    // dialer opened.
    EXPECT_EQ(d->pc, pd->opened_);
    // The endpoint's Dial returns before the handshake is done only if early data was offered;
    // otherwise it waits for completion.
    EXPECT_TRUE(d->conn->State().handshake_complete);
    auto s = co_await d->conn->OpenStream();
    CO_ASSERT(s.has_value());
    const std::vector<uint8_t> ping = {'d', 'i', 'a', 'l'};
    CO_ASSERT((co_await (*s)->Write(ping)).has_value());
    auto got = co_await ReadToEnd(**s);
    EXPECT_EQ(got, ping);
    // Closing through the wrapper closes both.
    QuicNetConn wrapper(d->conn, d->pc);
    EXPECT_TRUE(wrapper.Close().has_value());
    // ConnImpl::CloseWithError dispatches to the connection's executor, and dispatch runs in place
    // for a caller already there, so the close shows without a wait.
    EXPECT_TRUE(d->conn->Closed().has_value());
    std::vector<uint8_t> buf(64);
    auto r = co_await d->pc->ReadFrom(buf);
    EXPECT_FALSE(r.has_value());
    srv->Close();
  });
}

TEST(DialQuic, FailingStepsReturnTheirErrorAndCloseTheSocket) {
  // Names the one step that is made to fail; the inputs of the other steps stay good, so the error
  // can be traced to that step.
  enum class Step { kAddress, kPacketDialer, kHandshake };
  struct Case {
    const char* name;
    Step step;
  } cases[] = {
      {"address does not parse", Step::kAddress},
      {"packet dialer fails", Step::kPacketDialer},
      {"handshake refused (no common application protocol)", Step::kHandshake},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own run, server and packet dialer, so opened_ always starts out null.
    RunCo([step = c.step]() -> net::Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto srv = StartTestServer(ex);
      CO_ASSERT(srv.has_value());
      const Error dialer_error = Error::New("no socket for you");
      auto pd = std::make_shared<RecordingPacketDialer>(
          step == Step::kPacketDialer ? std::optional(dialer_error) : std::nullopt);
      // The port is not a number, so the dial must fail while reading the address, before the
      // packet dialer is asked for a socket.
      const std::string address =
          step == Step::kAddress ? "127.0.0.1:notaport" : srv->pc->LocalAddrPort().String();
      const context::Context ctx;
      // The argument picks the client's application protocol; "other" shares none with the server,
      // so the TLS handshake itself is refused.
      auto client_tls = TestClientTls(step == Step::kHandshake ? "other" : "test");
      std::vector<component::dialer::Option> dial_opts = component::dialer::testing::WithTestParts();
      const DialQuicOption opt;
      auto copts = ClientOpts();
      auto d = co_await DialQuic(ctx, address, std::move(dial_opts), pd, client_tls,
                                 std::move(copts), opt);
      EXPECT_FALSE(d.has_value());
      if (!d) {
        // Is looks for this particular error, so the dial may add context to it but must not
        // replace it.
        if (step == Step::kPacketDialer) {
          EXPECT_TRUE(Is(d.error(), dialer_error)) << d.error().Text();
        }
        // TLS alert 120 (no_application_protocol) arrives as close code 0x100 + 120 = 0x178.
        // EndError finds it within 0x100 to 0x1ff and wraps ErrConnectionLost with the alert and
        // its reason, hence Is rather than a comparison of texts.
        if (step == Step::kHandshake) {
          // The server refused the handshake: the connection's own error, not a dialer's.
          EXPECT_TRUE(Is(d.error(), quic::ErrConnectionLost())) << d.error().Text();
        }
      }
      if (step == Step::kHandshake) {
        // The socket the packet dialer opened for the failed handshake was closed.
        CO_ASSERT(pd->opened_ != nullptr);
        std::vector<uint8_t> buf(64);
        (void)pd->opened_->SetReadDeadline(net::TimePoint::clock::now() + std::chrono::seconds(5));
        // The deadline keeps the two outcomes apart: a socket still open gives a deadline error
        // after five seconds, a closed one gives ErrClosed.
        auto r = co_await pd->opened_->ReadFrom(buf);
        CO_ASSERT(!r.has_value());
        EXPECT_TRUE(Is(r.error(), net::ErrClosed())) << r.error().Text();
      } else {
        // Null for two reasons: a bad address never reaches the packet dialer, and a failing
        // packet dialer returns before it stores a socket.
        EXPECT_EQ(pd->opened_, nullptr);
      }
      srv->Close();
    });
  }
}

// A connection that keeps the controller installed on it and forwards the rest.
class ControllerProbe final : public quic::Connection {
 public:
  explicit ControllerProbe(quic::ConnectionPtr c) : c_(std::move(c)) {}
  net::Executor GetExecutor() const override { return c_->GetExecutor(); }
  quic::Task<Result<quic::StreamPtr>> OpenStream() override { return c_->OpenStream(); }
  Result<quic::StreamPtr> TryOpenStream() override { return c_->TryOpenStream(); }
  quic::Task<Result<quic::SendStreamPtr>> OpenUniStream() override { return c_->OpenUniStream(); }
  quic::Task<Result<quic::StreamPtr>> AcceptStream() override { return c_->AcceptStream(); }
  quic::Task<Result<quic::ReceiveStreamPtr>> AcceptUniStream() override {
    return c_->AcceptUniStream();
  }
  Status SendDatagram(std::span<const uint8_t> p) override { return c_->SendDatagram(p); }
  quic::Task<Result<std::vector<uint8_t>>> ReceiveDatagram() override {
    return c_->ReceiveDatagram();
  }
  quic::Task<Status> HandshakeComplete() override { return c_->HandshakeComplete(); }
  Status CloseWithError(quic::ApplicationErrorCode code, std::string_view reason) override {
    return c_->CloseWithError(code, reason);
  }
  std::optional<quic::CloseReason> Closed() const override { return c_->Closed(); }
  quic::ConnectionState State() const override { return c_->State(); }
  quic::ConnectionStats Stats() const override { return c_->Stats(); }
  net::NetAddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  net::NetAddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
  void SetCongestionControl(quic::congestion::CongestionControlPtr cc) override {
    // Pointer and window are read before the move below, which leaves cc empty. A null controller
    // is not accepted here, as cc is dereferenced.
    installed = cc.get();
    window = cc->GetCongestionWindow();
    ++installs;
    c_->SetCongestionControl(std::move(cc));
  }
  // Does not own the controller, which belongs to the wrapped connection after the call.
  const quic::congestion::CongestionControl* installed = nullptr;
  ByteCount window = 0;
  int installs = 0;

 private:
  quic::ConnectionPtr c_;
};

// Names match exactly, case included: "cubic" installs a controller, while "Cubic", "reno" and the
// empty name leave the connection as it was.
TEST(SetCongestionController, InstallsWhatTheNameSelects) {
  struct Case {
    const char* name;
    // Zero selects the default of 1280 bytes, so "cubic" starts with 32 * 1280 = 40960 bytes,
    // while "new_reno" with 1200 starts with 32 * 1200 = 38400.
    ByteCount packet_size;
    bool installed;
    ByteCount window;
  } cases[] = {
      {"cubic", 0, true, 32 * 1280},
      {"new_reno", 1200, true, 32 * 1200},
      {"Cubic", 0, false, 0},
      {"reno", 0, false, 0},
      {"", 0, false, 0},
      {"bbr_orvane_v3", 0, false, 0},
      {"bbr", 0, true, 32 * 1280},
      {"bbr_orvane_v2", 1350, true, 32 * 1350},
      // The first BBR sender counts its window in 1280-byte units whatever the packet size.
      {"bbr_orvane_v1", 1350, true, 32 * 1280},
  };
  // The context is never run: installing a controller takes effect within the call, so the checks
  // can follow directly.
  asio::io_context io;
  auto pair = quic::NewFakeQuicPair(io.get_executor(), {}, orvane::clock::System());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fake connection, but a new probe per case starts its count at zero, so
    // an install left by an earlier row is not counted.
    ControllerProbe probe(pair.first);
    SetCongestionController(probe, c.name, 0, "standard", c.packet_size);
    EXPECT_EQ(probe.installs, c.installed ? 1 : 0);
    if (c.installed) {
      EXPECT_EQ(probe.window, c.window);
    }
  }
}

}  // namespace
}  // namespace orvane::transport::quic::dial
