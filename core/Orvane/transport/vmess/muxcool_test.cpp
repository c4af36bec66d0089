/*
 * Runs ServeMux over an in-memory pipe, with the test as the client: it writes hand-built frames
 * at one end and decodes the server's frames at the other. Served keeps the session going in the
 * background and later yields its final status, while the handlers from EchoOptions note in a
 * shared Seen what reached them. Replies are read one at a time from a single stream, so the order
 * of the reads is itself part of what the tests check.
 */
#include "transport/vmess/muxcool.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <optional>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "transport/vmess/vmess_internal.h"

namespace orvane::transport::vmess {
namespace {

using net::Task;
using net::nettest::RunCo;
using Bytes = std::vector<uint8_t>;

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One client frame: meta (id, status, option, extra) and, with data, its length and bytes.
Bytes Frame(uint16_t id, uint8_t status, const Bytes& extra, const Bytes* data = nullptr) {
  // The meta length counts the id, status and option bytes plus extra, but not its own two bytes.
  // Frame(0, 4, {}) gives 00 04 00 00 04 00.
  const size_t meta = 4 + extra.size();
  Bytes f = {uint8_t(meta >> 8), uint8_t(meta), uint8_t(id >> 8), uint8_t(id), status,
             uint8_t(data ? 1 : 0)};
  f.insert(f.end(), extra.begin(), extra.end());
  // A null pointer leaves out the length field along with the option bit; a pointer to empty data
  // would still send a length of 0.
  if (data) {
    f.push_back(uint8_t(data->size() >> 8));
    f.push_back(uint8_t(data->size()));
    f.insert(f.end(), data->begin(), data->end());
  }
  return f;
}

// `network ‖ port ‖ type ‖ address` of a New frame.
Bytes Target(uint8_t network, const char* hostport) {
  Bytes b = {network};
  // The server encodes a reply's source with the same AppendMuxAddress, so a reply's extra can be
  // compared with Target directly.
  AppendMuxAddress(b, netip::SocksAddr::Parse(hostport));
  return b;
}

// A decoded server frame; extra is whatever follows the four fixed meta bytes, which is the source
// address in a UDP reply and empty in a TCP Keep or an End.
struct Parsed {
  uint16_t id = 0;
  uint8_t status = 0, opt = 0;
  Bytes extra, data;
};

// Reads one server frame.
Task<Result<Parsed>> ReadServerFrame(ExactReader& r) {
  auto h = co_await r.Get(2);
  if (!h) co_return Fail(h.error());
  const size_t len = size_t((*h)[0]) << 8 | (*h)[1];
  auto m = co_await r.Get(len);
  if (!m) co_return Fail(m.error());
  // The meta is copied out before the reader is asked for more, so the result does not depend on
  // what m refers to after the next Get.
  Parsed p;
  p.id = uint16_t((*m)[0] << 8 | (*m)[1]);
  p.status = (*m)[2];
  p.opt = (*m)[3];
  p.extra.assign(m->begin() + 4, m->end());
  // Without this bit the frame stops at its meta, as the server's End does; reading a length
  // anyway would swallow the start of the next frame.
  if (p.opt & 1) {
    auto l = co_await r.Get(2);
    if (!l) co_return Fail(l.error());
    auto d = co_await r.Get(size_t((*l)[0]) << 8 | (*l)[1]);
    if (!d) co_return Fail(d.error());
    p.data.assign(d->begin(), d->end());
  }
  co_return p;
}

// A session served in the background; Result waits for its end.
class Served {
 public:
  Served(const net::Executor& ex, net::ConnPtr carrier, MuxServerOptions o)
      : done_(std::make_shared<std::optional<Status>>()) {
    // The task holds its own reference to the status slot, so it can store the result even after
    // the Served object is gone.
    runtime::Spawn(
        ex,
        [done = done_, carrier, o]() -> Task<void> { *done = co_await ServeMux(carrier, o); },
        "test mux session");
  }
  // Polls every millisecond, and the timer wait lets the session's tasks run in between. The
  // session must have a reason to end, such as a closed client or a malformed frame, or this waits
  // forever.
  Task<Status> Result() {
    net::asio::steady_timer t(co_await net::asio::this_coro::executor);
    while (!*done_) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(net::asio::use_awaitable);
    }
    co_return **done_;
  }

