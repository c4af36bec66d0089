#include "transport/tlsmirror/enrollment.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "component/tls/tls.h"
#include "transport/h2/session.h"
#include "transport/xhttp/httpserver.h"

namespace orvane::transport::tlsmirror {
namespace {

using net::Task;
using net::nettest::RunCo;

Bytes Hex(std::string_view h) { return net::nettest::FromHex(h); }
using net::nettest::ToHex;

std::string RepeatHex(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// A field of wire type 2 in hex: tag, one-byte length, bytes.
std::string Field(uint8_t tag, const std::string& value_hex) {
  const Bytes v = Hex(value_hex);
  return ToHex(Bytes{tag, uint8_t(v.size())}) + value_hex;
}

PrimaryKey KeyFrom(uint8_t start) {
  PrimaryKey k;
  for (size_t i = 0; i < 32; ++i) k[i] = uint8_t(start + i);
  return k;
}

Random Fill(uint8_t v) {
  Random r;
  r.fill(v);
  return r;
}

// Known answers computed apart from this code (HKDF-Expand of RFC 5869 with SHA-256 by python3's
// hmac, base32 by its base64 module) over key 00..1f and randoms 11.. and 22...
TEST(TLSMirrorEnrollment, DerivationsMatchKnownAnswers) {
  const PrimaryKey key = KeyFrom(0);
  auto id = DeriveEnrollmentServerIdentifier(key);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(ToHex(*id), "ec739d3f77bed395767b178eeb52a1aa");
  auto host = ServerIdentifierHost(key);
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(*host, "thppqfrnnr9patjr2u7emkl1l8" + std::string(kEnrollmentHostSuffix));
  EXPECT_EQ(host->size(), 26u + 39u);
  auto rk = DeriveEnrollmentRequestKey(key, Fill(0x11), Fill(0x22));
  ASSERT_TRUE(rk.has_value());
  EXPECT_EQ(ToHex(*rk), "65b71190bf6710aa60973b7562f11a70");
  auto other = DeriveEnrollmentRequestKey(key, Fill(0x11), Fill(0x23));
  EXPECT_NE(ToHex(*other), ToHex(*rk));

  struct B32 {
    std::string in, out;
  } b32[] = {{"", ""}, {"f", "co"}, {"fo", "cpng"}, {"foo", "cpnmu"}, {"foob", "cpnmuog"},
             {"fooba", "cpnmuoj1"}, {"foobar", "cpnmuoj1e8"}};
  for (const auto& c : b32) {
    EXPECT_EQ(Base32HexLower({reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()}), c.out) << c.in;
  }
  for (size_t bad : {0u, 31u, 33u}) {
    const Bytes k(bad, 1);
    EXPECT_EQ(ServerIdentifierHost(k).error().Text(), "tlsmirror: invalid primary key size") << bad;
    EXPECT_FALSE(DeriveSecondaryKey(k, "x").has_value());
  }
}

TEST(TLSMirrorEnrollment, RequestDecoding) {
  const std::string id = RepeatHex("ab", 16), cr = RepeatHex("11", 32), sr = RepeatHex("22", 32);
  const std::string three = Field(0x0A, id) + Field(0x12, cr) + Field(0x1A, sr);
  std::string deep_ok, deep_bad;
  for (int i = 0; i < kMaxProtoGroupDepth; ++i) deep_ok += "63";
  for (int i = 0; i < kMaxProtoGroupDepth; ++i) deep_ok += "64";
  for (int i = 0; i <= kMaxProtoGroupDepth; ++i) deep_bad += "63";
  for (int i = 0; i <= kMaxProtoGroupDepth; ++i) deep_bad += "64";
  struct Case {
    const char* name;
    std::string body;
    std::string err;  // empty: accepted with the three fields
  } cases[] = {
      {"three fields", three, ""},
      {"fields 4 and 5, field 9 of wire type 5, a group 12 holding a varint",
       three + Field(0x22, "0102") + Field(0x2A, "") + "4d01020304" + "630805" "64", ""},
      {"a later field 2 replaces the earlier", Field(0x12, RepeatHex("99", 32)) + three, ""},
      {"unknown length-delimited and 64-bit fields", "32020102" "390102030405060708" + three, ""},
      {"groups nested to the bound", deep_ok + three, ""},
      {"groups nested past the bound", deep_bad + three, "tlsmirror: protobuf groups nested too deeply"},
      {"a group closed by another field's end tag", three + "630805" "6c", "tlsmirror: mismatched protobuf end group"},
      {"a group with a field 0 inside", three + "63" "0205", "tlsmirror: invalid protobuf field number"},
      {"an end group with none open", three + "0c", "tlsmirror: unexpected protobuf end group"},
      {"a group that never ends", three + "630805", "unexpected EOF"},
      {"an 11-byte varint", three + "08" + RepeatHex("80", 10) + "01", "tlsmirror: invalid protobuf varint"},
      {"tag byte 0x02", "02" + three, "tlsmirror: invalid protobuf field number"},
      {"wire type 6", three + "0e", "tlsmirror: unsupported enrollment protobuf wire type 6"},
      {"wire type 7", three + "0f", "tlsmirror: unsupported enrollment protobuf wire type 7"},
      {"a length past the end", three + "0a05" "0102", "unexpected EOF"},
      {"a 32-bit value cut short", three + "4d0102", "unexpected EOF"},
      {"a varint cut short", three + "0880", "unexpected EOF"},
      {"a huge length", three + "0a" + RepeatHex("ff", 9) + "01", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = UnmarshalEnrollmentConfirmationReq(Hex(c.body));
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(ToHex(r->server_identifier), id);
    EXPECT_EQ(ToHex(r->client_random), cr);
    EXPECT_EQ(ToHex(r->server_random), sr);
  }
  // The encoder: fields in order, empty ones left out; what it writes decodes to the same.
  EnrollmentConfirmationReq req{.server_identifier = Hex(id), .client_random = Hex(cr), .server_random = Hex(sr)};
  EXPECT_EQ(ToHex(MarshalEnrollmentConfirmationReq(req)), three);
  req.client_random.clear();
  EXPECT_EQ(ToHex(MarshalEnrollmentConfirmationReq(req)), Field(0x0A, id) + Field(0x1A, sr));
  Bytes long_field(300, 7);
  auto enc = MarshalEnrollmentConfirmationReq({.server_identifier = long_field});
  EXPECT_EQ(ToHex({enc.data(), 3}), "0aac02") << "a length of 300 as a two-byte varint";
  auto dec = UnmarshalEnrollmentConfirmationReq(enc);
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(dec->server_identifier, long_field);
}

TEST(TLSMirrorEnrollment, ResponseDecodingAndVarints) {
  struct Case {
    std::string body;
    std::optional<bool> confirmed;  // nothing: refused with err
    std::string err;
  } cases[] = {
      {"", false, ""},
      {"0801", true, ""},
      {"0800", false, ""},
      {"08010800", false, ""},          // the last occurrence wins
      {"0a0101", false, ""},            // field 1 of another wire type is skipped
      {"1001" "0802", true, ""},        // another field first
      {"08ffffffffffffffffff01", true, ""},  // ten bytes, bits beyond 64 dropped
      {"02", std::nullopt, "tlsmirror: invalid protobuf field number"},
      {"08", std::nullopt, "unexpected EOF"},
      {"08" + RepeatHex("ff", 10) + "01", std::nullopt, "tlsmirror: invalid protobuf varint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = UnmarshalEnrollmentConfirmationResp(Hex(c.body));
    ASSERT_EQ(r.has_value(), c.confirmed.has_value());
    if (r) {
      EXPECT_EQ(*r, *c.confirmed);
    } else {
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  EXPECT_EQ(ToHex(MarshalEnrollmentConfirmationResp(true)), "0801");
  EXPECT_TRUE(MarshalEnrollmentConfirmationResp(false).empty());
  auto v = ConsumeProtoVarint(Hex("ac02ff"));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->value, 300u);
  EXPECT_EQ(v->len, 2u);
  auto top = ConsumeProtoVarint(Hex("ffffffffffffffffff7f"));
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->value, UINT64_MAX);
}

HiddenConnPtr DetachedHidden(const net::Executor& ex) {
  auto [a, b] = net::Pipe(ex, clock::System());
  auto m = Mirror::New(context::Background(), a, b, {});
  return *HiddenConn::New(context::Background(), m, KeyFrom(0), true, Config{});
}

// Registrations: one per pair of randoms; the remover deletes its own entry only, once.
TEST(TLSMirrorEnrollment, RegistrationsAndVerification) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    EnrollmentProcessor p(KeyFrom(40));
    auto a = DetachedHidden(ex), b = DetachedHidden(ex);
    auto rm = p.Add(a, Fill(1), Fill(2));
    CO_ASSERT(rm.has_value());
    auto dup = p.Add(b, Fill(1), Fill(2));
    CO_ASSERT(!dup.has_value());
    EXPECT_EQ(dup.error().Text(), "tlsmirror: enrollment connection already exists");
    auto other = p.Add(b, Fill(1), Fill(3));
    CO_ASSERT(other.has_value());
    EXPECT_EQ(p.Active(), 2u);

    auto req = [](Random cr, Random sr) {
      return EnrollmentConfirmationReq{.client_random = Bytes(cr.begin(), cr.end()),
                                       .server_random = Bytes(sr.begin(), sr.end())};
    };
    EXPECT_TRUE(*p.Verify(req(Fill(1), Fill(2))));
    EXPECT_FALSE(*p.Verify(req(Fill(2), Fill(1)))) << "the randoms swapped are another session";
    auto short_random = req(Fill(1), Fill(2));
    short_random.client_random.pop_back();
    EXPECT_EQ(p.Verify(short_random).error().Text(), "tlsmirror: enrollment request is missing handshake random");
    // Another key's processor knows nothing of these sessions.
    EnrollmentProcessor q(KeyFrom(41));
    EXPECT_FALSE(*q.Verify(req(Fill(1), Fill(2))));

    // The hidden connection runs its remover once, at close; a later registration under the same
    // key is not removed by the earlier remover.
    a->SetEnrollmentRemove(*rm);
    (void)a->Close();
    EXPECT_FALSE(*p.Verify(req(Fill(1), Fill(2))));
    auto again = p.Add(b, Fill(1), Fill(2));
    CO_ASSERT(again.has_value());
    (*rm)();
    EXPECT_TRUE(*p.Verify(req(Fill(1), Fill(2)))) << "an old remover deleted a newer registration";
    // A remover handed over after the close runs at once.
    auto late = p.Add(a, Fill(5), Fill(5));
    CO_ASSERT(late.has_value());
    a->SetEnrollmentRemove(*late);
    EXPECT_FALSE(*p.Verify(req(Fill(5), Fill(5))));
    (void)b->Close();

    EXPECT_EQ(EnrollmentProcessorFor(KeyFrom(42)).get(), EnrollmentProcessorFor(KeyFrom(42)).get());
    EXPECT_NE(EnrollmentProcessorFor(KeyFrom(42)).get(), EnrollmentProcessorFor(KeyFrom(43)).get());
  });
}

TEST(TLSMirrorEnrollment, ContextFlags) {
  const std::string id = "0123456789abcdef";
  const context::Context bg = context::Background();
  EXPECT_FALSE(IsLoopbackProtectionEnabled(bg, id));
  EXPECT_FALSE(IsConnectionEnrollmentBypassed(bg));
  auto on = WithLoopbackProtection(bg, id);
  EXPECT_TRUE(IsLoopbackProtectionEnabled(on, id));
  EXPECT_FALSE(IsLoopbackProtectionEnabled(on, "another server id"));
  auto both = WithLoopbackProtection(on, "another server id");
  EXPECT_TRUE(IsLoopbackProtectionEnabled(both, id)) << "a second identifier dropped the first";
  EXPECT_FALSE(IsLoopbackProtectionEnabled(WithSecondaryLoopbackProtection(both, id), id));
  EXPECT_TRUE(IsLoopbackProtectionEnabled(WithSecondaryLoopbackProtection(both, id), "another server id"));
  EXPECT_TRUE(IsConnectionEnrollmentBypassed(WithConnectionEnrollmentBypass(on)));
}

// ---- the control connection over the engine's HTTP/2 ----

struct Answered {
  int status = 0;
  h2::Headers headers;
  std::string body;
};

// One POST with body over conn, read with the engine's HTTP/2 client session.
Task<Result<Answered>> Post(net::ConnPtr conn, Bytes body) {
  auto s = h2::ClientSession::Start(conn, {.clock = clock::System()});
  if (!s) co_return Fail(s.error());
  auto st = (*s)->Open({{":method", "POST"}, {":scheme", "http"}, {":authority", "x.arpa"}, {":path", "/"}});
  if (!st) co_return Fail(st.error());
  if (!body.empty()) (void)co_await (*st)->Write(body);
  (*st)->CloseWrite();
  auto r = co_await (*st)->AwaitResponse();
  if (!r) co_return Fail(r.error());
  Answered out{.status = r->status, .headers = r->headers};
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await (*st)->Read(buf);
    if (!n) break;
    out.body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (*s)->Close();
  co_return out;
}

Task<void> ServeInto(net::ConnPtr conn, std::string key, std::shared_ptr<std::optional<Status>> out) {
  *out = co_await ServeEnrollmentControlConnection(context::Background(), conn, key);
}

constexpr const char* kKeyB64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // 00..1f

// The handler's answers, each over a control connection of its own served by the engine's HTTP/2
// server: the exact statuses, texts and standard error headers; the server returns once the
// client has closed its connection.
TEST(TLSMirrorEnrollment, ControlConnectionAnswers) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto hidden = DetachedHidden(ex);
    auto p = EnrollmentProcessorFor(KeyFrom(0));
    auto rm = p->Add(hidden, Fill(0x31), Fill(0x32));
    CO_ASSERT(rm.has_value());
    hidden->SetEnrollmentRemove(*rm);  // the processor is the process's: leave it as found
    const std::string cr = RepeatHex("31", 32), sr = RepeatHex("32", 32);
    const std::string ok = Field(0x0A, RepeatHex("00", 16)) + Field(0x12, cr) + Field(0x1A, sr);
    struct Case {
      const char* name;
      std::string body;
      int status;
      std::string text;  // the whole body
    } cases[] = {
        {"registered, with extra fields and a group", ok + Field(0x22, "01") + Field(0x2A, "02") + "4d00000000" "630801" "64",
         200, std::string("\x08\x01", 2)},
        {"not registered", Field(0x12, cr) + Field(0x1A, RepeatHex("33", 32)), 200, ""},
        {"a 31-byte client random", Field(0x12, RepeatHex("31", 31)) + Field(0x1A, sr), 500,
         "failed to verify connection enrollment: tlsmirror: enrollment request is missing handshake random\n"},
        {"no randoms at all", "", 500,
         "failed to verify connection enrollment: tlsmirror: enrollment request is missing handshake random\n"},
        {"a group closed by another field", ok + "6308016c", 400,
         "failed to unmarshal request: tlsmirror: mismatched protobuf end group\n"},
        {"a body over the bound", ok + "22" + "ff" "ff" "03" + RepeatHex("00", 65535), 500,
         "failed to read request body: tlsmirror: enrollment request body too large\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto pair = co_await net::nettest::LoopbackTcpPair();
      auto served = std::make_shared<std::optional<Status>>();
      runtime::Spawn(ex, ServeInto(pair.server, kKeyB64, served), "enrolment server");
      auto a = co_await Post(pair.client, Hex(c.body));
      CO_ASSERT(a.has_value());
      EXPECT_EQ(a->status, c.status);
      EXPECT_EQ(a->body, c.text);
      const std::string* ct = h2::FindHeader(a->headers, "content-type");
      CO_ASSERT(ct != nullptr);
      if (c.status == 200) {
        EXPECT_EQ(*ct, "application/octet-stream");
        const std::string* cl = h2::FindHeader(a->headers, "content-length");
        CO_ASSERT(cl != nullptr);
        EXPECT_EQ(*cl, std::to_string(c.text.size()));
      } else {
        EXPECT_EQ(*ct, "text/plain; charset=utf-8");
        const std::string* nosniff = h2::FindHeader(a->headers, "x-content-type-options");
        CO_ASSERT(nosniff != nullptr);
        EXPECT_EQ(*nosniff, "nosniff");
      }
      for (int i = 0; i < 400 && !served->has_value(); ++i) co_await net::nettest::Sleep(std::chrono::milliseconds(5));
      CO_ASSERT(served->has_value());
      EXPECT_TRUE(served->value().has_value()) << "the connection's end is no error";
    }

    // HTTP/1.1 is not offered: the connection is closed without an answer.
    {
      auto pair = co_await net::nettest::LoopbackTcpPair();
      auto served = std::make_shared<std::optional<Status>>();
      runtime::Spawn(ex, ServeInto(pair.server, kKeyB64, served), "enrolment server");
      const std::string h1 = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
      CO_ASSERT((co_await pair.client->Write(net::nettest::AsBytes(h1))).has_value());
      std::vector<uint8_t> b(64);
      auto n = co_await pair.client->Read(b);
      EXPECT_FALSE(n.has_value()) << "an HTTP/1.1 request was answered";
      for (int i = 0; i < 400 && !served->has_value(); ++i) co_await net::nettest::Sleep(std::chrono::milliseconds(5));
      EXPECT_TRUE(served->has_value());
    }
    // A key that does not decode: the connection is closed and the error returned.
    {
      auto pair = co_await net::nettest::LoopbackTcpPair();
      auto st = co_await ServeEnrollmentControlConnection(context::Background(), pair.server, "short");
      CO_ASSERT(!st.has_value());
      EXPECT_EQ(st.error().Text(), "tlsmirror primary key must be standard base64 and decode to 32 bytes");
      std::vector<uint8_t> b(8);
      EXPECT_FALSE((co_await pair.client->Read(b)).has_value());
    }
    // The end of the context ends a connection that is still open.
    {
      auto pair = co_await net::nettest::LoopbackTcpPair();
      auto [ctx, cancel] = context::WithCancel(context::Background());
      auto served = std::make_shared<std::optional<Status>>();
      runtime::Spawn(ex, [ctx = ctx, conn = pair.server, served]() -> Task<void> {
        *served = co_await ServeEnrollmentControlConnection(ctx, conn, kKeyB64);
      }, "enrolment server");
      co_await net::nettest::Sleep(std::chrono::milliseconds(20));
      EXPECT_FALSE(served->has_value());
      cancel();
      for (int i = 0; i < 400 && !served->has_value(); ++i) co_await net::nettest::Sleep(std::chrono::milliseconds(5));
      CO_ASSERT(served->has_value());
      EXPECT_TRUE(served->value().has_value());
    }
    (void)hidden->Close();
  });
}

