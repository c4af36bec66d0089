/*
 * Drives both HTTP/3 roles against each other, or one role against a hand-written byte stream,
 * over a connected FakeQuic pair. RunPair hands the two QUIC ends to a test coroutine and runs the
 * event loop until the work is done or time is up. Server coroutines are spawned beside the test
 * body and interleave with it at each co_await, so a step that waits for the peer relies on the
 * other side reaching its matching step. Expectations inside coroutines record a failure and go
 * on, so the code checks results again before using them.
 */
#include "transport/http3/conn.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/runtime/runtime.h"
#include "transport/quic/fake/fake_quic.h"

namespace orvane::transport::http3 {
namespace {

namespace asio = boost::asio;

// Runs body on a fresh io_context with a FakeQuic pair until it finishes (or 10 s pass).
template <class F>
void RunPair(F body, quic::FakeQuicOptions o = {}) {
  asio::io_context io;
  o.alpn = "h3";
  auto [c, s] = quic::NewFakeQuicPair(io.get_executor(), o, orvane::clock::System());
  bool done = false;
  runtime::Spawn(
      io.get_executor(),
      [&, c = c, s = s]() -> Task<void> {
        // body lives in RunPair's frame for the whole run, so a test lambda's captures remain
        // valid after its coroutine suspends.
        co_await body(c, s);
        done = true;
      },
      "test");
  // Returns early once no work is left. A body still suspended at that point, or after ten
  // seconds, leaves done false, which is how a hang becomes a failure.
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(done);
}

// The end of the body and a read error both stop the loop, so the caller learns of a truncated
// body only by comparing the bytes.
Task<Bytes> ReadAll(net::Conn& c) {
  Bytes out, buf(1000);
  for (;;) {
    auto n = co_await c.Read(buf);
    if (!n) break;
    // buf keeps its full size between reads, so only the first *n bytes are fresh.
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return out;
}

// Returns the first match; an absent field and an empty value look the same to the caller.
std::string Header(const Fields& f, std::string_view name) {
  for (const auto& x : f) {
    if (x.name == name) return x.value;
  }
  return "";
}

// A server that answers every request with its path, method and body echoed, plus trailers.
Task<void> EchoServer(ConnectionPtr srv, int requests) {
  for (int i = 0; i < requests; ++i) {
    auto in = co_await srv->AcceptRequest();
    if (!in) co_return;
    auto stream = in->stream;
    auto req = in->request;
    // Each exchange gets its own coroutine, so a long body does not hold up the next accept.
    // stream and req are captured by value because in ends with the iteration.
    runtime::Spawn(
        srv->Quic()->GetExecutor(),
        [stream, req]() -> Task<void> {
          // The response head goes out only after the request body has ended, so the client must
          // finish its side before it can receive the head.
          Bytes body = co_await ReadAll(*stream);
          Response r;
          r.status = 200;
          r.headers.push_back({"x-method", req.method});
          r.headers.push_back({"x-path", req.path});
          const Fields head = ResponseFields(r);
          (void)co_await stream->WriteHeaders(head);
          std::string prefix = req.path + ":";
          (void)co_await stream->Write(std::span(reinterpret_cast<const uint8_t*>(prefix.data()),
                                                 prefix.size()));
          if (!body.empty()) (void)co_await stream->Write(body);
          Fields trailers;
          trailers.push_back({"x-trailer", "done"});
          (void)co_await stream->WriteHeaders(trailers, true);
        },
        "echo");
  }
}

// Requests with and without bodies, many in parallel, the dynamic table carrying the repeated
// fields once the peers have exchanged SETTINGS; trailers reach the reader.
TEST(Http3, RequestsAndResponsesOverFakeQuic) {
  RunPair([](quic::ConnectionPtr c, quic::ConnectionPtr s) -> Task<void> {
    auto cli = Connection::Client(c);
    auto srv = Connection::Server(s);
    constexpr int kRequests = 40;
    runtime::Spawn(s->GetExecutor(), EchoServer(srv, kRequests), "server");
    EXPECT_TRUE(co_await cli->PeerSettings());
    int ok = 0;
    for (int i = 0; i < kRequests; ++i) {
      Request req;
      // Odd rounds carry a body, even ones none: i = 3 is a POST to /item/3 with 70000 bytes of
      // value 3, i = 4 a GET to /item/4. The five paths recur eight times each.
      req.method = i % 2 ? "POST" : "GET";
      req.scheme = "https";
      req.authority = "example.test";
      req.path = "/item/" + std::to_string(i % 5);
      req.headers.push_back({"user-agent", "h3-test"});
      req.headers.push_back({"x-repeat", "same value every time"});
      Bytes body(i % 2 ? 70000 : 0, static_cast<uint8_t>(i));
      auto ex = co_await cli->RoundTrip(req, body);
      EXPECT_TRUE(ex) << (ex ? "" : ex.error().Text());
      // ASSERT_TRUE cannot be used here, since it expands to a plain return, which a coroutine
      // does not allow.
      if (!ex) break;
      EXPECT_EQ(ex->response.status, 200);
      EXPECT_EQ(Header(ex->response.headers, "x-method"), req.method);
      Bytes got = co_await ReadAll(*ex->stream);
      std::string prefix = req.path + ":";
      Bytes want(prefix.begin(), prefix.end());
      want.insert(want.end(), body.begin(), body.end());
      EXPECT_EQ(got, want);
      // Must follow ReadAll, because trailers are known only once reading has reached the end of
      // the body.
      EXPECT_TRUE(ex->stream->Trailers());
      if (!ex->stream->Trailers()) break;
      EXPECT_EQ(Header(*ex->stream->Trailers(), "x-trailer"), "done");
      (void)ex->stream->Close();
      ++ok;
    }
    EXPECT_EQ(ok, kRequests);
    // Both counts concern the request direction: what the client's encoder inserted has to show up
    // in the server decoder's table.
    EXPECT_GT(cli->QpackEncoder().Table().InsertCount(), 0u);
    EXPECT_GT(srv->QpackDecoder().Table().InsertCount(), 0u);
    (void)cli->Close();
    (void)srv->Close();
  });
}

// Extended CONNECT only when the server enabled it; on an enabled one the stream is a tunnel with
// capsules and HTTP datagrams bound to it.
TEST(Http3, ExtendedConnectWithCapsulesAndDatagrams) {
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    RunPair([enabled](quic::ConnectionPtr c, quic::ConnectionPtr s) -> Task<void> {
      Options o;
      o.datagrams = true;
      auto cli = Connection::Client(c, o);
      // The client took its own copy of the options above, so this changes only what the server
      // offers.
      o.enable_connect_protocol = enabled;
      auto srv = Connection::Server(s, o);
      runtime::Spawn(
          s->GetExecutor(),
          [srv]() -> Task<void> {
            auto in = co_await srv->AcceptRequest();
            // With enabled false the client opens no request, so the checks below do not run and
            // the client side alone decides the outcome.
            if (!in) co_return;
            EXPECT_EQ(in->request.protocol, "connect-udp");
            Response ok;
            ok.status = 200;
            const Fields head = ResponseFields(ok);
            (void)co_await in->stream->WriteHeaders(head);
            auto cap = co_await in->stream->ReadCapsule();
            EXPECT_TRUE(cap);
            // The changed type (0x40 comes back as 0x41) shows that the capsule passed through
            // this handler.
            if (cap) (void)co_await in->stream->WriteCapsule(cap->type + 1, cap->value);
            auto d = co_await in->stream->ReceiveDatagram();
            EXPECT_TRUE(d);
            if (d) {
              d->push_back('!');
              // Afterwards the server reads until the client ends its side, and only then closes
              // the stream.
              EXPECT_TRUE(in->stream->SendDatagram(*d));
            }
            (void)co_await ReadAll(*in->stream);
            (void)in->stream->Close();
          },
          "server");
      Request req;
      req.method = "CONNECT";
      req.scheme = "https";
      req.authority = "proxy.test";
      req.path = "/.well-known/masque/udp/h/53/";
      req.protocol = "connect-udp";
      req.headers.push_back({"capsule-protocol", "?1"});
      // The client's options keep require_connect_protocol at its default of true, so this waits
      // for the server's SETTINGS and fails locally if the offer is missing.
      auto rs = co_await cli->OpenRequest(req);
      if (!enabled) {
        EXPECT_FALSE(rs);
        if (!rs) {
        EXPECT_EQ(rs.error().Text(), "http3: the server does not enable extended CONNECT");
      }
        (void)cli->Close();
        co_return;
      }
      EXPECT_TRUE(rs);
      if (!rs) co_return;
      // Takes the response head off the stream, so that ReadCapsule below starts at the body.
      auto head = co_await (*rs)->ReadHeaders();
      EXPECT_TRUE(head);
      EXPECT_TRUE(cli->DatagramsEnabled());
      const Bytes v = {1, 2, 3};
      EXPECT_TRUE(co_await (*rs)->WriteCapsule(0x40, v));
      auto back = co_await (*rs)->ReadCapsule();
      EXPECT_TRUE(back);
      if (back) {
        EXPECT_EQ(back->type, 0x41u);
        EXPECT_EQ(back->value, v);
      }
      const Bytes hi = {'h', 'i'};
      // The capsule reply has already shown that the server accepted this stream, so the datagram
      // finds a receiver there.
      EXPECT_TRUE((*rs)->SendDatagram(hi));
      auto d = co_await (*rs)->ReceiveDatagram();
      EXPECT_TRUE(d);
      if (d) {
        // The extra parentheses keep the macro from splitting the braced list at its commas.
        EXPECT_EQ(*d, (Bytes{'h', 'i', '!'}));
      }
      (void)co_await (*rs)->CloseWrite();
      (void)co_await ReadAll(**rs);
      (void)cli->Close();
    });
  }
}

// A peer that breaks the control-stream rules closes the connection with the matching code.
TEST(Http3, ControlStreamFaultsCloseTheConnection) {
  struct Case {
    const char* name;
    Bytes control;  // what the raw peer writes on its control stream
    uint64_t code;
  } cases[] = {
      {"first frame not SETTINGS", {0x00, 0x07, 0x01, 0x00}, kMissingSettings},
      {"HTTP/2 setting", {0x00, 0x04, 0x02, 0x02, 0x01}, kSettingsError},
      {"second SETTINGS", {0x00, 0x04, 0x00, 0x04, 0x00}, kFrameUnexpected},
      {"DATA on the control stream", {0x00, 0x04, 0x00, 0x00, 0x01, 0x61}, kFrameUnexpected},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Capturing tc by reference works because RunPair blocks until the run is over. The client end
    // stays a bare QUIC connection, so the server sees only the bytes written here.
    RunPair([&tc](quic::ConnectionPtr c, quic::ConnectionPtr s) -> Task<void> {
      auto srv = Connection::Server(s);
      auto ctl = co_await c->OpenUniStream();
      EXPECT_TRUE(ctl);
      if (!ctl) co_return;
      (void)co_await (*ctl)->Write(tc.control);
      // No request is ever sent; this wait lets the server read the control stream and end the
      // connection before Closed is examined.
      auto in = co_await srv->AcceptRequest();
      EXPECT_FALSE(in);
      auto closed = c->Closed();
      EXPECT_TRUE(closed);
      if (closed) {
        // Read on the client's end, so the code must also have travelled across the pair.
        EXPECT_EQ(closed->code, tc.code);
      }
    });
  }
}

}  // namespace
}  // namespace orvane::transport::http3
