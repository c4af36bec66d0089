#include "common/httputils/httputils.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/net/tcp.h"

namespace orvane::httputils {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string Text(const NetAddrPtr& a) { return a ? a->Network() + " " + a->String() : "<none>"; }

// A connected loopback pair: the dialing side and the accepted side.
struct Pair {
  asio::io_context io;
  std::shared_ptr<net::TCPConn> client, server;
  Pair() {
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket c(io);
    c.connect(acc.local_endpoint());
    server = net::TCPConn::New(acc.accept(), orvane::clock::System());
    client = net::TCPConn::New(std::move(c), orvane::clock::System());
  }
};

TEST(SetAddrFromRequest, RemoteAddressTexts) {
  const NetAddrPtr before = netip::TCPAddrFrom(netip::MustParseAddrPort("198.51.100.9:1"));
  struct Case {
    std::string remote;
    std::string want;  // "" : left as it was
  } cases[] = {
      {"[::ffff:10.0.0.1]:8080", "tcp 10.0.0.1:8080"},
      {"192.0.2.5:443", "tcp 192.0.2.5:443"},
      {"[2001:db8::1]:80", "tcp [2001:db8::1]:80"},
      {"[fe80::1%eth0]:53", "tcp [fe80::1%eth0]:53"},
      {"example.com:443", "tcp :443"},
      {"192.0.2.5:http", "tcp 192.0.2.5:0"},
      {"192.0.2.5:65536", "tcp 192.0.2.5:0"},
      {":7", "tcp :7"},
      {"", ""},
      {"192.0.2.5", ""},
      {"2001:db8::1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    NetAddr addr{before, nullptr};
    SetAddrFromRequest(addr, Request{c.remote, context::Background()});
    if (c.want.empty()) {
      EXPECT_EQ(addr.RemoteAddr(), before);
    } else {
      EXPECT_EQ(Text(addr.RemoteAddr()), c.want);
    }
    EXPECT_EQ(addr.LocalAddr(), nullptr);
  }
}

TEST(SetAddrFromRequest, LocalAddressFromContextValue) {
  const NetAddrPtr before = netip::TCPAddrFrom(netip::MustParseAddrPort("198.51.100.9:1"));
  const NetAddrPtr local = netip::TCPAddrFrom(netip::MustParseAddrPort("127.0.0.1:8443"));
  const context::Context bg = context::Background();

  NetAddr addr{before, before};
  SetAddrFromRequest(addr, Request{"", bg});
  EXPECT_EQ(addr.RemoteAddr(), before);
  EXPECT_EQ(addr.LocalAddr(), before);

  SetAddrFromRequest(addr,
                     Request{"", context::WithValue(bg, LocalAddrContextKey(), NetAddrPtr())});
  EXPECT_EQ(addr.LocalAddr(), before);

  // Found through a descendant context too.
  auto [child, cancel] = context::WithCancel(context::WithValue(bg, LocalAddrContextKey(), local));
  SetAddrFromRequest(addr, Request{"", child});
  EXPECT_EQ(addr.LocalAddr(), local);
  EXPECT_EQ(addr.RemoteAddr(), before);
  cancel();
}

TEST(SetAddrFromRequest, ServerRequestOverLoopback) {
  Pair p;
  NetAddr addr;
  SetAddrFromRequest(addr, ServerRequest(context::Background(), *p.server));
  EXPECT_EQ(Text(addr.RemoteAddr()), Text(p.client->LocalAddr()));
  EXPECT_EQ(Text(addr.LocalAddr()), Text(p.client->RemoteAddr()));
}

TEST(NewAddrContext, EveryObtainedConnectionFillsTheRecord) {
  Pair a, b;
  auto addr = std::make_shared<NetAddr>();
  context::Context ctx = NewAddrContext(addr, context::Background());

  TraceGotConn(ctx, {a.client});
  EXPECT_EQ(Text(addr->LocalAddr()), Text(a.client->LocalAddr()));
  EXPECT_EQ(Text(addr->RemoteAddr()), Text(a.server->LocalAddr()));

  TraceGotConn(ctx, {b.server, true});
  EXPECT_EQ(Text(addr->LocalAddr()), Text(b.server->LocalAddr()));
  EXPECT_EQ(Text(addr->RemoteAddr()), Text(b.client->LocalAddr()));

  // A context without the trace leaves the record alone.
  TraceGotConn(context::Background(), {a.client});
  EXPECT_EQ(Text(addr->LocalAddr()), Text(b.server->LocalAddr()));

  // A record that is gone is not written (the asan preset flags a write into freed memory).
  addr.reset();
  TraceGotConn(ctx, {a.client});
}

TEST(NewAddrContext, KeepsTracesAndCancellationOfTheParent) {
  Pair p;
  std::vector<std::string> calls;
  auto [parent, cancel] = context::WithCancel(context::Background());
  context::Context traced = WithClientTrace(parent, ClientTrace{[&](const GotConnInfo& i) {
                                              calls.push_back("outer " + Text(i.Conn->LocalAddr()));
                                            }});
  auto addr = std::make_shared<NetAddr>();
  context::Context ctx = NewAddrContext(addr, traced);
  TraceGotConn(ctx, {p.client});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "outer " + Text(p.client->LocalAddr()));
  EXPECT_EQ(Text(addr->LocalAddr()), Text(p.client->LocalAddr()));

  cancel();
  EXPECT_EQ(ctx.Err(), context::Canceled());
}

// Transports with some of the closing capabilities; each records what was called.
struct Log {
  std::vector<std::string> calls;
};
class FullTransport : public closeIdleTransport, public closeHttp2Connections, public Closer {
 public:
  explicit FullTransport(Log& l) : l_(l) {}
  void CloseIdleConnections() override { l_.calls.push_back("idle"); }
  void CloseHttp2Connections() override { l_.calls.push_back("http2"); }
  Status Close() override {
    l_.calls.push_back("close");
    return Fail("already closed");
  }

 private:
  Log& l_;
};
class Http2Only : public closeHttp2Connections {
 public:
  explicit Http2Only(Log& l) : l_(l) {}
  void CloseHttp2Connections() override { l_.calls.push_back("http2"); }

 private:
  Log& l_;
};
class NoCapability {
 public:
  virtual ~NoCapability() = default;
};

TEST(CloseTransport, UsesEachCapabilityInOrder) {
  Log full, h2;
  FullTransport f(full);
  CloseTransport(f);
  EXPECT_EQ(full.calls, (std::vector<std::string>{"idle", "http2", "close"}));

  // Capabilities are found behind the static type the caller holds.
  Http2Only h(h2);
  closeHttp2Connections& as_base = h;
  CloseTransport(as_base);
  Closer& closer = f;
  full.calls.clear();
  CloseTransport(closer);
  EXPECT_EQ(h2.calls, (std::vector<std::string>{"http2"}));
  EXPECT_EQ(full.calls, (std::vector<std::string>{"idle", "http2", "close"}));

  NoCapability none;
  CloseTransport(none);  // nothing to call
}

}  // namespace
}  // namespace orvane::httputils
