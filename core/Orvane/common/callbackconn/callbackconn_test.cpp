#include "common/callbackconn/callbackconn.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <thread>

#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "common/testsupport/wait_testing.h"
#include "constant/adapter_type.h"

namespace orvane::callbackconn {
namespace {

using namespace std::chrono_literals;
template <class T>
using Task = constant::Task<T>;
namespace asio = boost::asio;
using net::nettest::AsBytes;
using net::nettest::RunCo;
using net::nettest::Sleep;

// An outbound connection over a plain socket, with its chains, counting closes.
class ChainedConn final : public constant::Conn {
 public:
  explicit ChainedConn(net::ConnPtr c) : c_(std::move(c)) {}
  net::Executor GetExecutor() const override { return c_->GetExecutor(); }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  Status Close() override {
    closes++;
    return c_->Close();
  }
  net::NetAddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  net::NetAddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
  Status SetReadDeadline(net::TimePoint t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return c_->SetWriteDeadline(t); }
  void AppendToChains(const constant::ProxyAdapter& a) override {
    chain_.push_back(a.Name());
    providers_.push_back(a.ProxyInfo().provider_name);
  }
  const constant::Chain& Chains() const override { return chain_; }
  const constant::Chain& ProviderChains() const override { return providers_; }
  std::string RemoteDestination() const override { return "127.0.0.1"; }
  std::atomic<int> closes{0};