 private:
  // Empty while the session still runs.
  std::shared_ptr<std::optional<Status>> done_;
};

// What the handlers saw.
struct Seen {
  std::vector<std::string> streams, flows;  // destinations
  std::vector<std::string> datagram_to;     // per datagram: the destination it named
};

// Handlers that echo: a stream writes back what it reads until EOF (and records that it saw
// EOF); a flow answers each datagram from 192.0.2.7:53 with "re:" + payload.
MuxServerOptions EchoOptions(std::shared_ptr<Seen> seen, std::shared_ptr<bool> stream_eof) {
  MuxServerOptions o;
  o.clock = clock::System();
  o.stream = [seen, stream_eof](net::ConnPtr s, netip::SocksAddr dest) -> Task<void> {
    seen->streams.push_back(dest.String());
    Bytes buf(4096);
    for (;;) {
      auto n = co_await s->Read(buf);
      // Any read error ends the loop, but only a plain EOF sets the flag, which tells a client's
      // End apart from other failures.
      if (!n) {
        *stream_eof = Is(n.error(), net::ErrEOF());
        break;
      }
      if (!co_await s->Write(std::span(buf).first(*n))) break;
    }
    (void)s->Close();
  };
  o.packet = [seen](net::PacketConnPtr pc, netip::SocksAddr dest) -> Task<void> {
    seen->flows.push_back(dest.String());
    Bytes buf(2048);
    // Differs from each destination the test uses, so a reply naming it proves that the address
    // came from WriteTo and not from the flow.
    const auto from = netip::UDPAddrFrom(netip::MustParseAddrPort("192.0.2.7:53"));
    for (;;) {
      auto r = co_await pc->ReadFrom(buf);
      if (!r) break;
      // On this side addr is the destination the client gave the datagram, not a sender.
      seen->datagram_to.push_back(r->addr ? r->addr->String() : "");
      Bytes reply = Text("re:");
      reply.insert(reply.end(), buf.begin(), buf.begin() + long(r->n));
      if (!co_await pc->WriteTo(reply, *from)) break;
    }
  };
  return o;
}

TEST(MuxCoolServer, StreamsAndFlowsEachWithTheirOwnIdAndEnd) {
  auto seen = std::make_shared<Seen>();
  auto eof = std::make_shared<bool>(false);
  RunCo([&]() -> Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    auto [client, server] = net::Pipe(ex, clock::System(), 1 << 20);
    Served served(ex, server, EchoOptions(seen, eof));
    ExactReader r(client);
    // A TCP sub-connection opened with data, then more data in a Keep frame.
    const Bytes hello = Text("hello"), more = Text(" again");
    const Bytes f1 = Frame(1, 1, Target(1, "example.com:443"), &hello);
    (void)co_await client->Write(f1);
    // The echo shows that data carried by the New frame itself reaches the handler.
    auto a = co_await ReadServerFrame(r);
    EXPECT_TRUE(a && a->id == 1 && a->status == 2 && a->data == hello);
    const Bytes f2 = Frame(1, 2, {}, &more);
    (void)co_await client->Write(f2);
    auto b = co_await ReadServerFrame(r);
    EXPECT_TRUE(b && b->id == 1 && b->status == 2 && b->data == more);

    // A UDP sub-connection with a global id (XUDP), then a Keep naming another destination; a
    // Keep without an address goes to the flow's first destination.
    const Bytes d1 = Text("q1"), d2 = Text("q2"), d3 = Text("q3");
    Bytes xudp_new = Target(2, "10.0.0.1:53");
    // Eight bytes after the address take the place of the global id; the server uses only the
    // destination, so their value does not matter.
    xudp_new.insert(xudp_new.end(), 8, 0xab);
    const Bytes f3 = Frame(2, 1, xudp_new, &d1), f4 = Frame(2, 2, Target(2, "10.0.0.2:5353"), &d2),
                f5 = Frame(2, 2, {}, &d3);
    (void)co_await client->Write(f3);
    (void)co_await client->Write(f4);
    (void)co_await client->Write(f5);
    // One handler takes datagrams from a first-in, first-out queue and answers each before reading
    // the next, so the replies keep the order sent.
    for (const char* want : {"re:q1", "re:q2", "re:q3"}) {
      auto u = co_await ReadServerFrame(r);
      EXPECT_TRUE(u && u->id == 2 && u->status == 2 && u->data == Text(want)) << want;
      // The reply names its source: UDP, 192.0.2.7:53.
      EXPECT_TRUE(u && u->extra == Target(2, "192.0.2.7:53")) << want;
    }

    // Data for an id nobody has: the server answers End for it.
    const Bytes lost = Text("x");
    // The End is provoked by the data: a Keep without data for an unknown id gets no answer.
    const Bytes f6 = Frame(9, 2, {}, &lost);
    (void)co_await client->Write(f6);
    auto e = co_await ReadServerFrame(r);
    EXPECT_TRUE(e && e->id == 9 && e->status == 3);

    // The client ends id 1: its handler reads EOF, and no End comes back for an id already ended.
    // A KeepAlive is read and dropped.
    const Bytes f7 = Frame(1, 3, {}), f8 = Frame(0, 4, {}), ping = Text("p");
    const Bytes f9 = Frame(3, 1, Target(1, "example.org:80"), &ping);
    (void)co_await client->Write(f7);
    (void)co_await client->Write(f8);
    (void)co_await client->Write(f9);
    // Id 3 must be the very next frame. An End for id 1 or an answer to the KeepAlive would arrive
    // first and fail this check.
    auto p = co_await ReadServerFrame(r);
    EXPECT_TRUE(p && p->id == 3 && p->data == ping) << (p ? int(p->id) : -1);
    (void)client->Close();
    // The closed client ends the session's reading with EOF or a closed error, and the session
    // reports both as success.
    auto st = co_await served.Result();
    EXPECT_TRUE(st) << st.error().Text();
  });
  EXPECT_TRUE(*eof);
  EXPECT_EQ(seen->streams, (std::vector<std::string>{"example.com:443", "example.org:80"}));
  EXPECT_EQ(seen->flows, (std::vector<std::string>{"10.0.0.1:53"}));
  // The third entry is the fallback: that Keep had no address, so the flow's first destination
  // stands in.
  EXPECT_EQ(seen->datagram_to,
            (std::vector<std::string>{"10.0.0.1:53", "10.0.0.2:5353", "10.0.0.1:53"}));
}

