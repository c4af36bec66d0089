#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <thread>

#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "transport/xhttp/browser.h"
#include "transport/xhttp/client.h"
#include "transport/xhttp/server.h"
#include "transport/xhttp/shaping.h"

namespace orvane::transport::xhttp {
namespace {

namespace asio = boost::asio;
using net::nettest::AsBytes;
using net::nettest::RunCo;

TEST(XHTTPSettings, RangesAndReaders) {
  Config c;
  c.XPaddingBytes = " 200 - 300 ";
  EXPECT_EQ(*c.GetNormalizedXPaddingBytes(), (Range{200, 300}));
  struct {
    std::string text;
    std::string want;
  } bad[] = {
      {"300-200", "invalid x-padding-bytes: invalid range: 300-200"},
      {"1-2-3", "invalid x-padding-bytes: invalid range: 1-2-3"},
      {"-5", "invalid x-padding-bytes: strconv.ParseInt: parsing \"\": invalid syntax"},
      {"abc", "invalid x-padding-bytes: strconv.ParseInt: parsing \"abc\": invalid syntax"},
  };
  for (const auto& b : bad) {
    c.XPaddingBytes = b.text;
    auto r = c.GetNormalizedXPaddingBytes();
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().Text(), b.want);
  }
  c = {};
  c.ScMaxEachPostBytes = "0";
  EXPECT_EQ(c.GetNormalizedScMaxEachPostBytes().error().Text(),
            "invalid sc-max-each-post-bytes: must be greater than zero");
  c.ScMaxEachPostBytes = "0-10";
  EXPECT_TRUE(c.GetNormalizedScMaxEachPostBytes());
  c = {};
  c.UplinkChunkSize = "10-20";
  EXPECT_EQ(*c.GetNormalizedUplinkChunkSize(), (Range{64, 64}));
  c.UplinkChunkSize = "10-100";
  EXPECT_EQ(*c.GetNormalizedUplinkChunkSize(), (Range{64, 100}));
  c.UplinkChunkSize = "";
  c.UplinkDataPlacement = "cookie";
  EXPECT_EQ(*c.GetNormalizedUplinkChunkSize(), (Range{2048, 3072}));
  c.UplinkDataPlacement = "body";
  EXPECT_EQ(*c.GetNormalizedUplinkChunkSize(), (Range{1000000, 1000000}));
  // Keys and paths by placement.
  c = {};
  c.SessionPlacement = "header";
  EXPECT_EQ(c.GetNormalizedSessionKey(), "X-Session");
  c.SessionPlacement = "";
  EXPECT_EQ(c.GetNormalizedSessionKey(), "");
  c.Path = "abc";
  EXPECT_EQ(c.NormalizedPath(), "/abc/");
  c.SessionPlacement = c.SeqPlacement = "header";
  EXPECT_EQ(c.NormalizedPath(), "/abc");
  // Modes.
  c = {};
  EXPECT_EQ(c.EffectiveMode(false), "packet-up");
  EXPECT_EQ(c.EffectiveMode(true), "stream-one");
  c.DownloadConfig = std::make_shared<Config>();
  EXPECT_EQ(c.EffectiveMode(true), "stream-up");
}

TEST(XHTTPSettings, SessionIdentifiers) {
  struct {
    std::string table, length, err;
  } cases[] = {
      {"hex", "4", "session-table or session-length is too small"},
      {"hex", "8", ""},
      {"ab", "", ""},
      {"hex", "0", "session-table or session-length is too small"},
      {"hex", "0-32", "session-length must be greater than 0"},
      {"hex", "x", "invalid session-length: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "16", "session-table must contain only ASCII characters"},
  };
  for (const auto& k : cases) {
    Config c;
    c.SessionTable = k.table;
    c.SessionLength = k.length;
    auto g = c.GetGenerateSessionID();
    if (k.err.empty()) {
      ASSERT_TRUE(g) << k.table << " " << k.length;
      std::string id = (*g)();
      for (char ch : id) EXPECT_NE(k.table == "hex" ? std::string("0123456789abcdef").find(ch) : k.table.find(ch), std::string::npos);
    } else {
      ASSERT_FALSE(g) << k.table << " " << k.length;
      EXPECT_EQ(g.error().Text(), k.err);
    }
  }
  Config d;
  auto g = d.GetGenerateSessionID();
  std::string a = (*g)(), b = (*g)();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  d.SessionTable = "uuid";
  std::string u = (*d.GetGenerateSessionID())();
  EXPECT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
}

TEST(XHTTPHeaders, BrowserProfiles) {
  using std::chrono::sys_days;
  auto day = sys_days(std::chrono::year(2026) / 3 / 1);
  EXPECT_EQ(ChromeVersionAt(day, 0), 144);
  EXPECT_EQ(getGreasedChUa(144, "chrome"),
            "\"Not(A:Brand\";v=\"8\", \"Chromium\";v=\"144\", \"Google Chrome\";v=\"144\"");
  Config c;
  Header h = GetRequestHeader(c);
  EXPECT_NE(h.Get("User-Agent").find("Chrome/"), std::string::npos);
  EXPECT_EQ(h.Get("Priority"), "u=1, i");
  EXPECT_EQ(h.Get("Sec-Fetch-Mode"), "cors");
  EXPECT_EQ(h.Get("Accept"), "*/*");
  c.Headers = {{"user-agent", "firefox"}, {"accept", "text/x"}};
  h = GetRequestHeader(c);
  EXPECT_NE(h.Get("User-Agent").find("Firefox/"), std::string::npos);
  EXPECT_EQ(h.Get("Accept"), "text/x");
  EXPECT_EQ(h.Get("Priority"), "u=4");
  EXPECT_FALSE(h.Has("Sec-CH-UA"));
  c.Headers = {{"User-Agent", "MyAgent/1"}};
  h = GetRequestHeader(c);
  EXPECT_EQ(h.Fields().size(), 1u);
  c.Headers = {{"User-Agent", std::string(kPlainClientKeyword)}};
  EXPECT_FALSE(GetRequestHeader(c).Has("User-Agent"));
}

TEST(XHTTPShaping, RequestsAndAnswers) {
  Config c;
  c.Host = "example.test";
  c.Path = "/p";
  Request r;
  r.method = "POST";
  r.url.host = c.Host;
  r.url.path = c.NormalizedPath();
  r.body = BytesBody("x");
  ASSERT_TRUE(FillStreamRequest(c, r, "sess"));
  EXPECT_EQ(r.url.path, "/p/sess");
  EXPECT_EQ(r.header.Get("Content-Type"), "application/grpc");
  std::string ref = r.header.Get("Referer");
  ASSERT_EQ(ref.rfind("https://example.test/p/?x_padding=", 0), 0u) << ref;
  size_t pad = ref.size() - std::string("https://example.test/p/?x_padding=").size();
  EXPECT_GE(pad, 100u);
  EXPECT_LE(pad, 1000u);
  // The server reads back what the client placed.
  EXPECT_EQ(ExtractXPaddingFromRequest(c, r, false).size(), pad);
  EXPECT_EQ(ExtractMetaFromRequest(c, r, c.NormalizedPath()).first, "sess");
  EXPECT_FALSE(IsPaddingValid(c, std::string(99, 'X'), 100, 1000, ""));
  EXPECT_TRUE(IsPaddingValid(c, std::string(100, 'X'), 100, 1000, ""));
  EXPECT_TRUE(IsPaddingValid(c, std::string(1000, 'X'), 100, 1000, ""));
  std::string tok = GenerateTokenishPaddingBase62(100);
  EXPECT_LE(std::llabs(int64_t(HuffmanSize(tok)) - 100), 2);
  // Cookie payload chunks.
  Config k;
  k.UplinkDataPlacement = "cookie";
  k.UplinkDataKey = "x";
  Request p;
  p.url.path = k.NormalizedPath();
  ASSERT_TRUE(FillPacketRequest(k, p, "s", "7", std::string(3000, 'a')));
  ASSERT_EQ(p.cookies.size(), 2u);
  EXPECT_EQ(p.cookies[0].first, "x_0");
  EXPECT_GE(p.cookies[0].second.size(), 2048u);
  EXPECT_EQ(p.cookies[0].second.size() + p.cookies[1].second.size(), 4000u);
  EXPECT_EQ(p.url.path, "/s/7");
  // Cross-origin answers: without credentials any Origin is reflected; with cookie placement
  // only the server's own origin gets credentials.
  Header req;
  req.Set("Origin", "https://other.test");
  Header out;
  WriteResponseHeader(c, out, "OPTIONS", req, "example.test");
  EXPECT_EQ(out.Get("Access-Control-Allow-Origin"), "https://other.test");
  EXPECT_EQ(out.Get("Access-Control-Allow-Methods"), "*");
  EXPECT_EQ(out.Get("Access-Control-Allow-Headers"), "*");
  Header out2;
  WriteResponseHeader(k, out2, "POST", req, "example.test");
  EXPECT_EQ(out2.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(out2.Has("Access-Control-Allow-Credentials"));
  req.Set("Origin", "https://Example.test:443");
  Header out3;
  WriteResponseHeader(k, out3, "POST", req, "example.test");
  EXPECT_EQ(out3.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_TRUE(equalHost("Example.TEST:8443", "example.test"));
  EXPECT_TRUE(equalHost("[::1]:80", "::1"));
}

// (A named packet: g++ 12 mishandles braced temporaries inside co_await expressions.)
Task<Status> PushP(UploadQueue& q, uint64_t seq, std::string payload, BodyPtr reader = nullptr) {
  Packet p;
  p.Seq = seq;
  p.Payload = std::move(payload);
  p.Reader = std::move(reader);
  co_return co_await q.Push(std::move(p));
}

Task<std::string> ReadN(Body& b, size_t n) {
  std::string out;
  std::vector<uint8_t> buf(n);
  while (out.size() < n) {
    auto r = co_await b.Read(std::span<uint8_t>(buf).first(n - out.size()));
    if (!r) co_return out + "<" + r.error().Text() + ">";
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return out;
}

TEST(XHTTPUploadQueue, ReordersAndBounds) {
  RunCo([]() -> Task<void> {
    auto budget = std::make_shared<BufferBudget>();
    budget->limit = 1 << 20;
    UploadQueue q(30, budget);
    CO_ASSERT(co_await PushP(q, 1, "b"));
    CO_ASSERT(co_await PushP(q, 2, "c"));
    CO_ASSERT(co_await PushP(q, 0, "a"));
    EXPECT_EQ(co_await ReadN(q, 3), "abc");
    // A number already delivered is dropped instead of held for ever.
    CO_ASSERT(co_await PushP(q, 1, "late"));
    EXPECT_EQ(q.Held(), 0u);
    // 31 packets after a gap: the reader gives up.
    for (uint64_t s = 4; s < 35; ++s) CO_ASSERT(co_await PushP(q, s, "x"));
    std::vector<uint8_t> b(8);
    auto r = co_await q.Read(b);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().Text(), "packet queue is too large");
    (void)q.Close();
    EXPECT_EQ(budget->used.load(), 0u);
    // The global byte budget refuses what would exceed it.
    auto small = std::make_shared<BufferBudget>();
    small->limit = 4;
    UploadQueue q2(30, small);
    CO_ASSERT(co_await PushP(q2, 1, "abcd"));
    auto over = co_await PushP(q2, 2, "e");
    EXPECT_FALSE(over);
    auto rdr = co_await PushP(q2, 0, "", BytesBody("s"));
    EXPECT_TRUE(rdr);  // a stream reader after packets is allowed; more packets are not
    auto after = co_await PushP(q2, 3, "f");
    CO_ASSERT(!after);
    EXPECT_EQ(after.error().Text(), "uploadQueue.reader already exists");
    (void)q2.Close();
  });
}

// An upload body that hands out its bytes at once, counting how many were taken from it.
class CountingBody final : public Body {
 public:
  explicit CountingBody(std::string s) : s_(std::move(s)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (off_ == s_.size()) co_return Fail(net::ErrEOF());
    size_t n = std::min(b.size(), s_.size() - off_);
    std::memcpy(b.data(), s_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  Status Close() override { return Ok(); }
  size_t Taken() const { return off_; }

 private:
  std::string s_;
  size_t off_ = 0;
};

TEST(XHTTPUploadQueue, ReadsPostsOnlyAsFarAsTheSessionHasRoom) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto budget = std::make_shared<BufferBudget>();
    budget->limit = 256u << 20;
    constexpr size_t kRoom = 100u << 10, kPost = 1u << 20, kBlock = 64u << 10;
    auto q = std::make_shared<UploadQueue>(30, budget, kRoom);
    auto text = [](char c) {
      std::string s(kPost, c);
      for (size_t i = 0; i < s.size(); i += 997) s[i] = static_cast<char>('0' + i % 10);
      return s;
    };
    const std::string a = text('a'), b = text('b');
    auto first = std::make_shared<CountingBody>(a), second = std::make_shared<CountingBody>(b);
    // The later number arrives first; nobody reads yet.
    auto results = std::make_shared<std::vector<Result<size_t>>>(2, Fail(Error::New("open")));
    runtime::Spawn(ex, [q, second, results]() -> Task<void> {
      (*results)[1] = co_await q->PushBody(1, "", second, kPost);
    }, "post 1");
    co_await net::nettest::Settle();
    runtime::Spawn(ex, [q, first, results]() -> Task<void> {
      (*results)[0] = co_await q->PushBody(0, "h", first, kPost + 1);
    }, "post 0");
    co_await net::nettest::Settle();
    // The posts are read only into the session's room, and the one next in order may hold one
    // block besides: the rest stays with the writers.
    EXPECT_LE(q->HeldBytes(), kRoom + kBlock + 1);
    EXPECT_LE(first->Taken() + second->Taken(), kRoom + kBlock);
    EXPECT_FALSE((*results)[0] || (*results)[1]);
    // The reader gets both whole and in order; each post ends once it is all in the queue.
    const std::string got = co_await ReadN(*q, 2 * kPost + 1);
    EXPECT_TRUE(got == "h" + a + b) << got.size() << " bytes, ending " << got.substr(got.size() - 40);
    co_await net::nettest::Settle();
    CO_ASSERT((*results)[0] && (*results)[1]);
    EXPECT_EQ(*(*results)[0], kPost + 1);
    EXPECT_EQ(*(*results)[1], kPost);
    EXPECT_EQ(q->HeldBytes(), 0u);
    EXPECT_EQ(budget->used.load(), 0u);
    // A post past its limit is refused and leaves nothing behind; the next one still goes.
    auto big = std::make_shared<CountingBody>(std::string(kRoom / 2 + 1, 'x'));
    auto over = co_await q->PushBody(2, "", big, kRoom / 2);
    CO_ASSERT(!over);
    EXPECT_TRUE(Is(over.error(), ErrPostTooLarge()));
    EXPECT_EQ(q->Held(), 0u);
    EXPECT_EQ(q->HeldBytes(), 0u);
    auto fine = co_await q->PushBody(2, "", std::make_shared<CountingBody>("ok"), kRoom / 2);
    CO_ASSERT(fine);
    EXPECT_EQ(co_await ReadN(*q, 2), "ok");
    (void)q->Close();
    EXPECT_EQ(budget->used.load(), 0u);
  });
}

// A transport that records every request and answers with a fixed status.
class Recorder final : public RoundTripper, public httputils::Closer {
 public:
  explicit Recorder(int status = 200) : status_(status) {}
  Task<Result<Response>> RoundTrip(Request req) override {
    seen.push_back({req.url.path, req.fixed_body ? *req.fixed_body : std::string()});
    Response r;
    r.status = status_;
    r.body = BytesBody("");
    co_return r;
  }
  Status Close() override {
    ++closed;
    return Ok();
  }
  struct Seen {
    std::string path, body;
  };
  std::vector<Seen> seen;
  int closed = 0;

 private:
  int status_;
};

TEST(XHTTPPacketUp, PostsInOrderWithinTheLimit) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto cfg = std::make_shared<Config>();
    cfg->Host = "h";
    auto rec = std::make_shared<Recorder>();
    auto w = std::make_shared<PacketUpWriter>(context::Background(), cfg, 1000000, Range{1, 1},
                                              "sid", rec, ex, clock::System());
    std::string big(2500000, 'a');
    auto n = co_await w->Write(AsBytes(big));
    CO_ASSERT(n);
    EXPECT_EQ(*n, big.size());
    // Write returns once the second full post went out; the rest waits for its timer.
    EXPECT_EQ(rec->seen.size(), 2u);
    (void)co_await w->Close();
    CO_ASSERT_EQ(rec->seen.size(), 3u);
    EXPECT_EQ(rec->seen[0].path, "/sid/0");
    EXPECT_EQ(rec->seen[1].path, "/sid/1");
    EXPECT_EQ(rec->seen[2].path, "/sid/2");
    EXPECT_EQ(rec->seen[0].body.size(), 1000000u);
    EXPECT_EQ(rec->seen[2].body.size(), 500000u);
    EXPECT_EQ(rec->closed, 1);
    // Small writes within one interval are merged into one post.
    auto rec2 = std::make_shared<Recorder>();
    auto w2 = std::make_shared<PacketUpWriter>(context::Background(), cfg, 1000000, Range{30, 30},
                                               "s2", rec2, ex, clock::System());
    for (int i = 0; i < 10; ++i) CO_ASSERT(co_await w2->Write(AsBytes(std::string(100, 'b'))));
    (void)co_await w2->Close();
    CO_ASSERT_EQ(rec2->seen.size(), 1u);
    EXPECT_EQ(rec2->seen[0].body.size(), 1000u);
    // A refused post breaks the writer for good.
    auto rec3 = std::make_shared<Recorder>(403);
    auto w3 = std::make_shared<PacketUpWriter>(context::Background(), cfg, 10, Range{1, 1}, "s3",
                                               rec3, ex, clock::System());
    (void)co_await w3->Write(AsBytes(std::string(10, 'c')));
    auto e = co_await w3->Write(AsBytes("d"));
    CO_ASSERT(!e);
    EXPECT_EQ(e.error().Text(), "xhttp packet-up bad status: 403 Forbidden");
    (void)co_await w3->Close();
  });
}