TEST(TLSMirrorEnrollment, SingleConnListener) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto pair = co_await net::nettest::LoopbackTcpPair();
    auto l = SingleConnListener::New(pair.server);
    EXPECT_EQ(l->Addr()->String(), pair.server->LocalAddr()->String());
    auto c = co_await l->Accept(ex);
    CO_ASSERT(c.has_value());
    EXPECT_NE(l->Addr()->String(), pair.server->LocalAddr()->String()) << "the address after the accept";
    auto second = std::make_shared<std::optional<Result<net::ConnPtr>>>();
    runtime::Spawn(ex, [l, ex, second]() -> Task<void> { *second = co_await l->Accept(ex); }, "accept");
    co_await net::nettest::Sleep(std::chrono::milliseconds(20));
    EXPECT_FALSE(second->has_value()) << "a second accept must wait for the close";
    (void)(*c)->Close();  // closes the listener first
    for (int i = 0; i < 200 && !second->has_value(); ++i) co_await net::nettest::Sleep(std::chrono::milliseconds(5));
    CO_ASSERT(second->has_value());
    CO_ASSERT(!second->value().has_value());
    EXPECT_EQ(second->value().error().Text(), "use of closed network connection");
    EXPECT_TRUE(l->Close().has_value());
    std::vector<uint8_t> b(8);
    EXPECT_FALSE((co_await pair.client->Read(b)).has_value()) << "the accepted connection was not closed";
  });
}

