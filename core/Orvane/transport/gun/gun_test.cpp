/*
 * Checks the gRPC framing as plain functions first, then whole calls against a scripted HTTP/2
 * server, then how a pool spreads calls over transports. The call tests get their connection from
 * a dial function that makes an in-memory pipe and spawns the server on its far end, so no socket
 * is opened. What a test writes is framed by the client, echoed by the server and unframed on the
 * next read, unless the script turns the echo off and sends a fixed prefix instead. Dialling a
 * call succeeds even when the connection cannot be made, so tests look for failures on the reads
 * and writes that follow. The server is shared with the test, which reads the recorded requests
 * from it after a reply has come back.
 */
#include "transport/gun/gun.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "transport/h2/h2_testing.h"

namespace orvane::transport::gun {
namespace {

using net::nettest::AsBytes;
using net::nettest::RunCo;
namespace asio = boost::asio;
using h2::testing::Script;
using h2::testing::Server;

// Leaves echo at its default, which the tests below rely on when they read back their own bytes.
const Script none{.headers = {{"content-type", "application/grpc"}}};
// Service name and user agent stay empty, so the defaults apply, and a ping interval of 0 means no
// health check runs during a test.
const Config host_h{.host = "h"};

std::string Str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Uses PutHeader itself, so a round trip through Frame cannot show a wrong header; the literal hex
// in the MessageHeaders test is what pins the bytes.
std::string Frame(std::string_view payload) {
  uint8_t h[kHeadroom];
  size_t n = PutHeader(h, payload.size());
  return std::string(reinterpret_cast<char*>(h), n) + std::string(payload);
}

TEST(GunCodec, MessageHeaders) {
  struct Case {
    uint64_t n;
    std::string hex;
  };
  // The sizes sit on both sides of the points where the varint grows. The gRPC length counts the
  // key byte, the varint and the payload: for 127 it is 1 + 1 + 127 = 129 = 0x81, for 128 it is 1
  // + 2 + 128 = 131 = 0x83, and for 16384 it is 1 + 3 + 16384 = 0x4004.
  const Case cases[] = {{0, "00000000020a00"},
                        {127, "00000000810a7f"},
                        {128, "00000000830a8001"},
                        {16383, "00000040020aff7f"},
                        {16384, "00000040040a808001"}};
  for (const auto& c : cases) {
    uint8_t h[kHeadroom];
    size_t n = PutHeader(h, c.n);
    EXPECT_EQ(n, 6 + VarintSize(c.n));
    EXPECT_EQ(Hex({h, n}), c.hex) << c.n;
  }
}

TEST(GunCodec, ServiceNameToPath) {
  EXPECT_EQ(ServiceNameToPath("GunService"), "/GunService/Tun");
  EXPECT_EQ(ServiceNameToPath("abc"), "/abc/Tun");
  EXPECT_EQ(ServiceNameToPath("/custom/path"), "/custom/path");
}

// Everything the decoder gives for input, fed in pieces of `piece` bytes and read into buffers of
// `out` bytes, and the error it stopped with.
std::pair<std::string, std::string> DecodeAll(const std::string& input, size_t piece,
                                              size_t out) {
  // One decoder serves the whole input, because a header cut between two pieces has to be carried
  // over in its state.
  MessageDecoder d;
  std::string got;
  std::vector<uint8_t> buf(out);
  for (size_t off = 0; off < input.size(); off += piece) {
    std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(input.data()) + off,
                                std::min(piece, input.size() - off));
    // Decode advances in by what it consumed, so a small output buffer takes several rounds per
    // piece. A round may return 0 bytes when it only took in header bytes.
    while (!in.empty()) {
      auto n = d.Decode(in, buf);
      // The bytes gathered so far are returned with the error, so a case can demand that payload
      // ahead of a bad header is still delivered.
      if (!n) return {got, n.error().Text()};
      EXPECT_LE(*n, out);
      got.append(buf.begin(), buf.begin() + *n);
    }
  }
  // Reached only when the whole input decoded without an error; it tells a clean end from one in
  // the middle of a varint.
  Error end = d.AtEnd();
  return {got, end ? end.Text() : ""};
}

TEST(GunCodec, Decoding) {
  std::string hundred(100, 'q');
  std::string wrong_len = Frame("abc");
  // Byte 4 is the low byte of the gRPC length. It was 5 (key, varint, three bytes) and now claims
  // 64; the message that follows in the case must still be found right after "abc".
  wrong_len[4] = 0x40;  // a wrong gRPC length: only the varint counts
  std::string compressed = Frame("abc");
  compressed[0] = 1;
  std::string bad_flag = Frame("abc");
  // Flag 1 has an error of its own, while any other non-zero flag, such as this one, is expected
  // to be an invalid length.
  bad_flag[0] = 7;
  std::string bad_key = Frame("abc");
  // A protobuf key is the field number times 8 plus the wire type, so 0x0a is field 1 and 0x12 is
  // field 2, both length-delimited.
  bad_key[5] = 0x12;
  // The length 12 is right for one key byte and an eleven-byte varint, so only the varint is at
  // fault: 64 bits fit in ten bytes, and here the tenth still asks for more. The explicit size 6
  // is needed because the literal starts with zero bytes.
  std::string overflow = std::string("\0\0\0\0\x0c\x0a", 6) + std::string(10, '\xff') + "\x01";
  struct Case {
    const char* what;
    std::string input;
    std::string want, err;
  };
  // The empty message is five zero bytes with no protobuf field at all, unlike Frame(""), which
  // still has a key and a zero varint. The cut payload keeps 9 of 13 bytes, the 7-byte header and
  // "ab", and the decoder reports no error for it. In the cut varint the last byte, 0x80, promises
  // another one that never comes.
  const Case cases[] = {
      {"one message", Frame(hundred), hundred, ""},
      {"two messages", Frame("ab") + Frame("cd"), "abcd", ""},
      {"an empty message between", Frame("ab") + std::string("\0\0\0\0\0", 5) + Frame("cd"),
       "abcd", ""},
      {"wrong gRPC length", wrong_len + Frame("d"), "abcd", ""},
      {"compressed", Frame("ab") + compressed, "ab", "gun: compressed message is not supported"},
      {"unknown flag", bad_flag, "", "invalid length"},
      {"other protobuf field", bad_key, "", "invalid length"},
      {"varint over 64 bits", overflow, "", "invalid length"},
      {"cut header is the end", Frame("ab") + std::string("\0\0\0", 3), "ab", ""},
      {"cut varint", Frame("ab") + std::string("\0\0\0\0\x83\x0a\x80", 7), "ab",
       "invalid length"},
      {"cut payload", Frame("abcdef").substr(0, 9), "ab", ""},
  };
  for (const auto& c : cases) {
    // Pieces of 1 byte split each header at every position, and 4096 delivers the whole input at
    // once. In that last case good bytes and a bad header can arrive together; since Decode
    // returns either a count or an error, it has to hand out the bytes first and fail on a later
    // call.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}}) {
      for (size_t out : {size_t{1}, size_t{10}, size_t{4096}}) {
        auto [got, err] = DecodeAll(c.input, piece, out);
        EXPECT_EQ(got, c.want) << c.what << " piece " << piece << " out " << out;
        EXPECT_EQ(err, c.err) << c.what << " piece " << piece << " out " << out;
      }
    }
  }
}