TEST(XHTTPReuse, HandsOutWithinLimits) {
  auto clock = std::make_shared<clock::ManualClock>();
  int made = 0;
  TransportMaker maker = [&made]() -> RoundTripperPtr {
    ++made;
    return std::make_shared<Recorder>();
  };
  {
    ReuseConfig rc;
    rc.MaxConnections = "3";
    auto m = *ReuseManager::New(&rc, maker, clock);
    std::vector<std::shared_ptr<ReuseTransport>> held;
    for (int i = 0; i < 4; ++i) held.push_back(m->GetTransport());
    EXPECT_EQ(made, 3);
    EXPECT_EQ(held[3]->Entry(), held[0]->Entry());  // the least used, earliest first
    m->Close();
  }
  made = 0;
  {
    ReuseConfig rc;
    rc.MaxConcurrency = "2";
    auto m = *ReuseManager::New(&rc, maker, clock);
    auto a = m->GetTransport(), b = m->GetTransport(), c = m->GetTransport();
    EXPECT_EQ(made, 2);
    (void)a->Close();
    (void)a->Close();  // given back once
    EXPECT_EQ(a->Entry()->openUsage.load(), 1);
    auto d = m->GetTransport();
    EXPECT_EQ(made, 2);
    EXPECT_EQ(d->Entry(), a->Entry());
    m->Close();
  }
  made = 0;
  {
    ReuseConfig rc;
    rc.HMaxRequestTimes = "5";
    auto m = *ReuseManager::New(&rc, maker, clock);
    std::vector<std::shared_ptr<ReuseTransport>> held;
    for (int i = 0; i < 5; ++i) held.push_back(m->GetTransport());
    EXPECT_EQ(held[4]->Entry()->leftRequests.load(), 0);
    auto sixth = m->GetTransport();
    EXPECT_EQ(made, 2);
    auto* first = static_cast<Recorder*>(held[0]->Entry()->transport.get());
    for (auto& h : held) (void)h->Close();
    EXPECT_EQ(first->closed, 1);  // closed when its last user gave it back
    m->Close();
  }
  made = 0;
  {
    ReuseConfig rc;
    rc.HMaxReusableSecs = "60";
    auto m = *ReuseManager::New(&rc, maker, clock);
    (void)m->GetTransport()->Close();
    clock->Advance(std::chrono::seconds(61));
    (void)m->GetTransport();
    EXPECT_EQ(made, 2);  // the idle entry past its age was closed, not handed out
    m->Close();
  }
  ReuseConfig bad;
  bad.MaxConcurrency = "x";
  EXPECT_EQ(ReuseManager::New(&bad, maker, clock).error().Text(),
            "invalid max-concurrency: strconv.ParseInt: parsing \"x\": invalid syntax");
}