// ---- whole sessions with enrolment ----

std::shared_ptr<component::tls::ServerConfig> SiteConfig() {
  auto pair = component::ca::NewRandomTLSKeyPair("p256");
  auto kp = component::ca::ParseKeyPair(pair->cert_pem, pair->key_pem);
  auto cfg = std::make_shared<component::tls::ServerConfig>();
  cfg->certificate = [kp] { return Result<component::ca::KeyPair>(*kp); };
  return cfg;
}

// The real TLS server behind the mirror: reads and drops what the carrier sends.
Task<void> ServeSite(net::ConnPtr raw, std::shared_ptr<component::tls::ServerConfig> cfg) {
  auto s = component::tls::Conn::Server(raw, cfg);
  std::vector<uint8_t> buf(16384);
  for (;;) {
    if (!co_await s->Read(buf)) break;
  }
  (void)s->Close();
}

ClientConfig ClientSettings(const Config& c) {
  ClientConfig cc;
  cc.config = c;
  cc.server_name = "site.test";
  cc.skip_cert_verify = true;
  auto tls = std::make_shared<component::tls::ClientConfig>();
  tls->server_name = "site.test";
  tls->insecure_skip_verify = true;
  tls->clock = clock::System();
  cc.handshake = [tls](const context::Context&, net::ConnPtr pipe) -> Task<Result<net::ConnPtr>> {
    auto c = component::tls::Conn::Client(pipe, tls);
    if (auto st = co_await c->Handshake(); !st) co_return Fail(st.error());
    co_return net::ConnPtr(c);
  };
  return cc;
}