// A call against the scripted server over an in-memory pipe.
struct Fixture {
  // Kept beside the transport so that a test can inspect the requests the server has seen.
  std::shared_ptr<Server> server;
  TransportPtr transport;
};

Task<Fixture> NewTransport(const Script& script, const Config& cfg) {
  auto ex = co_await asio::this_coro::executor;
  auto srv = std::make_shared<Server>(script);
  // Every dial makes a fresh pipe and serves its other end on the same executor as the test. The
  // server is captured by value, which keeps it alive as long as the transport holds the dial
  // function.
  DialFunc dial = [srv, ex](const context::Context&) -> Task<Result<net::ConnPtr>> {
    auto [c, s] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
    runtime::Spawn(ex, [srv, s = s]() { return srv->Serve(s); }, "test h2 server");
    co_return c;
  };
  TransportOptions opt;
  opt.clock = clock::System();
  // Without a TLS config the pipe is used as dialled, so the ALPN check has no TLS connection to
  // apply to.
  co_return Fixture{srv, Transport::New(dial, nullptr, cfg, opt)};
}

// Reads until an error, which is the only way out: a clean end arrives as the error "EOF", and a
// call that neither ends nor fails would keep this waiting.
Task<std::pair<std::string, std::string>> Drain(net::Conn& c) {
  std::string got;
  std::vector<uint8_t> b(7);
  for (;;) {
    auto r = co_await c.Read(b);
    if (!r) co_return std::make_pair(got, r.error().Text());
    got.append(b.begin(), b.begin() + *r);
  }
}

