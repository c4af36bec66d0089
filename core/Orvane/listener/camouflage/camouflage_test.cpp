#include "listener/camouflage/camouflage.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "log/log_testing.h"

namespace orvane::listener::camouflage {
namespace {

using net::nettest::RunCo;

// A client connection whose layer handshake faults at its first step.
class FaultingConn final : public net::ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  net::Executor GetExecutor() const override { throw std::runtime_error("the client went wrong"); }
  Status Close() override {
    closed = true;
    return ForwardingConn::Close();
  }
  bool closed = false;
};

// A fault inside the TLSMirror handshake is logged with the layer's text and drops the
// connection: nothing reaches the inbound.
TEST(CamouflageLayer, AFaultInTheMirrorHandshakeIsReportedAndDropsTheConnection) {
  log::testing::LogRecorder logs;
  (void)logs.Sync();
  config::TLSMirrorSettings s;
  s.primary_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  s.dest = "127.0.0.1:9";
  auto layer = TLSMirrorLayer({.tlsmirror = &s}, nullptr, clock::System());
  ASSERT_TRUE(layer) << layer.error().Text();
  std::shared_ptr<FaultingConn> conn;
  net::ConnPtr out;
  RunCo([&]() -> net::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, clock::System());
    conn = std::make_shared<FaultingConn>(a);
    adapter::inbound::Additions adds;
    out = co_await Handshake(conn, *layer, adds, std::chrono::seconds(1));
    (void)b->Close();
  });
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(conn->closed);
  const auto lines = logs.With("tlsmirror server panic: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("the client went wrong"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace orvane::listener::camouflage