// One mirroring server: a site on a pipe and ServeConnReady on the accepted end of a loopback
// pair; with serve_control its hidden connection is answered as a control connection (what the
// VMess inbound does for the pseudo host), else echoed.
struct Server {
  net::ConnPtr client_end;
  std::shared_ptr<std::optional<Result<net::ConnPtr>>> hidden =
      std::make_shared<std::optional<Result<net::ConnPtr>>>();
};

Task<Server> StartServer(Config cfg, bool serve_control) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [dest_near, dest_far] = net::Pipe(ex, clock::System(), 1 << 20);
  runtime::Spawn(ex, ServeSite(dest_far, SiteConfig()), "site");
  auto pair = co_await net::nettest::LoopbackTcpPair();
  Server s{.client_end = pair.client};
  runtime::Spawn(ex, [accepted = pair.server, dest = dest_near, cfg, out = s.hidden, serve_control]() -> Task<void> {
    auto h = co_await ServeConnReady(context::Background(), accepted, dest, cfg);
    *out = h;
    if (!h) co_return;
    if (serve_control) {
      (void)co_await ServeEnrollmentControlConnection(context::Background(), *h, cfg.primary_key);
      co_return;
    }
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await (*h)->Read(buf);
      if (!n || !co_await (*h)->Write({buf.data(), *n})) break;
    }
  }, "tlsmirror server");
  co_return s;
}