TEST(GunTransport, OneCallCarriesTheStream) {
  RunCo([]() -> Task<void> {
    Config cfg;
    cfg.host = "srv.example:443";
    auto f = co_await NewTransport(none, cfg);
    // Success here says nothing about the connection; a failed dial would show on the write below.
    auto c = co_await f.transport->Dial(context::Background());
    CO_ASSERT(c);
    EXPECT_EQ(f.transport->Count(), 1);
    EXPECT_EQ((*c)->FrontHeadroom(), 16u);
    {
      auto ok_ = co_await (*c)->Write(AsBytes("hello"));
      CO_ASSERT(ok_);
    }
    {
      // 300 needs a two-byte varint, so this message has an 8-byte header where "hello" had 7;
      // that gives the 5 + 7 + 300 + 8 = 320 body bytes checked below. The temporary string lives
      // until the whole co_await expression ends, so the span into it stays valid during the
      // write.
      auto ok_ = co_await (*c)->Write(AsBytes(std::string(300, 'x')));
      CO_ASSERT(ok_);
    }
    auto r = co_await net::nettest::ReadFull(**c, 305, 10);
    CO_ASSERT(r);
    EXPECT_EQ(Str(*r), "hello" + std::string(300, 'x'));
    const h2::Headers& h = f.server->seen.at(0).request;
    EXPECT_EQ(*h2::FindHeader(h, ":method"), "POST");
    EXPECT_EQ(*h2::FindHeader(h, ":path"), "/GunService/Tun");
    EXPECT_EQ(*h2::FindHeader(h, ":authority"), "srv.example:443");
    EXPECT_EQ(*h2::FindHeader(h, "content-type"), "application/grpc");
    EXPECT_EQ(*h2::FindHeader(h, "user-agent"), std::string(kDefaultUserAgent));
    // The server saw exactly the framed messages.
    EXPECT_EQ(f.server->seen.at(0).body_bytes, 5 + 7 + 300 + 8);
    // Closed twice on purpose: the second close must succeed too and must not count the call down
    // again, so Count ends at 0 and not at -1.
    EXPECT_TRUE((*c)->Close());
    EXPECT_TRUE((*c)->Close());
    EXPECT_EQ(f.transport->Count(), 0);
    (void)f.transport->Close();
  });
}

TEST(GunTransport, ServiceNameAndUserAgent) {
  struct Case {
    std::string service, ua, path, want_ua;
  };
  // A name with a leading slash is taken as the full path, with no "/Tun" added; the second case
  // overrides the user agent as well.
  const Case cases[] = {{"/my/path", "", "/my/path", std::string(kDefaultUserAgent)},
                        {"abc", "probe/2", "/abc/Tun", "probe/2"}};
  for (const auto& tc : cases) {
    RunCo([&]() -> Task<void> {
      Config cfg;
      cfg.service_name = tc.service;
      cfg.user_agent = tc.ua;
      cfg.host = "h";
      auto f = co_await NewTransport(none, cfg);
      auto c = co_await f.transport->Dial(context::Background());
      CO_ASSERT(c);
      {
      auto ok_ = co_await (*c)->Write(AsBytes("x"));
      CO_ASSERT(ok_);
    }
      {
      // The echoed byte proves that the request reached the server, so seen has an entry when it
      // is read next.
      auto ok_ = co_await net::nettest::ReadFull(**c, 1);
      CO_ASSERT(ok_);
    }
      const h2::Headers& h = f.server->seen.at(0).request;
      EXPECT_EQ(*h2::FindHeader(h, ":path"), tc.path);
      EXPECT_EQ(*h2::FindHeader(h, "user-agent"), tc.want_ua);
      (void)(*c)->Close();
      (void)f.transport->Close();
    });
  }
}