// The pipe and the queue join tasks of different workers (an upload request's connection and the
// download's): here the writing side runs on one thread and the reading side on another.
TEST(XHTTPAcrossThreads, PipeAndQueueKeepOrder) {
  asio::io_context a, b;
  auto wa = asio::make_work_guard(a);
  auto wb = asio::make_work_guard(b);
  std::thread ta([&] { a.run(); });
  std::thread tb([&] { b.run(); });
  constexpr size_t kN = 2000;
  auto pipe = BodyPipe::New();
  std::string got;
  async::Latch done(2);
  asio::co_spawn(a, [&]() -> Task<void> {
    for (size_t i = 0; i < kN; ++i) {
      std::string m = std::to_string(i) + ",";
      (void)co_await pipe->Write(AsBytes(m));
    }
    pipe->CloseWrite();
    done.CountDown();
  }, asio::detached);
  asio::co_spawn(b, [&]() -> Task<void> {
    std::vector<uint8_t> buf(7);
    for (;;) {
      auto n = co_await pipe->Read(buf);
      if (!n) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    done.CountDown();
  }, asio::detached);
  done.BlockingWait();
  std::string want;
  for (size_t i = 0; i < kN; ++i) want += std::to_string(i) + ",";
  EXPECT_EQ(got, want);

  // Packets pushed in reverse order per batch from one thread, read in order on the other.
  auto budget = std::make_shared<BufferBudget>();
  budget->limit = 1 << 20;
  auto q = std::make_shared<UploadQueue>(30, budget);
  std::string read;
  async::Latch done2(2);
  asio::co_spawn(a, [&]() -> Task<void> {
    for (uint64_t base = 0; base < 400; base += 4) {
      for (int k = 3; k >= 0; --k) {
        (void)co_await PushP(*q, base + k, std::string(1, char('a' + (base + k) % 26)));
      }
    }
    done2.CountDown();
  }, asio::detached);
  asio::co_spawn(b, [&]() -> Task<void> {
    std::vector<uint8_t> buf(3);
    while (read.size() < 400) {
      auto n = co_await q->Read(buf);
      if (!n) break;
      read.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    done2.CountDown();
  }, asio::detached);
  done2.BlockingWait();
  std::string want2;
  for (int i = 0; i < 400; ++i) want2 += char('a' + i % 26);
  EXPECT_EQ(read, want2);
  (void)q->Close();

  // Posts read into a queue with little room on one thread, taken on the other: the writer waits
  // for room the reader makes from its own thread.
  auto q2 = std::make_shared<UploadQueue>(30, budget, 20000);
  std::string want3, read3;
  for (int i = 0; i < 8; ++i) want3 += std::string(100000, char('a' + i));
  async::Latch done3(2);
  asio::co_spawn(a, [&]() -> Task<void> {
    for (uint64_t i = 0; i < 8; ++i) {
      auto body = std::make_shared<CountingBody>(want3.substr(i * 100000, 100000));
      auto r = co_await q2->PushBody(i, "", body, 100000);
      EXPECT_TRUE(r);
    }
    done3.CountDown();
  }, asio::detached);
  asio::co_spawn(b, [&]() -> Task<void> {
    std::vector<uint8_t> buf(4096);
    while (read3.size() < want3.size()) {
      EXPECT_LE(q2->HeldBytes(), 20000u + (64u << 10));
      auto n = co_await q2->Read(buf);
      if (!n) break;
      read3.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    done3.CountDown();
  }, asio::detached);
  done3.BlockingWait();
  EXPECT_TRUE(read3 == want3) << read3.size();
  (void)q2->Close();
  wa.reset();
  wb.reset();
  ta.join();
  tb.join();
}

}  // namespace
}  // namespace orvane::transport::xhttp