// The key of these tests (its own processor, so that other tests' registrations do not count).
constexpr const char* kSessionKey = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";  // 20..3f

struct DialSeen {
  int calls = 0;
  std::string address;
  bool bypass = false;
  bool loopback = false;
  Error nested;  // the nested dial's error, if it failed
};

// A client whose enrolment dialer behaves as the VMess outbound's: a nested Dial with the same
// settings under the context it is given, to a second session with a server that answers it as a
// control connection.
ClientConfig EnrollingClient(Config cfg, std::shared_ptr<DialSeen> seen, bool server_registers = true) {
  ClientConfig cc = ClientSettings(cfg);
  auto nested_cfg = std::make_shared<ClientConfig>(cc);
  cc.enrollment_dialer = [nested_cfg, seen, cfg, server_registers](
                             const context::Context& ctx, const std::string&,
                             const std::string& address) -> Task<Result<net::ConnPtr>> {
    ++seen->calls;
    seen->address = address;
    seen->bypass = IsConnectionEnrollmentBypassed(ctx);
    auto id = DeriveEnrollmentServerIdentifier(*DecodePrimaryKey(cfg.primary_key));
    seen->loopback = IsLoopbackProtectionEnabled(ctx, std::string(id->begin(), id->end()));
    Config server_cfg = cfg;
    if (!server_registers) server_cfg.connection_enrolment.reset();
    Server s = co_await StartServer(server_cfg, true);
    ClientConfig nested = *nested_cfg;
    nested.enrollment_dialer = nullptr;  // the nested dial must not need it
    auto c = co_await Dial(ctx, s.client_end, nested);
    if (!c) {
      seen->nested = c.error();
      (void)s.client_end->Close();
    }
    co_return c;
  };
  return cc;
}