// Answers that cannot carry the stream end the call with what went wrong, after the bytes that
// did arrive.
TEST(GunTransport, RefusedAndBrokenAnswers) {
  const h2::Headers grpc = {{"content-type", "application/grpc"}};
  std::string compressed = Frame("zz");
  compressed[0] = 1;
  struct Case {
    const char* what;
    Script script;
    std::string want, err;
  };
  // Where a prefix is followed by a failure, its bytes must come out before the error. The
  // "compressed" and "garbage" scripts do not end the stream, so there the decoder's error alone
  // has to end the call. In "garbage" the letter G stands where the flag byte belongs. A stream
  // that ends without trailers counts as a clean end, whereas a connection lost after 2 of 6
  // payload bytes is "unexpected EOF".
  const Case cases[] = {
      {"HTTP status", {.status = 404, .headers = grpc, .echo = false, .end_after_prefix = true},
       "", "grpc: unexpected HTTP status 404"},
      {"not gRPC",
       {.headers = {{"content-type", "text/html"}}, .echo = false, .end_after_prefix = true}, "",
       "grpc: unexpected content-type \"text/html\""},
      {"trailers-only refusal",
       {.headers = {{"content-type", "application/grpc"}, {"grpc-status", "7"},
                    {"grpc-message", "denied"}},
        .echo = false,
        .end_after_prefix = true},
       "", "grpc: call failed: grpc-status 7: denied"},
      {"failing trailers",
       {.headers = grpc,
        .prefix = Frame("ab"),
        .echo = false,
        .end_after_prefix = true,
        .trailers = {{"grpc-status", "13"}, {"grpc-message", "boom"}}},
       "ab", "grpc: call failed: grpc-status 13: boom"},
      {"clean trailers",
       {.headers = grpc,
        .prefix = Frame("ab"),
        .echo = false,
        .end_after_prefix = true,
        .trailers = {{"grpc-status", "0"}}},
       "ab", "EOF"},
      {"no trailers", {.headers = grpc, .prefix = Frame("ab"), .echo = false,
                       .end_after_prefix = true},
       "ab", "EOF"},
      {"compressed", {.headers = grpc, .prefix = Frame("ab") + compressed, .echo = false},
       "ab", "gun: compressed message is not supported"},
      {"garbage", {.headers = grpc, .prefix = "GET / HTTP/1.1\r\n", .echo = false}, "",
       "invalid length"},
      {"cut varint", {.headers = grpc, .prefix = std::string("\0\0\0\0\x83\x0a\x80", 7),
                      .echo = false, .end_after_prefix = true},
       "", "invalid length"},
      {"reset", {.headers = grpc, .prefix = Frame("ab"), .echo = false,
                 .reset_after_prefix = true},
       "ab", "http2: stream error: INTERNAL_ERROR"},
      {"connection lost mid-message",
       {.headers = grpc, .prefix = Frame("abcdef").substr(0, 9), .echo = false,
        .close_after_prefix = true},
       "ab", "unexpected EOF"},
  };
  for (const auto& tc : cases) {
    RunCo([&]() -> Task<void> {
      auto f = co_await NewTransport(tc.script, host_h);
      auto c = co_await f.transport->Dial(context::Background());
      CO_ASSERT(c);
      auto [got, err] = co_await Drain(**c);
      EXPECT_EQ(got, tc.want) << tc.what;
      EXPECT_EQ(err, tc.err) << tc.what;
      (void)(*c)->Close();
      // The call must have left the count whatever way it ended, since the pool chooses transports
      // by it.
      EXPECT_EQ(f.transport->Count(), 0) << tc.what;
      (void)f.transport->Close();
    });
  }
}

TEST(GunTransport, AWriteAfterAFailedCallReportsTheCall) {
  RunCo([]() -> Task<void> {
    auto f = co_await NewTransport(none, host_h);
    DialFunc refused = [](const context::Context&) -> Task<Result<net::ConnPtr>> {
      co_return Fail(Error::New("dial refused"));
    };
    TransportOptions topt;
    topt.clock = clock::System();
    auto t = Transport::New(refused, nullptr, host_h, topt);
    // The refused dial still yields a connection object, which carries the error to its first use.
    auto c = co_await t->Dial(context::Background());
    CO_ASSERT(c);
    // Nothing has been read yet, so the write itself has to learn how the dial ended and report
    // that error unchanged.
    auto w = co_await (*c)->Write(AsBytes("x"));
    CO_ASSERT(!w);
    EXPECT_EQ(w.error().Text(), "dial refused");
    std::vector<uint8_t> b(4);
    // The error is not used up by the write: the read gets the same one.
    auto r = co_await (*c)->Read(b);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().Text(), "dial refused");
    (void)(*c)->Close();
    (void)t->Close();
    (void)f.transport->Close();
  });
}