TEST(MuxCoolServer, TheHandlerClosingAStreamSendsEnd) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    auto [client, server] = net::Pipe(ex, clock::System(), 1 << 20);
    MuxServerOptions o;
    o.clock = clock::System();
    o.stream = [](net::ConnPtr s, netip::SocksAddr) -> Task<void> {
      const Bytes bye = Text("bye");
      (void)co_await s->Write(bye);
      (void)s->Close();
    };
    Served served(ex, server, o);
    ExactReader r(client);
    const Bytes f = Frame(5, 1, Target(1, "example.com:443"));
    (void)co_await client->Write(f);
    auto a = co_await ReadServerFrame(r);
    EXPECT_TRUE(a && a->id == 5 && a->status == 2 && a->data == Text("bye"));
    // The pump sends what the handler wrote before it sees the close, so End follows the data. It
    // is sent because id 5 is still registered; an id the client ended is removed first and gets
    // none.
    auto b = co_await ReadServerFrame(r);
    EXPECT_TRUE(b && b->id == 5 && b->status == 3);
    (void)client->Close();
    (void)co_await served.Result();
  });
}

TEST(MuxCoolServer, MalformedFramesEndTheSession) {
  struct Case {
    const char* name;
    Bytes input;
  };
  Bytes huge = {0x02, 0x01};  // meta length 513
  // The body is supplied in full, so the failure can only come from the length, one above the
  // accepted 512, and not from missing bytes.
  huge.resize(2 + 513);
  // The last case gives port 80 and address type 1, IPv4, but only one of the four address bytes.
  const Case cases[] = {
      {"meta shorter than four bytes", {0x00, 0x03, 0x00, 0x01, 0x01}},
      {"meta longer than 512 bytes", huge},
      {"unknown status", Frame(1, 7, {})},
      {"New without a target", Frame(1, 1, {})},
      {"New for an unknown network", Frame(1, 1, Target(3, "example.com:1"))},
      {"New with a cut address", Frame(1, 1, {1, 0, 80, 1, 127})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A malformed frame ends the whole session, so each case needs its own pipe and session.
    RunCo([&]() -> Task<void> {
      auto ex = co_await net::asio::this_coro::executor;
      auto [client, server] = net::Pipe(ex, clock::System(), 1 << 20);
      Served served(ex, server, EchoOptions(std::make_shared<Seen>(), std::make_shared<bool>()));
      (void)co_await client->Write(c.input);
      // The client is still open here, so the session has to end because of the frame alone.
      auto st = co_await served.Result();
      EXPECT_FALSE(st);
      if (!st) {
        EXPECT_EQ(st.error().Text().rfind("mux: ", 0), 0u) << st.error().Text();
      }
      (void)client->Close();
    });
  }
}

}  // namespace
}  // namespace orvane::transport::vmess