Config EnrolConfig(std::string egress = "") {
  Config c;
  c.primary_key = kSessionKey;
  c.connection_enrolment = ConnectionEnrolment{.primary_egress_outbound = std::move(egress)};
  return c;
}

TEST(TLSMirrorEnrollment, DialEnrolsAgainstTheMirroringServer) {
  RunCo([&]() -> Task<void> {
    auto processor = EnrollmentProcessorFor(*DecodePrimaryKey(kSessionKey));
    const size_t before = processor->Active();
    struct Case {
      const char* name;
      std::string egress;
      bool server_registers;
      std::string err;   // empty: the dial succeeds
    } cases[] = {
        {"egress empty: the nested dial is allowed and does not enrol again", "", true, ""},
        {"a server that does not register", "", false, "tlsmirror: connection enrollment failed"},
        {"egress set: the nested dial is refused", "egress", true,
         "tlsmirror: loopback protection refused dialing to self"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Config cfg = EnrolConfig(c.egress);
      // The main session's server registers (or not) like the control connection's.
      Config main_cfg = cfg;
      if (!c.server_registers) main_cfg.connection_enrolment.reset();
      Server main = co_await StartServer(main_cfg, false);
      auto seen = std::make_shared<DialSeen>();
      auto hidden = co_await Dial(context::Background(), main.client_end, EnrollingClient(cfg, seen, c.server_registers));
      EXPECT_EQ(seen->calls, 1) << "the nested dial enrolled again, or no check ran";
      EXPECT_TRUE(seen->bypass);
      EXPECT_EQ(seen->loopback, !c.egress.empty());
      auto host = ServerIdentifierHost(*DecodePrimaryKey(kSessionKey));
      EXPECT_EQ(seen->address, *host + ":80");
      if (!c.err.empty()) {
        CO_ASSERT(!hidden.has_value());
        EXPECT_EQ(hidden.error().Text(), c.err);
        if (!c.egress.empty()) {
          EXPECT_EQ(seen->nested.Text(), "tlsmirror: loopback protection refused dialing to self");
        }
        continue;
      }
      CO_ASSERT(hidden.has_value());
      // The hidden stream works after the check.
      CO_ASSERT((co_await (*hidden)->Write(net::nettest::AsBytes("after the check"))).has_value());
      auto back = co_await net::nettest::ReadFull(**hidden, 15);
      CO_ASSERT(back.has_value());
      EXPECT_EQ(std::string(back->begin(), back->end()), "after the check");
      EXPECT_GE(processor->Active(), before + 1);
      (void)(*hidden)->Close();
      if (main.hidden->has_value() && main.hidden->value()) (void)(*main.hidden->value())->Close();
    }
    // Every session's registration went with its session (the control connections' too, once
    // their clients closed them).
    for (int i = 0; i < 400 && processor->Active() != before; ++i) co_await net::nettest::Sleep(std::chrono::milliseconds(5));
    EXPECT_EQ(processor->Active(), before);
  });
}

TEST(TLSMirrorEnrollment, DialRefusalsBeforeAndAfterTheCarrier) {
  RunCo([&]() -> Task<void> {
    // The loopback protection for this server refuses before a byte is sent; the connection is
    // closed.
    {
      auto pair = co_await net::nettest::LoopbackTcpPair();
      auto id = DeriveEnrollmentServerIdentifier(*DecodePrimaryKey(kSessionKey));
      auto ctx = WithLoopbackProtection(context::Background(), std::string(id->begin(), id->end()));
      auto r = co_await Dial(ctx, pair.client, ClientSettings(EnrolConfig()));
      CO_ASSERT(!r.has_value());
      EXPECT_EQ(r.error().Text(), "tlsmirror: loopback protection refused dialing to self");
      std::vector<uint8_t> b(8);
      EXPECT_FALSE((co_await pair.server->Read(b)).has_value()) << "bytes were sent, or the connection stayed open";
      // Protection for another server's identifier, or set false, lets the dial go on.
      auto other = WithLoopbackProtection(context::Background(), "another server");
      EXPECT_TRUE(CheckEnrollmentLoopback(other, *DecodePrimaryKey(kSessionKey)).has_value());
      auto off = WithSecondaryLoopbackProtection(ctx, std::string(id->begin(), id->end()));
      EXPECT_TRUE(CheckEnrollmentLoopback(off, *DecodePrimaryKey(kSessionKey)).has_value());
    }
    // Without a dialer the check fails after the carrier handshake; with the bypass it is skipped.
    {
      Server s = co_await StartServer(EnrolConfig(), false);
      auto r = co_await Dial(context::Background(), s.client_end, ClientSettings(EnrolConfig()));
      CO_ASSERT(!r.has_value());
      EXPECT_EQ(r.error().Text(), "tlsmirror: connection enrolment requires an enrollment dialer");
      Server t = co_await StartServer(EnrolConfig(), false);
      auto ok = co_await Dial(WithConnectionEnrollmentBypass(context::Background()), t.client_end,
                              ClientSettings(EnrolConfig()));
      CO_ASSERT(ok.has_value());
      (void)(*ok)->Close();
    }
    // A control connection answered with another status than 200.
    {
      Server s = co_await StartServer(EnrolConfig(), false);
      ClientConfig cc = ClientSettings(EnrolConfig());
      cc.enrollment_dialer = [](const context::Context&, const std::string&,
                                const std::string&) -> Task<Result<net::ConnPtr>> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto pair = co_await net::nettest::LoopbackTcpPair();
        xhttp::Handler unavailable = [](xhttp::ResponseWriterPtr w, xhttp::ServerRequestPtr) -> Task<void> {
          co_await xhttp::HTTPError(*w, "busy", 503);
        };
        const xhttp::ServeOptions opt{.ctx = context::Background()};
        runtime::Spawn(ex, xhttp::ServeConn(pair.server, unavailable, opt), "503");
        co_return pair.client;
      };
      auto r = co_await Dial(context::Background(), s.client_end, cc);
      CO_ASSERT(!r.has_value());
      EXPECT_EQ(r.error().Text(), "tlsmirror: unexpected enrollment response status 503");
    }
  });
}