TEST(GunTransport, APastDeadlineEndsTheCall) {
  RunCo([]() -> Task<void> {
    auto f = co_await NewTransport(none, host_h);
    auto c = co_await f.transport->Dial(context::Background());
    CO_ASSERT(c);
    {
      auto ok_ = co_await (*c)->Write(AsBytes("x"));
      CO_ASSERT(ok_);
    }
    {
      // Waits for the echo so that the deadline meets a call that is already running, not one
      // still being set up.
      auto ok_ = co_await net::nettest::ReadFull(**c, 1);
      CO_ASSERT(ok_);
    }
    // A time in the past must take effect without any waiting. A read deadline is the same as a
    // general one here and ends the whole call, which is why the count below drops to 0 with no
    // Close.
    EXPECT_TRUE((*c)->SetReadDeadline(clock::System()->Now() - std::chrono::seconds(1)));
    std::vector<uint8_t> b(4);
    auto r = co_await (*c)->Read(b);
    CO_ASSERT(!r);
    EXPECT_EQ(f.transport->Count(), 0);
    (void)f.transport->Close();
  });
}

TEST(GunTransport, ClosingTheClientEndsRunningCalls) {
  RunCo([]() -> Task<void> {
    auto f = co_await NewTransport(none, host_h);
    // The maker hands out the fixture's transport, so closing the client closes that one and the
    // call on it.
    Client client([t = f.transport] { return t; }, 0, 0, 0);
    auto c = co_await client.Dial(context::Background());
    CO_ASSERT(c);
    {
      auto ok_ = co_await (*c)->Write(AsBytes("x"));
      CO_ASSERT(ok_);
    }
    {
      auto ok_ = co_await net::nettest::ReadFull(**c, 1);
      CO_ASSERT(ok_);
    }
    EXPECT_TRUE(client.Close());
    std::vector<uint8_t> b(4);
    auto r = co_await (*c)->Read(b);
    CO_ASSERT(!r);
    // The read must report the cancellation, not an error of the connection that goes down with
    // it.
    EXPECT_EQ(r.error().Text(), "context canceled");
    EXPECT_EQ(client.Transports(), 0u);
  });
}

// Many calls share one HTTP/2 connection; each gets its own bytes back.
TEST(GunTransport, CallsShareOneConnection) {
  RunCo([]() -> Task<void> {
    auto f = co_await NewTransport(none, host_h);
    std::vector<net::ConnPtr> calls;
    // All eight calls are opened before any byte is written, so their streams exist side by side.
    for (int i = 0; i < 8; ++i) {
      auto c = co_await f.transport->Dial(context::Background());
      CO_ASSERT(c);
      calls.push_back(*c);
    }
    for (int i = 0; i < 8; ++i) {
      {
      auto ok_ = co_await calls[i]->Write(AsBytes("call" + std::to_string(i)));
      CO_ASSERT(ok_);
    }
    }
    // Each payload names its call, so bytes delivered to the wrong stream would show as a
    // mismatch.
    for (int i = 0; i < 8; ++i) {
      auto r = co_await net::nettest::ReadFull(*calls[i], 5);
      CO_ASSERT(r);
      EXPECT_EQ(Str(*r), "call" + std::to_string(i));
    }
    EXPECT_EQ(f.server->seen.size(), 8u);
    // Eight streams on the current session prove that there was a single connection; after a
    // second dial the current one would carry fewer.
    EXPECT_EQ(f.transport->CurrentSession()->ActiveStreams(), 8u);
    for (auto& c : calls) (void)c->Close();
    (void)f.transport->Close();
  });
}

// A worker other than the connection's opens calls and moves bytes: every step hops to the
// HTTP/2 connection's executor and back.
TEST(GunTransport, CallsFromAnotherWorker) {
  asio::io_context home;
  // Keeps run() from returning while the loop has nothing to do, as it does before the first dial.
  auto guard = asio::make_work_guard(home);
  std::thread worker([&] { home.run(); });
  auto srv = std::make_shared<Server>(none);
  net::Executor hex = home.get_executor();
  // Both pipe ends are bound to the worker's loop, while the calls below are made from the
  // coroutine that RunCo drives.
  DialFunc dial = [srv, hex](const context::Context&) -> Task<Result<net::ConnPtr>> {
    auto [c, s] = net::Pipe(hex, orvane::clock::System(), 1 << 20);
    runtime::Spawn(hex, srv->Serve(s), "test h2 server");
    co_return c;
  };
  TransportOptions topt;
  topt.clock = clock::System();
  auto t = Transport::New(dial, nullptr, host_h, topt);
  RunCo([&]() -> Task<void> {
    std::vector<net::ConnPtr> calls;
    for (int i = 0; i < 4; ++i) {
      auto c = co_await t->Dial(context::Background());
      CO_ASSERT(c);
      calls.push_back(*c);
    }
    for (int round = 0; round < 20; ++round) {
      for (size_t i = 0; i < calls.size(); ++i) {
        // The tag differs for each round and call, for example "r3c1", so late or misrouted bytes
        // cannot pass for the expected ones.
        std::string m = "r" + std::to_string(round) + "c" + std::to_string(i);
        auto w = co_await calls[i]->Write(AsBytes(m));
        CO_ASSERT(w);
        auto r = co_await net::nettest::ReadFull(*calls[i], m.size());
        CO_ASSERT(r);
        EXPECT_EQ(Str(*r), m);
      }
    }
    // Makes sure the session really lives on the worker's loop; otherwise the test would not cross
    // executors at all.
    EXPECT_EQ(t->CurrentSession()->GetExecutor(), hex);
    for (auto& c : calls) (void)c->Close();
    EXPECT_EQ(t->Count(), 0);
  });
  (void)t->Close();
  // The transport is let go while the worker still runs, so work it leaves on that loop can
  // finish. Only then is the guard dropped, without which run() would not return and join would
  // hang.
  t.reset();
  guard.reset();
  worker.join();
}

