// The QUIC TLS handshakes of our client and server against each other, in memory (the bytes of
// each level handed across as QUIC's CRYPTO frames would carry them): client certificates under
// each policy, and encrypted client hello taken, refused for an unknown configuration, and
// ignored by a server without keys; and the inner-hello decoding a client of ours never needs
// (ech_outer_extensions).
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "common/clock/clock.h"
#include "component/tls/client/ech.h"
#include "component/tls/client/messages.h"
#include "component/tls/client/quic_handshake.h"
#include "component/tls/client/quic_server_handshake.h"

namespace orvane::component::tls::client {
namespace {

// A certificate in the two forms the tests need: kp (key and chain) goes into client and server
// configurations, pem into a CertPool.
struct Issued {
  ca::KeyPair kp;
  std::string pem;
};

// A P-256 certificate for cn, signed by issuer (null: self-signed).
Issued Issue(const std::string& cn, const Issued* issuer, bool is_ca) {
  Issued t;
  t.kp.key = ca::AdoptPKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  auto cert = ca::AdoptX509(X509_new());
  X509* x = cert.get();
  // The version field counts from zero, so 2 means X.509 v3, which the extensions added below
  // require.
  X509_set_version(x, 2);
  // The counter lives for the whole process and is raised before use: the first certificate gets
  // 8, the next 9, so no two share a serial number.
  static long serial = 7;
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  // Validity runs from an hour before now to 30 days (2,592,000 seconds) after it.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // With no issuer the certificate signs itself, and the issuer name is then read back from x. The
  // subject must therefore be set before this point, or the issuer would be empty.
  X509* signer = issuer ? issuer->kp.chain[0].get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  X509_set_pubkey(x, t.kp.key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, signer, x, nullptr, nullptr, 0);
  // The table below keeps only a pointer into this string, so it has to outlive the loop.
  const std::string san = "DNS:" + cn;
  const std::pair<int, const char*> exts[] = {{NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "CA:FALSE"},
                                              {NID_subject_alt_name, san.c_str()}};
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, which leaves e ours to free.
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  // Signing comes after every field is set, because the signature covers them all. X509_sign
  // returns the signature's size, or 0 on failure.
  EXPECT_GT(X509_sign(x, issuer ? issuer->kp.key.get() : t.kp.key.get(), EVP_sha256()), 0);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  // p points into the BIO's own memory, so the text is copied out before the BIO is freed.
  long n = BIO_get_mem_data(b, &p);
  t.pem.assign(p, static_cast<size_t>(n));
  BIO_free(b);
  // The chain holds the leaf alone. A verifier has to find the issuer in its own pool, as the
  // tests do with ca_.
  t.kp.chain.push_back(std::move(cert));
  return t;
}

// One ECH key as each side takes it: the server is given config and priv, the client list, which
// is the same config behind a length prefix.
struct EchKey {
  Bytes config, list, priv;
};

// An X25519 key and its ECHConfig (DHKEM X25519, HKDF-SHA256, AES-128-GCM) for public.test.
EchKey MakeEchKey(uint8_t id) {
  EchKey k;
  EVP_PKEY* p = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  Bytes pub(32);
  k.priv.resize(32);
  // n is the buffer's capacity going in and the written length coming out, hence the reset before
  // the second call.
  size_t n = 32;
  EVP_PKEY_get_raw_private_key(p, k.priv.data(), &n);
  n = 32;
  EVP_PKEY_get_raw_public_key(p, pub.data(), &n);
  EVP_PKEY_free(p);
  Writer c;
  // The order of these writes is the wire format. The 4 is the byte length of the cipher suite
  // list, here a single pair of two-byte ids. The contents come to 58 bytes: 43 up to the end of
  // that pair, 1 for the zero byte, 12 for the prefixed name and 2 for the empty extension list.
  c.U8(id);
  c.U16(0x0020);
  c.PutPrefixed(2, pub);
  c.U16(4);
  c.U16(0x0001);
  c.U16(0x0001);
  c.U8(0);
  size_t name = c.Open(1);
  c.Put(std::string_view("public.test"));
  c.Close(name, 1);
  c.U16(0);
  Writer w;
  // Version and length add 4 bytes to the 58, giving a config of 62; the list's own prefix below
  // makes it 64.
  w.U16(0xfe0d);
  w.PutPrefixed(2, c.bytes());
  k.config = w.Take();
  Writer l;
  l.PutPrefixed(2, k.config);
  k.list = l.Take();
  return k;
}

// What one run of Drive came to. Drive stops at the first failure, so at most one side's error is
// filled in. If neither is and complete is false, the rounds ran out.
struct Outcome {
  std::string client_error, server_error;
  uint8_t client_alert = 0, server_alert = 0;
  bool complete = false;
};

// Runs both handshakes to their end or the first failure.
Outcome Drive(QuicClientHandshake& c, QuicServerHandshake& s) {
  Outcome o;
  auto hello = c.Start();
  if (!hello) {
    o.client_error = hello.error().Text();
    return o;
  }
  std::vector<std::pair<QuicLevel, Bytes>> to_server = {{QuicLevel::kInitial, *hello}}, to_client;
  // The bound turns a stalled exchange into complete == false instead of an endless loop. Without
  // a retry, a TLS 1.3 handshake needs two rounds: the hello and the server's flight in the first,
  // the client's last flight in the second.
  for (int round = 0; round < 8 && !(c.Complete() && s.Complete()); ++round) {
    for (auto& [level, bytes] : to_server) {
      auto out = s.OnData(level, bytes);
      if (!out) {
        o.server_error = out.error().Text();
        o.server_alert = s.Alert();
        return o;
      }
      // Output is appended in the order it was produced, since OnData expects the bytes of a level
      // in order.
      to_client.insert(to_client.end(), out->send.begin(), out->send.end());
    }
    // Delivered bytes are dropped, so the next round hands over only what the client sends from
    // here on.
    to_server.clear();
    for (auto& [level, bytes] : to_client) {
      auto out = c.OnData(level, bytes);
      if (!out) {
        o.client_error = out.error().Text();
        o.client_alert = c.Alert();
        return o;
      }
      to_server.insert(to_server.end(), out->send.begin(), out->send.end());
    }
    to_client.clear();
  }
  o.complete = c.Complete() && s.Complete();
  return o;
}

// Gives each test fresh certificates and a base server configuration. ca_ signs client_ and is the
// only root in pool_; stranger_ signs itself, so it has no path to that pool.
class QuicHandshakePair : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = Issue("test root", nullptr, true);
    client_ = Issue("client.test", &ca_, false);
    stranger_ = Issue("stranger.test", nullptr, false);
    auto server = Issue("inner.test", nullptr, false);
    server_cfg_ = std::make_shared<QuicServerConfig>();
    server_cfg_->certificate = server.kp;
    server_cfg_->alpn = {"test"};
    server_cfg_->clock = clock::System();
    pool_ = std::make_shared<ca::CertPool>();
    pool_->AppendCertsFromPEM(ca_.pem);
  }
  // A null cert leaves the certificate callback unset, and the client then answers a request with
  // an empty certificate list.
  std::shared_ptr<Config> ClientCfg(const Issued* cert, const Bytes& ech_list = {}) {
    auto t = std::make_shared<ca::ClientConfig>();
    t->clock = clock::System();
    t->server_name = "inner.test";
    // The server's certificate signs itself and names only inner.test, so it could pass neither a
    // check against a root nor, when ECH is rejected, one against public.test.
    t->insecure_skip_verify = true;
    t->next_protos = {"test"};
    if (cert) {
      // The callback captures this copy by value, so it does not depend on cert, which may point
      // to a test's local variable.
      ca::KeyPair kp;
      kp.key = cert->kp.key;
      kp.chain = cert->kp.chain;
      t->client_certificate = [kp] { return Result<ca::KeyPair>(kp); };
    }
    auto cfg = std::make_shared<Config>();
    cfg->tls = t;
    cfg->ech_config_list = ech_list;
    return cfg;
  }
  Issued ca_, client_, stranger_;
  ca::CertPoolPtr pool_;
  std::shared_ptr<QuicServerConfig> server_cfg_;
};

