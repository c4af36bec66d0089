// The client session against a scripted server of ours on the manual clock (for what no real
// server does on request), and the datagram transport's batched reads on loopback.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/clock/clock.h"
#include "common/net/pipe.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "transport/openvpn/client.h"

namespace orvane::transport::openvpn {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A self-signed P-256 authority that also serves as the server's certificate, in PEM.
struct Identity {
  std::string cert_pem, key_pem;
};

Identity MakeIdentity() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  // Wide enough for the manual clock's wall time and the machine's.
  X509_gmtime_adj(X509_getm_notBefore(x), -3650L * 24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3650L * 24 * 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("vpn.test"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  const std::pair<int, const char*> exts[] = {{NID_basic_constraints, "critical,CA:TRUE"},
                                              {NID_key_usage, "digitalSignature,keyCertSign"},
                                              {NID_ext_key_usage, "serverAuth"},
                                              {NID_subject_alt_name, "DNS:vpn.test"}};
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  EXPECT_GT(X509_sign(x, key, EVP_sha256()), 0);
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* d = nullptr;
    const long n = BIO_get_mem_data(b, &d);
    std::string out(d, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  };
  Identity id;
  id.cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  id.key_pem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return id;
}

using Queue = async::Channel<Bytes>;

// The client's end of an in-memory link: what it writes goes to the server's queue.
class PipeIO final : public PacketIO {
 public:
  // lossy: the link counts as UDP (the client retransmits on its ticks).
  PipeIO(Executor ex, std::shared_ptr<Queue> in, std::shared_ptr<Queue> out, bool lossy = false)
      : ex_(std::move(ex)), in_(std::move(in)), out_(std::move(out)), lossy_(lossy) {}
  Executor GetExecutor() const override { return ex_; }
  Task<Result<Bytes>> ReadPacket() override {
    auto p = co_await in_->Receive();
    if (!p) co_return Fail(net::ErrClosed());
    co_return std::move(*p);
  }
  Task<Status> WritePacket(std::span<const uint8_t> p) override {
    (void)out_->TrySend(Bytes(p.begin(), p.end()));
    co_return Ok();
  }
  Status Close() override {
    in_->Close();
    return Ok();
  }
  bool Lossy() const override { return lossy_; }

 private:
  Executor ex_;
  std::shared_ptr<Queue> in_, out_;
  bool lossy_;
};

// A server that answers the hard reset, runs TLS as the server over the control channel, sends
// its key method 2 record and answers the push request with `reply`. Afterwards the test sends
// TLS plaintext with SendPlain (between polls of the executor).
class ScriptedServer {
 public:
  ScriptedServer(const Identity& id, std::shared_ptr<Queue> from_client, std::shared_ptr<Queue> to_client)
      : in_(std::move(from_client)), out_(std::move(to_client)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(id.cert_pem.data(), static_cast<int>(id.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(id.key_pem.data(), static_cast<int>(id.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    EXPECT_EQ(SSL_CTX_use_certificate(ctx_, cert), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx_, key), 1);
    X509_free(cert);
    EVP_PKEY_free(key);
    NewTLS();
    for (size_t i = 0; i < local_.size(); ++i) local_[i] = static_cast<uint8_t>(0xA0 + i);
  }
  ~ScriptedServer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  // Starts the renegotiation to key id kid (a new epoch and TLS session).
  void SoftReset(uint8_t kid) {
    key_id_ = kid;
    next_msg_ = 0;
    acked_ = -1;
    NewTLS();
    Send(kSoftResetV1, {}, {});
  }

  std::string reply;
  std::string error;  // what went wrong on the server's side
  // The server answers the client's hard reset without acknowledging it and right behind sends
  // its soft reset to key id 1, which acknowledges it; then it hears nothing (mute) until the
  // test lets it. Once it has pushed its reply it is in key id 1's epoch, answering the client's
  // renegotiation.
  bool early_soft_reset = false;
  bool silent_after_reset = false;  // answers the hard reset, then hears nothing (mute)
  bool mute = false;
  int hard_resets = 0;  // the client's hard resets (their retransmissions included)
  size_t max_dedicated_acks = 0;  // the most ids one P_ACK_V1 of the client carried
  size_t duplicate_acks = 0;      // ids that one packet of the client carried twice

  void SendPlain(const std::string& s) {
    Write(s);
    Flush();
  }
  // Every reliable packet sent so far is acknowledged.
  bool AllAcked() const { return acked_ + 1 >= int64_t(next_msg_); }

  Task<void> Run() {
    bool pushed = false;
    std::string plain;
    while (true) {
      auto raw = co_await in_->Receive();
      if (!raw) co_return;
      auto dec = DecodeControlPacket(nullptr, *raw);
      if (!dec) continue;  // data packets: not ours to answer
      ControlPacket& p = dec->packet;
      if (p.opcode == kHardResetClientV2) ++hard_resets;
      if (mute) continue;
      for (uint32_t a : p.acks) acked_ = std::max<int64_t>(acked_, int64_t(a));
      if (p.opcode == kAckV1) max_dedicated_acks = std::max(max_dedicated_acks, p.acks.size());
      for (size_t i = 0; i < p.acks.size(); ++i) {
        for (size_t j = i + 1; j < p.acks.size(); ++j) duplicate_acks += p.acks[i] == p.acks[j];
      }
      if (p.opcode == kHardResetClientV2) {
        remote_ = p.local;
        if (early_soft_reset) {
          Send(kHardResetServerV2, {}, {});
          ControlPacket sr;
          sr.opcode = kSoftResetV1;
          sr.key_id = 1;
          sr.local = local_;
          sr.acks = {p.message_id};
          sr.ack_remote = remote_;
          if (auto raw = Encode(sr, nullptr, 0, 0)) (void)out_->TrySend(std::move(*raw));
          mute = true;
        } else {
          Send(kHardResetServerV2, {}, {p.message_id});
          if (silent_after_reset) mute = true;
        }
        continue;
      }
      if (p.key_id != key_id_) continue;  // the ending epoch's stragglers
      if (p.opcode == kSoftResetV1) Send(kAckV1, {}, {p.message_id}, false);
      if (p.opcode != kControlV1) continue;
      Send(kAckV1, {}, {p.message_id}, false);
      BIO_write(rbio_, p.payload.data(), static_cast<int>(p.payload.size()));
      if (!tls_up_) {
        const int r = SSL_do_handshake(ssl_);
        if (r != 1 && SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) {
          error = "server tls handshake failed";
          co_return;
        }
        tls_up_ = r == 1;
        if (tls_up_) Write(ServerRecord());
      }
      if (tls_up_) {
        char buf[4096];
        int n;
        while ((n = SSL_read(ssl_, buf, sizeof buf)) > 0) plain.append(buf, static_cast<size_t>(n));
        if (!pushed && plain.find("PUSH_REQUEST") != std::string::npos) {
          Write(reply);
          pushed = true;
          if (early_soft_reset) {
            Flush();
            key_id_ = 1;  // its soft reset was message 0 of this epoch
            next_msg_ = 1;
            NewTLS();
            continue;
          }
        }
      }
      Flush();
    }
  }

 private:
  void NewTLS() {
    if (ssl_) SSL_free(ssl_);
    ssl_ = SSL_new(ctx_);
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_accept_state(ssl_);
    tls_up_ = false;
  }
  static std::string ServerRecord() {
    std::string r(4, '\0');
    r.push_back(2);
    for (int i = 0; i < 64; ++i) r.push_back(static_cast<char>(i * 7 + 1));
    const std::string opt = "V4,dev-type tun,link-mtu 1549,tun-mtu 1500,proto UDPv4,cipher AES-256-GCM,"
                            "auth [null-digest],keysize 256,key-method 2,tls-server";
    const size_t len = opt.size() + 1;
    r.push_back(static_cast<char>(len >> 8));
    r.push_back(static_cast<char>(len & 0xff));
    r += opt;
    r.push_back('\0');
    r.append(6, '\0');  // no username, password or peer info
    return r;
  }
  void Write(const std::string& s) { SSL_write(ssl_, s.data(), static_cast<int>(s.size())); }
  void Flush() {
    while (size_t n = BIO_ctrl_pending(wbio_)) {
      Bytes chunk(std::min<size_t>(n, 1000));
      const int r = BIO_read(wbio_, chunk.data(), static_cast<int>(chunk.size()));
      if (r <= 0) break;
      chunk.resize(static_cast<size_t>(r));
      Send(kControlV1, std::move(chunk), {});
    }
  }
  void Send(uint8_t op, Bytes payload, std::vector<uint32_t> acks, bool reliable = true) {
    ControlPacket p;
    p.opcode = op;
    p.key_id = key_id_;
    p.local = local_;
    p.acks = std::move(acks);
    if (!p.acks.empty()) p.ack_remote = remote_;
    if (reliable) p.message_id = next_msg_++;
    p.payload = std::move(payload);
    auto raw = Encode(p, nullptr, 0, 0);
    if (!raw) {
      error = raw.error().Text();
      return;
    }
    (void)out_->TrySend(std::move(*raw));
  }

  std::shared_ptr<Queue> in_, out_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  SessionID local_{}, remote_{};
  uint32_t next_msg_ = 0;
  int64_t acked_ = -1;
  uint8_t key_id_ = 0;
  bool tls_up_ = false;
};

ClientConfig TestConfig(const Identity& id, const char* proto,
                        const std::function<void(ClientConfig&)>& edit = {}) {
  ClientConfig cfg;
  cfg.remote_host = "127.0.0.1";
  cfg.remote_port = 1194;
  cfg.proto = proto;
  cfg.ca = id.cert_pem;
  cfg.username = "alice";
  cfg.password = "secret";
  if (edit) edit(cfg);
  EXPECT_TRUE(cfg.Prepare());
  return cfg;
}

Task<void> HandshakeInto(ClientPtr c, context::Context ctx, std::optional<Result<PushReply>>& out) {
  out = co_await c->Handshake(std::move(ctx));
}

// A client and the scripted server over a pair of queues on a manual clock; the server's push
// reply gives one subnet. Settle runs whatever is ready.
struct ScriptedSession {
  explicit ScriptedSession(const Identity& id)
      : server(std::make_shared<ScriptedServer>(id, to_server, to_client)) {
    server->reply = "PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,topology subnet,cipher AES-256-GCM,peer-id 0";
    server->reply.push_back('\0');
  }
  ~ScriptedSession() {
    if (client) (void)client->Close();
    to_server->Close();
    Settle();
  }
  // The client over the queues; its error's text when it cannot be made.
  std::string MakeClient(const ClientConfig& cfg, bool lossy = false) {
    auto made = Client::New(cfg, std::make_shared<PipeIO>(io.get_executor(), to_client, to_server, lossy), clk);
    if (!made) return made.error().Text();
    client = *made;
    return "";
  }
  // The server runs and the client's handshake starts, on the session's clock.
  void Start() {
    runtime::Spawn(io.get_executor(), server->Run(), "scripted openvpn server");
    runtime::Spawn(io.get_executor(), HandshakeInto(client, context::WithClock(context::Background(), clk), hs),
                   "handshake");
    Settle();
  }
  void Settle() {
    io.restart();
    io.poll();
  }

  asio::io_context io;
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::shared_ptr<Queue> to_server = std::make_shared<Queue>(256), to_client = std::make_shared<Queue>(256);
  std::shared_ptr<ScriptedServer> server;
  ClientPtr client;
  std::optional<Result<PushReply>> hs;
};

// A push reply continued after the handshake ends the session when its closing part has not
// come within the rekey wait: 30 s from its first part, or the retiring key's staged expiry
// when a renegotiation staged one later; exactly then and not a tick before.
TEST(OpenVPNClient, ContinuedPushAfterTheHandshakeEndsTheSessionAtTheRekeyWait) {
  const Identity id = MakeIdentity();
  struct Row {
    const char* name;
    bool rekey;  // the server starts a renegotiation right behind the part
    clock::Duration transition_window;
    clock::Duration wait;
  } rows[] = {
      {"on its own: the rekey timeout", false, seconds(100), seconds(30)},
      {"with a rekey whose retiring key expires later", true, seconds(100), seconds(100)},
      {"with a rekey whose retiring key expires sooner", true, seconds(10), seconds(30)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ScriptedSession t(id);
    ASSERT_EQ(t.MakeClient(TestConfig(id, "udp", [&](ClientConfig& cfg) {
                cfg.transition_window = r.transition_window;
                cfg.transition_window_set = true;
              })),
              "");
    auto& [io, clk, to_server, to_client, server, client, hs] = t;
    auto settle = [&] { t.Settle(); };
    t.Start();
    ASSERT_TRUE(hs.has_value()) << server->error;
    ASSERT_TRUE(*hs) << hs->error().Text() << " " << server->error;
    EXPECT_EQ(hs->value().prefixes.size(), 1u);

    // The first part of a continued reply, between two of the watcher's once-a-second ticks, so
    // that a deadline kept only at the ticks shows as late.
    clk->Advance(milliseconds(400));
    settle();
    std::string part = "PUSH_REPLY,route 10.9.0.0 255.255.255.0,push-continuation 2";
    part.push_back('\0');
    server->SendPlain(part);
    if (r.rekey) server->SoftReset(1);  // right behind the part, on the ending epoch
    const auto deadline = clk->Now() + r.wait;
    settle();
    ASSERT_TRUE(server->AllAcked()) << "the continued part was not taken in " << server->error;
    ASSERT_FALSE(client->IsClosed()) << client->LastRekeyError().Text();
    EXPECT_EQ(client->Renegotiations(), r.rekey ? 1 : 0);
    EXPECT_EQ(client->CurrentKeyID(), r.rekey ? 1 : 0);
    while (clk->Now() < deadline - milliseconds(1)) {
      clk->Advance(std::min<clock::Duration>(milliseconds(700), deadline - milliseconds(1) - clk->Now()));
      settle();
      ASSERT_FALSE(client->IsClosed()) << "ended early, " << (deadline - clk->Now()).count()
                                       << " ns before the deadline: " << client->LastRekeyError().Text();
    }
    EXPECT_FALSE(client->LastRekeyError());
    clk->Advance(milliseconds(1));
    settle();
    EXPECT_TRUE(client->IsClosed());
    EXPECT_EQ(client->LastRekeyError().Text(), "consume queued rekey push: openvpn continued push reply incomplete");
  }
}

// How a session ends after its handshake, as the reader of IP packets sees it: the use of closed
// network connection, then what ended the control session.
TEST(OpenVPNClient, TheEndOfASessionAfterItsHandshakeNamesItsCause) {
  const Identity id = MakeIdentity();
  enum class End { kHalt, kStalledRenegotiation, kLinkClosed };
  struct Row {
    const char* name;
    End end;
    std::string cause;  // the beginning of the error after "use of closed network connection: "
  } rows[] = {
      {"the server halts", End::kHalt, "consume parked rekey push: openvpn server terminated the control session: HALT"},
      {"a renegotiation the server never completes", End::kStalledRenegotiation,
       "renegotiate: tls epoch handshake: "},
      {"the link closes", End::kLinkClosed, "wait for soft reset: use of closed network connection"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ScriptedSession t(id);
    ASSERT_EQ(t.MakeClient(TestConfig(id, "tcp")), "");
    auto& [io, clk, to_server, to_client, server, client, hs] = t;
    auto settle = [&] { t.Settle(); };
    t.Start();
    ASSERT_TRUE(hs.has_value()) << server->error;
    ASSERT_TRUE(*hs) << hs->error().Text() << " " << server->error;
    std::optional<Result<Bytes>> read;
    auto reader = [](ClientPtr c, std::optional<Result<Bytes>>& out) -> Task<void> {
      out = co_await c->ReadIPPacket();
    };
    runtime::Spawn(io.get_executor(), reader(client, read), "reader");
    settle();
    switch (r.end) {
      case End::kHalt: {
        std::string halt = "HALT";
        halt.push_back('\0');
        server->SendPlain(halt);
        break;
      }
      case End::kStalledRenegotiation:
        server->SoftReset(1);
        server->mute = true;
        break;
      case End::kLinkClosed:
        to_client->Close();
        break;
    }
    settle();
    for (int i = 0; i < 200 && !client->IsClosed(); ++i) {
      clk->Advance(seconds(1));
      settle();
    }
    ASSERT_TRUE(client->IsClosed());
    EXPECT_TRUE(client->LastRekeyError().Text().starts_with(r.cause)) << client->LastRekeyError().Text();
    ASSERT_TRUE(read.has_value());
    ASSERT_FALSE(*read);
    EXPECT_TRUE(read->error().Text().starts_with("use of closed network connection: " + r.cause))
        << read->error().Text();
  }
}

// Without a cryptor a dedicated acknowledgement carries at most 4 ids (recently acknowledged ones
// ride along to fill it), and no packet names one id twice.
TEST(OpenVPNClient, DedicatedAcksInTheClearCarryAtMostFourIds) {
  const Identity id = MakeIdentity();
  ScriptedSession t(id);
  ASSERT_EQ(t.MakeClient(TestConfig(id, "udp")), "");
  auto& server = t.server;
  t.Start();
  ASSERT_TRUE(t.hs.has_value()) << server->error;
  ASSERT_TRUE(*t.hs) << t.hs->error().Text() << " " << server->error;
  // More messages than one acknowledgement may name, each acknowledged as it is read.
  for (int i = 0; i < 6; ++i) {
    server->SendPlain("PUSH_REPLY,route 10.9." + std::to_string(i) + ".0 255.255.255.0");
    t.Settle();
  }
  EXPECT_GT(server->max_dedicated_acks, 0u);
  EXPECT_LE(server->max_dedicated_acks, 4u);
  EXPECT_EQ(server->duplicate_acks, 0u);
}

// The TCP framing: a length prefix of 0 is an error of its own and the next prefix starts the
// next packet; a packet over 65535 bytes is refused before anything is written.
TEST(OpenVPNStreamIO, EmptyAndOversizedPackets) {
  asio::io_context io;
  bool done = false;
  runtime::Spawn(io.get_executor(), [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, clock::System(), 1 << 20);
    auto pio = NewStreamPacketIO(a);
    const uint8_t wire[] = {0, 0, 0, 3, 'a', 'b', 'c'};
    (void)co_await b->Write(wire);
    auto empty = co_await pio->ReadPacket();
    EXPECT_FALSE(empty.has_value());
    if (!empty) {
      EXPECT_EQ(empty.error().Text(), "empty openvpn tcp packet");
    }
    auto next = co_await pio->ReadPacket();
    EXPECT_TRUE(next.has_value() && *next == Bytes({'a', 'b', 'c'}));
    Bytes big(70000, 1);
    auto w = co_await pio->WritePacket(big);
    EXPECT_FALSE(w.has_value());
    if (!w) {
      EXPECT_EQ(w.error().Text(), "openvpn tcp packet too large: 70000");
    }
    (void)pio->Close();
    done = true;
  }, "stream io");
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(done);
}

// A server soft reset that arrives during the first handshake is kept for the watcher: what it
// acknowledges (here the client's hard reset, which nothing else acknowledges) is not sent again
// on the retransmission ticks, the handshake goes on, and once it is done the client follows
// the renegotiation to key id 1.
TEST(OpenVPNClient, ASoftResetDuringTheHandshakeAcknowledgesAndIsFollowedAfterIt) {
  const Identity id = MakeIdentity();
  ScriptedSession t(id);
  t.server->early_soft_reset = true;
  ASSERT_EQ(t.MakeClient(TestConfig(id, "udp"), true), "");
  auto& [io, clk, to_server, to_client, server, client, hs] = t;
  auto settle = [&] { t.Settle(); };
  t.Start();
  ASSERT_TRUE(server->mute) << server->error;
  // Three retransmission ticks while the server is silent: the unanswered TLS hello goes again,
  // the acknowledged hard reset does not.
  for (int i = 0; i < 3; ++i) {
    clk->Advance(seconds(1));
    settle();
  }
  EXPECT_EQ(server->hard_resets, 1);
  ASSERT_FALSE(hs.has_value()) << (*hs ? "done" : hs->error().Text());
  server->mute = false;
  clk->Advance(seconds(1));  // the hello goes once more, now heard
  settle();
  ASSERT_TRUE(hs.has_value()) << server->error;
  ASSERT_TRUE(*hs) << hs->error().Text() << " " << server->error;
  settle();
  EXPECT_FALSE(client->IsClosed()) << client->LastRekeyError().Text();
  EXPECT_EQ(client->Renegotiations(), 1);
  EXPECT_EQ(client->KeyIDs(), (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(server->hard_resets, 1);
}

// A transport that takes no packet: each write waits until it is cancelled (a TCP peer that
// stopped reading, its window closed).
class StalledIO final : public PacketIO {
 public:
  explicit StalledIO(Executor ex) : ex_(std::move(ex)) {}
  Executor GetExecutor() const override { return ex_; }
  Task<Result<Bytes>> ReadPacket() override {
    auto p = co_await in_->Receive();
    if (!p) co_return Fail(net::ErrClosed());
    co_return std::move(*p);
  }
  Task<Status> WritePacket(std::span<const uint8_t>) override {
    ++writes;
    auto never = co_await never_->Receive();
    if (!never) co_return Fail(net::ErrClosed());
    co_return Ok();
  }
  Status Close() override {
    in_->Close();
    return Ok();
  }
  bool Lossy() const override { return false; }
  int writes = 0;

 private:
  Executor ex_;
  std::shared_ptr<Queue> in_ = std::make_shared<Queue>(1), never_ = std::make_shared<Queue>(1);
};

// A handshake ends with its scope, exactly at its deadline and with the deadline's error: a control
// write that the transport does not take ends then too (the hard reset's, named by its step),
// and once the server's reset is in, a server that goes silent gives the scope's end itself.
TEST(OpenVPNClient, AHandshakeEndsAtItsDeadline) {
  const Identity id = MakeIdentity();
  const struct Row {
    const char* name;
    bool stalled;  // the transport takes no write, else a server silent after its reset
    const char* error;
  } rows[] = {{"the transport takes no write", true, "send hard reset: context deadline exceeded"},
              {"the server is silent after its reset", false, "context deadline exceeded"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    asio::io_context io;
    auto clk = std::make_shared<clock::ManualClock>();
    auto to_server = std::make_shared<Queue>(256), to_client = std::make_shared<Queue>(256);
    auto server = std::make_shared<ScriptedServer>(id, to_server, to_client);
    server->silent_after_reset = true;
    auto stalled = std::make_shared<StalledIO>(io.get_executor());
    PacketIOPtr pio = stalled;
    if (!r.stalled) pio = std::make_shared<PipeIO>(io.get_executor(), to_client, to_server, true);
    auto made = Client::New(TestConfig(id, r.stalled ? "tcp" : "udp"), pio, clk);
    ASSERT_TRUE(made) << made.error().Text();
    ClientPtr client = *made;
    auto settle = [&] {
      io.restart();
      io.poll();
    };
    if (!r.stalled) runtime::Spawn(io.get_executor(), server->Run(), "scripted openvpn server");
    auto [ctx, cancel] = context::WithTimeout(context::WithClock(context::Background(), clk), seconds(5));
    std::optional<Result<PushReply>> hs;
    runtime::Spawn(io.get_executor(), HandshakeInto(client, ctx, hs), "handshake");
    settle();
    if (r.stalled) {
      EXPECT_EQ(stalled->writes, 1);
    } else {
      EXPECT_TRUE(server->mute) << server->error;
    }
    for (int i = 0; i < 4; ++i) {
      clk->Advance(seconds(1));
      settle();
    }
    clk->Advance(milliseconds(999));
    settle();
    EXPECT_FALSE(hs.has_value());
    clk->Advance(milliseconds(1));
    settle();
    ASSERT_TRUE(hs.has_value()) << "the handshake outlived its deadline";
    ASSERT_FALSE(*hs);
    EXPECT_EQ(hs->error().Text(), r.error);
    cancel();
    (void)client->Close();
    to_server->Close();
    settle();
  }
}

// A full queue stalls the demultiplexer: with the data queue full and nobody reading it, the
// server's reset that comes behind the data is not delivered (and nothing is thrown away to make
// room); once a reader takes the data, the reset gets through and the handshake goes on.
TEST(OpenVPNClient, AFullDataQueueHoldsBackTheControlPacketsBehindIt) {
  const Identity id = MakeIdentity();
  asio::io_context io;
  auto clk = std::make_shared<clock::ManualClock>();
  auto to_server = std::make_shared<Queue>(1024), to_client = std::make_shared<Queue>(1024);
  auto made = Client::New(TestConfig(id, "tcp"),
                          std::make_shared<PipeIO>(io.get_executor(), to_client, to_server), clk);
  ASSERT_TRUE(made) << made.error().Text();
  ClientPtr client = *made;
  auto settle = [&] {
    io.restart();
    io.poll();
  };
  std::optional<Result<PushReply>> hs;
  runtime::Spawn(io.get_executor(), HandshakeInto(client, context::WithClock(context::Background(), clk), hs),
                 "handshake");
  settle();
  auto hello = to_server->TryReceive();
  ASSERT_TRUE(hello);
  auto reset = DecodeControlPacket(nullptr, *hello);
  ASSERT_TRUE(reset);
  ASSERT_EQ(reset->packet.opcode, kHardResetClientV2);
  // More data packets than the data queue holds (256), then the server's reset.
  constexpr int kData = 300;
  for (int i = 0; i < kData; ++i) {
    Bytes d = {uint8_t(kDataV2 << 3), 0, 0, 0, 1, 2, 3, 4, uint8_t(i)};
    ASSERT_TRUE(to_client->TrySend(std::move(d)));
  }
  ControlPacket p;
  p.opcode = kHardResetServerV2;
  p.local = {1, 2, 3, 4, 5, 6, 7, 8};
  p.acks = {0};
  p.ack_remote = reset->packet.local;
  auto raw = Encode(p, nullptr, 0, 0);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(to_client->TrySend(std::move(*raw)));
  auto sent_control = [&] {
    int n = 0;
    while (auto q = to_server->TryReceive()) {
      auto dec = DecodeControlPacket(nullptr, *q);
      if (dec && dec->packet.opcode == kControlV1) ++n;
    }
    return n;
  };
  settle();
  EXPECT_EQ(sent_control(), 0) << "the reset overtook the data in front of it";
  // A reader of the data path: every data packet reaches it (none can be opened, so it reads on).
  runtime::Spawn(io.get_executor(), [](ClientPtr c) -> Task<void> { (void)co_await c->ReadIPPacket(); }(client),
                 "data reader");
  settle();
  EXPECT_GT(sent_control(), 0) << "the reset never came through";
  EXPECT_FALSE(hs.has_value());
  (void)client->Close();
  settle();
}

// A wake-up of the datagram transport takes what the kernel queued behind the first datagram:
// the server's datagrams in order, up to the cap, and nothing from another sender.
TEST(OpenVPNDatagramIO, BatchedReadsKeepOrderCapAndSkipOtherSenders) {
  asio::io_context io;
  auto clk = std::make_shared<clock::ManualClock>();
  auto mine = net::UDPConn::Listen(io.get_executor(), netip::MustParseAddrPort("127.0.0.1:0"), clk);
  ASSERT_TRUE(mine);
  asio::ip::udp::socket server(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::socket other(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto to = (*mine)->LocalAddrPort().ToUdp();
  constexpr int kCount = 100;
  for (int i = 0; i < kCount; ++i) {
    // Sizes vary, the largest near the biggest UDP payload.
    Bytes d(i == 50 ? 65000 : size_t(20 + i), static_cast<uint8_t>(i));
    server.send_to(asio::buffer(d), to);
    if (i % 3 == 0) other.send_to(asio::buffer(Bytes(30, 0xEE)), to);
  }
  auto pio = NewDatagramPacketIO(*mine, netip::AddrPort::FromUdp(server.local_endpoint()));
  auto run = [](PacketIOPtr pio) -> Task<std::vector<std::vector<Bytes>>> {
    std::vector<std::vector<Bytes>> calls;
    size_t got = 0;
    for (const size_t max : {size_t(7), size_t(64), size_t(64), size_t(64)}) {
      std::vector<Bytes> out;
      if (!co_await pio->ReadPackets(out, max)) break;
      got += out.size();
      calls.push_back(std::move(out));
      if (got >= size_t(kCount)) break;
    }
    co_return calls;
  };
  auto f = asio::co_spawn(io, run(pio), asio::use_future);
  io.run();
  const auto calls = f.get();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].size(), 7u) << "the cap of the first call";
  EXPECT_EQ(calls[1].size(), 64u) << "a full batch was queued";
  int next = 0;
  for (const auto& call : calls) {
    for (const auto& d : call) {
      ASSERT_LT(next, kCount);
      EXPECT_EQ(d.size(), next == 50 ? 65000u : size_t(20 + next)) << next;
      EXPECT_EQ(d.front(), static_cast<uint8_t>(next)) << "out of order or another sender's";
      ++next;
    }
  }
  EXPECT_EQ(next, kCount);
  (void)pio->Close();
}

// A batch written through the datagram transport arrives as one datagram per packet, in order
// and byte for byte, past one call's worth of datagrams.
TEST(OpenVPNDatagramIO, BatchedWritesArriveInOrder) {
  asio::io_context io;
  auto clk = std::make_shared<clock::ManualClock>();
  auto mine = net::UDPConn::Listen(io.get_executor(), netip::MustParseAddrPort("127.0.0.1:0"), clk);
  ASSERT_TRUE(mine);
  asio::ip::udp::socket server(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto pio = NewDatagramPacketIO(*mine, netip::AddrPort::FromUdp(server.local_endpoint()));
  std::vector<Bytes> batch;
  for (int i = 0; i < 40; ++i) batch.emplace_back(size_t(30 + 37 * i), static_cast<uint8_t>(i));
  auto run = [](PacketIOPtr pio, const std::vector<Bytes>& b) -> Task<Status> { co_return co_await pio->WritePackets(b); };
  auto f = asio::co_spawn(io, run(pio, batch), asio::use_future);
  io.run();
  ASSERT_TRUE(f.get());
  server.non_blocking(true);
  Bytes buf(65536);
  for (int i = 0; i < 40; ++i) {
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    const size_t n = server.receive_from(asio::buffer(buf), from, 0, ec);
    ASSERT_FALSE(ec) << "datagram " << i << ": " << ec.message();
    EXPECT_EQ(from.port(), (*mine)->LocalAddrPort().port());
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(n)), batch[size_t(i)]) << i;
  }
  boost::system::error_code ec;
  asio::ip::udp::endpoint from;
  (void)server.receive_from(asio::buffer(buf), from, 0, ec);
  EXPECT_EQ(ec, asio::error::would_block) << "more datagrams than packets";
  (void)pio->Close();
}

}  // namespace
}  // namespace orvane::transport::openvpn