// The pool's choice, by its limits: the transports that calls 1..n go to.
TEST(GunClient, PoolLimits) {
  struct Case {
    const char* what;
    int64_t max_conn, min_streams, max_streams;
    std::vector<int> close_before;  // call index closed before the next dial (-1: none)
    std::vector<size_t> want;       // transport index per call
  };
  // In the second case calls 1 to 3 fill transport 0 up to the minimum of 3, so call 4 opens
  // transport 1, which takes calls 5 and 6 as the less loaded one. At call 7 both carry 3 and no
  // third connection is allowed, so the tie goes to transport 0; call 8 then finds 4 against 3 and
  // goes to transport 1.
  const Case cases[] = {
      {"default: one connection", 0, 0, 0, {}, {0, 0, 0, 0, 0}},
      {"max 2 connections, min 3 streams", 2, 3, 0, {}, {0, 0, 0, 1, 1, 1, 0, 1}},
      {"no connection limit, 2 streams each", 0, 0, 2, {}, {0, 0, 1, 1, 2}},
      {"no limits but max streams 0 makes one each", 0, 1, 0, {}, {0, 1, 2}},
  };
  for (const auto& tc : cases) {
    RunCo([&]() -> Task<void> {
      // Declared before the client, as the maker holds references to both lists and appends to
      // them whenever the pool asks for a transport.
      std::vector<TransportPtr> made;
      std::vector<std::shared_ptr<Server>> servers;
      Client client(
          [&] {
            auto srv = std::make_shared<Server>(none);
            servers.push_back(srv);
            DialFunc dial = [srv](const context::Context&) -> Task<Result<net::ConnPtr>> {
              // The executor is fetched inside the dial because the maker is an ordinary function
              // and cannot co_await it.
              auto ex = co_await asio::this_coro::executor;
              auto [c, s] = net::Pipe(ex, orvane::clock::System(), 1 << 16);
              runtime::Spawn(ex, [srv, s = s]() { return srv->Serve(s); }, "test h2 server");
              co_return c;
            };
            TransportOptions topt;
            topt.clock = clock::System();
            made.push_back(Transport::New(dial, nullptr, host_h, topt));
            return made.back();
          },
          tc.max_conn, tc.min_streams, tc.max_streams);
      std::vector<net::ConnPtr> calls;
      for (size_t i = 0; i < tc.want.size(); ++i) {
        // The transport is asked for and dialled in two steps so that the choice can be seen. The
        // dial has to follow before the next round, because it raises the count that the next
        // choice depends on.
        TransportPtr t = client.GetTransport();
        // The position in made is the order of creation; a transport that the maker did not create
        // would give made.size().
        size_t idx = std::find(made.begin(), made.end(), t) - made.begin();
        EXPECT_EQ(idx, tc.want[i]) << tc.what << " call " << i + 1;
        auto c = co_await t->Dial(context::Background());
        CO_ASSERT(c);
        // Holding the connections keeps the calls open, so the counts only grow during the loop.
        calls.push_back(*c);
      }
      for (auto& c : calls) (void)c->Close();
      // A transport whose calls all ended is used again before a new one is made.
      size_t before = client.Transports();
      // With all calls closed every transport is idle and the first one must be chosen, even in
      // the last case, where each call had opened a new transport.
      EXPECT_EQ(client.GetTransport(), made.front()) << tc.what;
      EXPECT_EQ(client.Transports(), before) << tc.what;
      (void)client.Close();
    });
  }
}

}  // namespace
}  // namespace orvane::transport::gun