TEST_F(QuicHandshakePair, ClientCertificatesUnderEachPolicy) {
  enum Sent { kNone, kGood, kStranger };
  struct Case {
    const char* name;
    ClientAuth policy;
    Sent sent;
    uint8_t alert;  // 0: the handshake completes
  } cases[] = {
      {"no policy, nothing sent", ClientAuth::kNone, kNone, 0},
      {"request, nothing sent", ClientAuth::kRequest, kNone, 0},
      {"request, unverified stranger taken", ClientAuth::kRequest, kStranger, 0},
      {"require-any, nothing sent", ClientAuth::kRequireAny, kNone, quic_alert::kCertificateRequired},
      {"require-any, stranger taken", ClientAuth::kRequireAny, kStranger, 0},
      {"verify-if-given, nothing sent", ClientAuth::kVerifyIfGiven, kNone, 0},
      {"verify-if-given, issued by the pool", ClientAuth::kVerifyIfGiven, kGood, 0},
      {"verify-if-given, stranger", ClientAuth::kVerifyIfGiven, kStranger, quic_alert::kBadCertificate},
      {"require-and-verify, nothing sent", ClientAuth::kRequireAndVerify, kNone, quic_alert::kCertificateRequired},
      {"require-and-verify, issued by the pool", ClientAuth::kRequireAndVerify, kGood, 0},
      {"require-and-verify, stranger", ClientAuth::kRequireAndVerify, kStranger, quic_alert::kBadCertificate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so one policy cannot leak into the next case or into the
    // fixture.
    auto cfg = std::make_shared<QuicServerConfig>(*server_cfg_);
    cfg->client_auth = c.policy;
    if (c.policy == ClientAuth::kVerifyIfGiven || c.policy == ClientAuth::kRequireAndVerify) cfg->client_cas = pool_;
    const Issued* cert = c.sent == kGood ? &client_ : c.sent == kStranger ? &stranger_ : nullptr;
    QuicClientHandshake client(ClientCfg(cert), {});
    QuicServerHandshake server(cfg, {});
    auto o = Drive(client, server);
    // This holds for the refused cases too. In TLS 1.3 the client sends its certificate together
    // with its Finished and is done before the server judges either, so a refusal shows up only on
    // the server's side.
    EXPECT_EQ(o.client_error, "");
    if (c.alert == 0) {
      EXPECT_TRUE(o.complete) << o.server_error;
      // What was sent is what the server holds (nothing when it did not ask).
      const bool asked = c.policy != ClientAuth::kNone;
      // Each test chain is a single certificate: a request answered by the stranger gives 1, a
      // request answered with nothing gives 0.
      EXPECT_EQ(server.PeerCertificates().size(), asked && cert ? 1u : 0u);
    } else {
      EXPECT_FALSE(o.complete);
      EXPECT_EQ(o.server_alert, c.alert) << o.server_error;
    }
  }
}

TEST_F(QuicHandshakePair, ForgedClientCertificateVerifyIsRefused) {
  // The stranger's certificate with the pool's client's key: the chain verifies against nothing,
  // so it goes to a policy that does not verify; the signature is made with another key.
  auto cfg = std::make_shared<QuicServerConfig>(*server_cfg_);
  cfg->client_auth = ClientAuth::kRequireAny;
  Issued forged = stranger_;
  // Only the copy's key is replaced. The chain still carries the stranger's public key, which
  // cannot verify a signature made with client_'s key.
  forged.kp.key = client_.kp.key;
  QuicClientHandshake client(ClientCfg(&forged), {});
  QuicServerHandshake server(cfg, {});
  auto o = Drive(client, server);
  EXPECT_FALSE(o.complete);
  // The policy case above shows kRequireAny taking the stranger with its own key, so the signature
  // is the one thing left to refuse. The alert tells this apart from kBadCertificate, the result
  // of a failed chain check.
  EXPECT_EQ(o.server_alert, quic_alert::kDecryptError) << o.server_error;
}

TEST_F(QuicHandshakePair, EncryptedClientHello) {
  // Both configurations use public.test as their public name and differ in id and key, so the
  // second case turns on the key and not on the name.
  const EchKey served = MakeEchKey(3), other = MakeEchKey(9);
  struct Case {
    const char* name;
    bool server_has_keys;
    const EchKey* client_uses;
    bool accepted;
  } cases[] = {
      {"the server's configuration", true, &served, true},
      {"a configuration the server does not have", true, &other, false},
      {"a server without keys", false, &served, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = std::make_shared<QuicServerConfig>(*server_cfg_);
    if (c.server_has_keys) {
      // The lambda captures by reference, so served has to outlive both handshakes; it is declared
      // outside the loop for all cases.
      cfg->ech_keys = [&] { return std::vector<EncryptedClientHelloKey>{{served.config, served.priv, false}}; };
    }
    QuicClientHandshake client(ClientCfg(nullptr, c.client_uses->list), {});
    QuicServerHandshake server(cfg, {});
    auto o = Drive(client, server);
    // Acceptance is checked on both sides, and the server must report the name from the sealed
    // inner hello rather than the outer one.
    if (c.accepted) {
      EXPECT_TRUE(o.complete) << o.client_error << o.server_error;
      EXPECT_TRUE(client.ConnectionState().ech_accepted);
      EXPECT_TRUE(server.ECHAccepted());
      EXPECT_EQ(server.ServerName(), "inner.test");
    } else {
      EXPECT_FALSE(o.complete);
      EXPECT_EQ(o.client_error, "tls: server rejected ECH");
      EXPECT_EQ(o.client_alert, quic_alert::kECHRequired);
      EXPECT_FALSE(server.ECHAccepted());
      // The outer hello names only the public name.
      EXPECT_EQ(server.ServerName(), "public.test");
      // A server with keys tells the client what to retry with; one without has nothing to say.
      EXPECT_EQ(client.ConnectionState().ech_retry_configs, c.server_has_keys ? served.list : Bytes{});
    }
  }
}

// Combines both features. The client's CertificateVerify signs the handshake transcript, so it
// verifies only if both sides carried on with the same hello, the inner one.
TEST_F(QuicHandshakePair, EncryptedClientHelloWithAVerifiedClientCertificate) {
  const EchKey served = MakeEchKey(1);
  auto cfg = std::make_shared<QuicServerConfig>(*server_cfg_);
  cfg->ech_keys = [&] { return std::vector<EncryptedClientHelloKey>{{served.config, served.priv, false}}; };
  cfg->client_auth = ClientAuth::kRequireAndVerify;
  cfg->client_cas = pool_;
  QuicClientHandshake client(ClientCfg(&client_, served.list), {});
  QuicServerHandshake server(cfg, {});
  auto o = Drive(client, server);
  EXPECT_TRUE(o.complete) << o.client_error << o.server_error;
  EXPECT_TRUE(server.ECHAccepted());
  EXPECT_EQ(server.PeerCertificates().size(), 1u);
}

// An EncodedClientHelloInner as another client may send it: the key share and the ALPN taken
// from the outer hello by ech_outer_extensions, then zero padding.
TEST(ECHInnerHello, OuterExtensionsAreExpandedInTheOutersOrder) {
  // The extension bodies are not real contents but short markers of differing bytes, which let the
  // checks below tell which hello an extension came from.
  ClientHello outer;
  outer.session_id = Bytes(32, 0x5a);
  outer.cipher_suites = {kAes128GcmSha256};
  outer.extensions = {{kExtServerName, {1}}, {kExtKeyShare, {2, 2}}, {kExtAlpn, {3, 3, 3}},
                      {kExtEncryptedClientHello, {0}}};
  // Builds the encoded form from an ordinary ClientHello. The 4 bytes erased are the handshake
  // header (type and three-byte length), which the encoded form does not carry. The session id
  // stays empty, as decoding fills it in from the outer hello.
  auto encode = [](std::vector<Extension> exts, size_t padding) {
    ClientHello h;
    h.cipher_suites = {kAes128GcmSha256};
    h.extensions = std::move(exts);
    Bytes b = h.Marshal();
    b.erase(b.begin(), b.begin() + 4);
    b.resize(b.size() + padding, 0);
    return b;
  };
  // The one-byte prefix counts bytes, not types: two types give a prefix of 4 and a body of 5
  // bytes.
  auto outer_list = [](std::vector<uint16_t> types) {
    Writer w;
    size_t at = w.Open(1);
    for (uint16_t t : types) w.U16(t);
    w.Close(at, 1);
    return Extension{kExtECHOuterExtensions, w.Take()};
  };
  // The body is 1 for the inner hello, where the outer one above has 0.
  const Extension marker{kExtEncryptedClientHello, {1}};
  const Extension inner_name{kExtServerName, {9, 9}};

  // Three extensions go in and four come out: the list is replaced in place by the outer's key
  // share and ALPN, between the inner name and the marker. The 17 zero bytes must be accepted as
  // padding.
  auto inner = DecodeInnerHello(encode({inner_name, outer_list({kExtKeyShare, kExtAlpn}), marker}, 17), outer);
  ASSERT_TRUE(inner) << inner.error().Text();
  EXPECT_EQ(inner->session_id, outer.session_id);
  ASSERT_EQ(inner->extensions.size(), 4u);
  // The inner hello's own name {9, 9} has to survive, not the outer's {1}.
  EXPECT_EQ(inner->extensions[0].data, inner_name.data);
  EXPECT_EQ(inner->extensions[1].type, kExtKeyShare);
  EXPECT_EQ(inner->extensions[1].data, (Bytes{2, 2}));
  EXPECT_EQ(inner->extensions[2].type, kExtAlpn);
  EXPECT_EQ(inner->extensions[3].type, kExtEncryptedClientHello);

  // Inputs that must be refused, each with its exact error. In the first, the outer has the key
  // share before ALPN, so a list naming ALPN first runs against that order. The last has 20 bytes,
  // too few even for the version and random, which take 34.
  struct Bad {
    const char* name;
    Bytes encoded;
    std::string error;
  } bad[] = {
      {"order against the outer's", encode({outer_list({kExtAlpn, kExtKeyShare}), marker}, 0),
       "tls: invalid ech_outer_extensions"},
      {"naming encrypted_client_hello", encode({outer_list({kExtEncryptedClientHello}), marker}, 0),
       "tls: invalid ech_outer_extensions"},
      {"naming what the outer lacks", encode({outer_list({kExtSupportedVersions}), marker}, 0),
       "tls: invalid ech_outer_extensions"},
      {"without the inner marker", encode({inner_name}, 0),
       "tls: inner hello without its encrypted_client_hello marker"},
      {"non-zero padding", [&] {
         // Four padding bytes are added and only the last is set, so a decoder has to look at the
         // padding to its very end.
         Bytes b = encode({marker}, 4);
         b.back() = 1;
         return b;
       }(), "tls: malformed encoded inner hello"},
      {"cut short", Bytes(20, 0), "tls: malformed encoded inner hello"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto r = DecodeInnerHello(b.encoded, outer);
    // An assertion rather than an expectation, because the next line reads the error, which exists
    // only when decoding failed.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), b.error);
  }
}

}  // namespace
}  // namespace orvane::component::tls::client