 private:
  net::ConnPtr c_;
  constant::Chain chain_, providers_;
};

class NamedAdapter final : public constant::ProxyAdapter {
 public:
  std::string Addr() const override { return ""; }
  Status Close() override { return Ok(); }
  Task<Result<constant::ConnPtr>> DialContext(const context::Context&,
                                              const constant::Metadata&) override {
    co_return Fail("unused");
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context&,
                                                            const constant::Metadata&) override {
    co_return Fail("unused");
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return "HK-01"; }
  constant::ProxyInfo ProxyInfo() const override { return {.provider_name = "sub"}; }
  bool SupportUDP() const override { return false; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType::kDirect; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
};

TEST(FirstWriteCallBack, FiresOnceWithTheErrorOfAWriteAfterAPeerReset) {
  RunCo([]() -> Task<void> {
    auto [c, s] = co_await net::nettest::LoopbackTcpPair();
    // The peer resets: linger 0 makes its close send RST.
    auto* server = dynamic_cast<net::TCPConn*>(s.get());
    server->Socket().set_option(asio::socket_base::linger(true, 0));
    s->Close();
    co_await Sleep(30ms);

    std::vector<Error> calls;
    auto base = std::make_shared<ChainedConn>(c);
    auto w = NewFirstWriteCallBackConn(base, [&](const Error& e) { calls.push_back(e); });
    EXPECT_TRUE(w->ReaderReplaceable());
    EXPECT_FALSE(w->WriterReplaceable());
    auto r1 = co_await w->Write(AsBytes("first"));
    EXPECT_FALSE(r1.has_value());
    auto r2 = co_await w->Write(AsBytes("second"));
    EXPECT_FALSE(r2.has_value());
    (void)co_await w->WriteBuffer(buf::NewPacket());
    EXPECT_EQ(calls.size(), 1u);
    if (!calls.empty() && !r1) {
      EXPECT_TRUE(calls[0]);
      EXPECT_EQ(calls[0], r1.error()) << "the callback gets the write's own error";
    }
    EXPECT_TRUE(w->WriterReplaceable());
  });
}

TEST(FirstWriteCallBack, WriteBufferCountsAsTheFirstWrite) {
  RunCo([]() -> Task<void> {
    auto [c, s] = co_await net::nettest::LoopbackTcpPair();
    int calls = 0;
    Error seen = Error::New("unset");
    auto w = NewFirstWriteCallBackConn(std::make_shared<ChainedConn>(c), [&](const Error& e) {
      calls++;
      seen = e;
    });
    buf::Buffer b = buf::NewPacket();
    (void)b.Write(AsBytes("abc"));
    EXPECT_TRUE((co_await w->WriteBuffer(std::move(b))).has_value());
    EXPECT_TRUE((co_await w->Write(AsBytes("def"))).has_value());
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(seen) << "a successful first write reports no error";
    uint8_t got[6];
    size_t n = 0;
    while (n < 6) {
      auto r = co_await s->Read(std::span<uint8_t>(got + n, 6 - n));
      if (!r) break;
      n += *r;
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), n), "abcdef");
  });
}

TEST(CloseCallback, ConcurrentClosesRunTheFunctionOnceAndWaitForIt) {
  runtime::WorkerPool workers(1);
  std::promise<net::nettest::ConnPair> made;
  runtime::Spawn(workers.Next(),
                 [&]() -> Task<void> { made.set_value(co_await net::nettest::LoopbackTcpPair()); });
  auto [c, s] = made.get_future().get();
  auto base = std::make_shared<ChainedConn>(c);
  constexpr int kClosers = 8;
  std::atomic<int> runs{0};
  std::atomic<bool> func_done{false};
  std::array<std::atomic<pid_t>, kClosers> tids{};
  std::array<std::atomic<bool>, kClosers> returned{};
  // The function lasts until every other closer has come and waits for it (asleep), or has
  // wrongly returned without it.
  auto w = NewCloseCallbackConn(base, [&] {
    runs++;
    const pid_t me = testsupport::ThreadId();
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      for (int i = 0; i < kClosers; ++i) {
        const pid_t t = tids[i];
        if (!t || (t != me && !returned[i] && !testsupport::ThreadAsleep(t))) return false;
      }
      return true;
    }));
    func_done = true;
  });
  std::vector<std::thread> ts;
  std::atomic<int> returned_early{0}, ok{0};
  for (int i = 0; i < kClosers; i++) {
    ts.emplace_back([&, i] {
      tids[i] = testsupport::ThreadId();
      auto r = w->Close();
      if (!func_done) returned_early++;
      if (r) ok++;
      returned[i] = true;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(returned_early.load(), 0);
  EXPECT_EQ(base->closes.load(), 8) << "every Close reaches the wrapped connection";
  EXPECT_EQ(ok.load(), 1) << "only the first close of the socket succeeds";
  workers.Stop();
}

TEST(CloseCallback, PacketConnAndChainsPassThrough) {
  RunCo([]() -> Task<void> {
    auto [c, s] = co_await net::nettest::LoopbackTcpPair();
    auto base = std::make_shared<ChainedConn>(c);
    int runs = 0;
    auto w = NewCloseCallbackConn(base, [&] { runs++; });
    w->AppendToChains(NamedAdapter());
    EXPECT_EQ(base->Chains(), constant::Chain{"HK-01"});
    EXPECT_EQ(w->ProviderChains(), constant::Chain{"sub"});
    EXPECT_EQ(w->Upstream(), base);
    EXPECT_TRUE(w->Close().has_value());
    EXPECT_FALSE(w->Close().has_value()) << "a repeated close reports what the socket says";
    EXPECT_EQ(runs, 1);

    class ChainedPacket final : public constant::ForwardingPacketConn {
     public:
      using ForwardingPacketConn::ForwardingPacketConn;
    };
    class Bare final : public constant::PacketConn {
     public:
      explicit Bare(net::PacketConnPtr p) : p_(std::move(p)) {}
      net::Executor GetExecutor() const override { return p_->GetExecutor(); }
      Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
        return p_->ReadFrom(b);
      }
      Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& a) override {
        return p_->WriteTo(b, a);
      }
      Status Close() override { return p_->Close(); }
      net::NetAddrPtr LocalAddr() const override { return p_->LocalAddr(); }
      Status SetReadDeadline(net::TimePoint t) override { return p_->SetReadDeadline(t); }
      Status SetWriteDeadline(net::TimePoint t) override { return p_->SetWriteDeadline(t); }
      void AppendToChains(const constant::ProxyAdapter&) override {}
      const constant::Chain& Chains() const override { return chain_; }
      const constant::Chain& ProviderChains() const override { return chain_; }
      std::string RemoteDestination() const override { return ""; }
      Task<Status> ResolveUDP(const context::Context&, constant::Metadata&) override {
        co_return Ok();
      }

     private:
      net::PacketConnPtr p_;
      constant::Chain chain_;
    };
    auto udp = net::UDPConn::Listen(co_await asio::this_coro::executor,
                                    netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    int pruns = 0;
    auto pw = NewCloseCallbackPacketConn(std::make_shared<Bare>(*udp), [&] { pruns++; });
    auto sent = co_await pw->WriteTo(AsBytes("dgram"), *pw->LocalAddr());
    EXPECT_EQ(sent.value_or(0), 5u);
    auto d = co_await pw->WaitReadFrom();
    EXPECT_EQ(d ? d->data.Len() : 0u, 5u);
    EXPECT_TRUE(pw->Close().has_value());
    EXPECT_FALSE(pw->Close().has_value());
    EXPECT_EQ(pruns, 1);
  });
}

}  // namespace
}  // namespace orvane::callbackconn
