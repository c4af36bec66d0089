// Test doubles for the tunnel's neighbours: outbound connections that carry a chain, and scripted
// outbounds. Header only, for *_test.cpp files.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "common/net/dialer.h"
#include "common/net/pipe.h"
#include "common/net/udp.h"
#include "constant/adapters.h"

namespace orvane::tunnel::testing {

namespace asio = boost::asio;
using constant::Task;

// An outbound stream connection: the socket (or pipe) and the chain of the outbound that made it.
// It adds nothing to the bytes, so a relay may look through it.
class ChainConn final : public constant::Conn {
 public:
  // name becomes the first entry of chain_, and each AppendToChains call adds one behind it. Made
  // by "a" and then appended to by a group "g", the chain reads {a, g}.
  ChainConn(net::ConnPtr c, std::string name) : chain_{std::move(name)}, c_(std::move(c)) {}
  net::Executor GetExecutor() const override { return c_->GetExecutor(); }
  // Read and Write are not coroutines: they hand back the wrapped connection's own task, so
  // results and errors arrive unchanged.
  Task<Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  Status Close() override { return c_->Close(); }
  net::NetAddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  net::NetAddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
  Status SetReadDeadline(net::TimePoint t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return c_->SetWriteDeadline(t); }
  // Together with the two answers below, this lets a caller skip the wrapper and work on c_
  // directly. That holds only while Read and Write change no bytes and keep none buffered or
  // counted here.
  net::ConnPtr Upstream() const override { return c_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  const constant::Chain& Chains() const override { return chain_; }
  const constant::Chain& ProviderChains() const override { return providers_; }
  std::string RemoteDestination() const override { return remote_; }

  // These three are public, so a test can set or inspect them directly; providers_ and remote_
  // stay empty until it does.
  constant::Chain chain_;
  constant::Chain providers_;
  std::string remote_;

 private:
  net::ConnPtr c_;
};

// The datagram twin of ChainConn, with the same forwarding and the same chain rule. It gives no
// Replaceable answers, its remote destination is fixed as empty, and ResolveUDP has logic of its
// own.
class ChainPacketConn final : public constant::PacketConn {
 public:
  ChainPacketConn(net::PacketConnPtr c, std::string name)
      : chain_{std::move(name)}, c_(std::move(c)) {}
  net::Executor GetExecutor() const override { return c_->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override { return c_->ReadFrom(b); }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& a) override {
    return c_->WriteTo(b, a);
  }
  Task<Result<net::Datagram>> WaitReadFrom() override { return c_->WaitReadFrom(); }
  Status Close() override { return c_->Close(); }
  net::NetAddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  Status SetReadDeadline(net::TimePoint t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return c_->SetWriteDeadline(t); }
  net::PacketConnPtr Upstream() const override { return c_; }
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  const constant::Chain& Chains() const override { return chain_; }
  const constant::Chain& ProviderChains() const override { return providers_; }
  std::string RemoteDestination() const override { return {}; }
  // Names are not resolved here: a flow to a name fails its datagram.
  Task<Status> ResolveUDP(const context::Context&, constant::Metadata& m) override {
    // m is only checked, never filled in: with a valid dst_ip the flow goes on, while a Metadata
    // that carries just a host name gets the failure below.
    if (m.dst_ip.IsValid()) co_return Ok();
    co_return Fail("no resolver in this outbound");
  }

  constant::Chain chain_;
  constant::Chain providers_;

 private:
  net::PacketConnPtr c_;
};

// An outbound whose dials are functions of the test.
class FakeProxy : public constant::Proxy {
 public:
  using DialFn = std::function<Task<Result<constant::ConnPtr>>(const context::Context&,
                                                               const constant::Metadata&)>;
  using ListenFn = std::function<Task<Result<constant::PacketConnPtr>>(
      const context::Context&, const constant::Metadata&)>;

  FakeProxy(std::string name, constant::AdapterType type) : name_(std::move(name)), type_(type) {}

  // Set dial and listen before the proxy is used. A coroutine lambda reads its captures from the
  // object stored here, so replacing the function or destroying the proxy while a call is
  // suspended leaves that call with dead captures.
  DialFn dial;
  ListenFn listen;
  // Only what SupportUDP reports; ListenPacketContext does not look at it, so listen still runs
  // with udp = false.
  bool udp = true;
  // Unwrap returns this whatever the metadata; it is null unless the test sets it.
  constant::ProxyPtr unwrap;  // a group's current choice
  // Atomic, so a test may read it while dials run on other threads.
  std::atomic<int> dials{0};

  std::string Addr() const override { return {}; }
  Status Close() override { return Ok(); }
  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override {
    // Counted before the check for an empty dial, so a refused attempt counts too: one call
    // without dial set leaves dials at 1. ListenPacketContext counts nothing.
    ++dials;
    if (!dial) co_return Fail("no dial");
    co_return co_await dial(ctx, m);
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override {
    // Calling an empty std::function would throw std::bad_function_call; the check turns that into
    // an ordinary failed Result.
    if (!listen) co_return Fail("no listen");
    co_return co_await listen(ctx, m);
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return udp; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return type_; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return unwrap; }
  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(const std::string&) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(const std::string&) const override { return 65535; }
  Task<Result<uint16_t>> URLTest(const context::Context&, std::string,
                                 constant::StatusRanges) override {
    co_return Fail("no test");
  }

 private:
  std::string name_;
  constant::AdapterType type_;
};

}  // namespace orvane::tunnel::testing