// The check is bounded by 30 seconds on the dial context's clock: a control connection whose far
// end never answers fails the dial with the time-out's error once the clock has moved 30 s on,
// and not before.
TEST(TLSMirrorEnrollment, CheckEndsAfterThirtySecondsOnTheContextsClock) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto manual = std::make_shared<clock::ManualClock>();
    const context::Context ctx = context::WithClock(context::Background(), manual);
    Server s = co_await StartServer(EnrolConfig(), false);
    auto silent = std::make_shared<net::ConnPtr>();
    ClientConfig cc = ClientSettings(EnrolConfig());
    cc.enrollment_dialer = [silent](const context::Context&, const std::string&,
                                    const std::string&) -> Task<Result<net::ConnPtr>> {
      auto pair = co_await net::nettest::LoopbackTcpPair();
      *silent = pair.server;  // read by nobody, answered never
      co_return pair.client;
    };
    auto out = std::make_shared<std::optional<Result<net::ConnPtr>>>();
    runtime::Spawn(ex, [ctx, conn = s.client_end, cc, out]() -> Task<void> {
      *out = co_await Dial(ctx, conn, cc);
    }, "dial");
    for (int i = 0; i < 400 && !*silent; ++i) co_await net::nettest::Sleep(std::chrono::milliseconds(5));
    CO_ASSERT(*silent != nullptr);
    manual->Advance(std::chrono::seconds(29));
    co_await net::nettest::Sleep(std::chrono::milliseconds(50));
    EXPECT_FALSE(out->has_value()) << "the check ended before its 30 s";
    manual->Advance(std::chrono::seconds(1));
    for (int i = 0; i < 400 && !out->has_value(); ++i) co_await net::nettest::Sleep(std::chrono::milliseconds(5));
    CO_ASSERT(out->has_value());
    CO_ASSERT(!out->value().has_value());
    EXPECT_EQ(out->value().error().Text(), "context deadline exceeded");
  });
}

}  // namespace
}  // namespace orvane::transport::tlsmirror
