/*
 * These tests drive the TLS client over an in-memory pipe and also exercise its hello builders and
 * key functions directly. Small builders turn a server hello description into a handshake message
 * and then into a record, which a scripted server coroutine sends back to the client under test.
 * The refusal cases start from a well-formed answer or a raw record and look for a fragment of the
 * error text. The remaining tests check that edits to a prepared hello reach its raw bytes, that
 * fingerprint words resolve consistently, and that exporter and hybrid key results match
 * independent values.
 */
#include "component/tls/client/client.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/crypto/mlkem/mlkem.h"
#include "common/net/pipe.h"
#include "component/tls/client/fingerprint.h"

namespace orvane::component::tls::client {
namespace {

namespace asio = boost::asio;

// Passing no shape leaves cfg->shape null. Peer verification is switched off, and the scripts in
// these tests end the handshake before a certificate is sent.
std::shared_ptr<Config> TestConfig(ShapePtr shape = nullptr) {
  auto tls = std::make_shared<ca::ClientConfig>();
  tls->clock = orvane::clock::System();
  tls->server_name = "example.test";
  tls->next_protos = {"h2", "http/1.1"};
  tls->insecure_skip_verify = true;
  auto cfg = std::make_shared<Config>();
  cfg->tls = tls;
  cfg->shape = std::move(shape);
  return cfg;
}

// Reads one whole TLS record from c.
net::Task<Result<Bytes>> ReadRecordFrom(net::Conn& c) {
  Bytes rec;
  uint8_t buf[4096];
  // The first test waits for the 5-byte header, because rec[3] and rec[4] may not be read sooner.
  // After that the big-endian length decides: a header ending in 0x02 0x00 announces 512 bytes, so
  // reading goes on until rec holds 517.
  while (rec.size() < 5 || rec.size() < 5 + (size_t(rec[3]) << 8 | rec[4])) {
    auto n = co_await c.Read(buf);
    if (!n) co_return Fail(n.error());
    rec.insert(rec.end(), buf, buf + *n);
  }
  co_return rec;
}

// The length goes out high byte first, so Record(21, {2, 40}) yields 21 3 3 0 2 2 40. Two length
// bytes limit body to 65535 bytes.
Bytes Record(uint8_t type, const Bytes& body) {
  Bytes r = {type, 3, 3, uint8_t(body.size() >> 8), uint8_t(body.size() & 0xff)};
  // g++ 12 checks the copy of vector::insert against the old, smaller buffer on its reallocation
  // path (a false positive: the bytes go to the grown buffer)
#ifndef __clang__  // g++ only
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
  r.insert(r.end(), body.begin(), body.end());
#ifndef __clang__
#pragma GCC diagnostic pop
#endif
  return r;
}

// The handshake header is the type and a three-byte length: a four-byte body gives type, 0, 0, 4
// and then the body. The result still needs Record around it before it can be sent.
Bytes Msg(uint8_t type, const Bytes& body) {
  Writer w;
  w.U8(type);
  w.PutPrefixed(3, body);
  return w.Take();
}

// The defaults describe a plain answer, so a test case overrides just the field it wants to spoil.
struct SHSpec {
  std::array<uint8_t, 32> random{};
  Bytes session_id;
  uint16_t suite = kAes128GcmSha256;
  std::vector<Extension> extensions;
};

Bytes ServerHelloMsg(const SHSpec& s) {
  Writer w;
  // A TLS 1.3 server hello also carries the TLS 1.2 number here; the real version travels in the
  // supported_versions extension.
  w.U16(kTls12);
  w.Put(s.random);
  w.PutPrefixed(1, s.session_id);
  w.U16(s.suite);
  w.U8(0);
  // The length of the extension block is not known yet, so Open reserves two bytes and Close fills
  // them in after the loop.
  size_t at = w.Open(2);
  for (const auto& e : s.extensions) {
    w.U16(e.type);
    w.PutPrefixed(2, e.data);
  }
  w.Close(at, 2);
  return Msg(kServerHello, w.bytes());
}

// Leaving this extension out turns the answer into a TLS 1.2 one, which the downgrade case relies
// on.
Extension Version13() { return {kExtSupportedVersions, {0x03, 0x04}}; }
// The body is two bytes of group, two bytes of key length and 32 bytes of key. Cases that patch
// the share depend on these offsets: the group sits at 0 and 1, the key starts at 4.
Extension X25519Share() {
  Writer w;
  w.U16(kGroupX25519);
  Bytes pub(32, 9);  // the X25519 base point: a valid public key
  // The base point is the number 9 in little-endian order, so the first byte is 9 and the other 31
  // must be zero.
  pub.assign(32, 0);
  pub[0] = 9;
  w.PutPrefixed(2, pub);
  return {kExtKeyShare, w.Take()};
}

// The client handshakes against a scripted server: script gets the client's hello and returns
// the bytes the server sends (then the server waits for the client to give up).
Status AgainstScript(std::function<Bytes(const ClientHello&)> script, Bytes* wire = nullptr,
                     std::function<void(Conn&)> before = nullptr) {
  asio::io_context ioc;
  auto [a, b] = net::Pipe(ioc.get_executor(), orvane::clock::System());
  // This value survives if the handshake has not returned when the time runs out, so a hang shows
  // up as an error text that matches none of the expected ones.
  Status result = Fail(Error::New("did not finish"));
  auto conn = Conn::New(a, TestConfig());
  // The hook runs before either coroutine is started, so a hello it builds and edits is in place
  // when Handshake begins.
  if (before) before(*conn);
  asio::co_spawn(
      ioc,
      [&, b = b]() -> asio::awaitable<void> {
        auto rec = co_await ReadRecordFrom(*b);
        if (!rec) co_return;
        // Dropping the 5-byte record header leaves the handshake message with its own 4-byte
        // header, the same form as the raw bytes of a prepared hello.
        if (wire) *wire = Bytes(rec->begin() + 5, rec->end());
        auto hello = ParseClientHello(std::span<const uint8_t>(*rec).subspan(5));
        if (!hello) co_return;
        Bytes out = script(*hello);
        (void)co_await b->Write(out);
        // Further hellos (after a retry) get the same script once more.
        auto rec2 = co_await ReadRecordFrom(*b);
        while (rec2 && (*rec2)[0] == 20) rec2 = co_await ReadRecordFrom(*b);
        // Change-cipher-spec records (20) were skipped above. Only a handshake record (22) can
        // hold a second hello; an alert or a closed pipe ends the script here.
        if (!rec2 || (*rec2)[0] != 22) co_return;
        auto hello2 = ParseClientHello(std::span<const uint8_t>(*rec2).subspan(5));
        if (!hello2) co_return;
        (void)co_await b->Write(script(*hello2));
      },
      asio::detached);
  asio::co_spawn(
      ioc,
      [&, a = a, b = b]() -> asio::awaitable<void> {
        // The result is stored before both ends are closed, and they are closed whether the
        // handshake succeeded or failed.
        result = co_await conn->Handshake();
        (void)a->Close();
        (void)b->Close();
      },
      asio::detached);
  // This returns as soon as both coroutines are done; ten seconds is just the upper limit.
  ioc.run_for(std::chrono::seconds(10));
  return result;
}

TEST(OwnClient, ServerMessagesOutsideTheProtocolAreRefused) {
  // Builds an answer that echoes the session id and then lets edit spoil one aspect of it, so a
  // refusal can be traced to that edit. The edits index the list: extensions[0] is the version and
  // extensions[1] the key share.
  auto sh = [](auto edit) {
    return [edit](const ClientHello& h) {
      SHSpec s;
      s.session_id = h.session_id;
      s.extensions = {Version13(), X25519Share()};
      edit(s, h);
      return Record(22, ServerHelloMsg(s));
    };
  };
  // The field want is a fragment of the error text, so a case fails when the client refuses for
  // another reason. The first two cases send lengths without the data: 0x4001 announces 16385
  // bytes, one above 2^14, and 0x10 0 0 announces 1048576, so the refusal has to come from the
  // header alone.
  struct Case {
    std::string name;
    std::function<Bytes(const ClientHello&)> script;
    std::string want;
  } cases[] = {
      {"record longer than the protocol allows",
       [](const ClientHello&) { return Bytes{22, 3, 3, 0x40, 0x01}; }, "oversized record"},
      {"handshake message longer than the bound",
       [](const ClientHello&) { return Record(22, {kServerHello, 0x10, 0, 0}); }, "too large"},
      {"truncated server hello",
       [](const ClientHello&) { return Record(22, Msg(kServerHello, {3, 3, 1, 2})); },
       "malformed server hello"},
      {"session id not echoed", sh([](SHSpec& s, const ClientHello&) { s.session_id.assign(32, 7); }),
       "does not match"},
      {"suite not offered", sh([](SHSpec& s, const ClientHello&) { s.suite = 0x1304; }),
       "unconfigured cipher suite"},
      {"extension not offered",
       sh([](SHSpec& s, const ClientHello&) { s.extensions.push_back({0x1234, {}}); }),
       "unsolicited extension"},
      {"duplicate extension",
       sh([](SHSpec& s, const ClientHello&) { s.extensions.push_back(Version13()); }),
       "malformed server hello"},
      {"share of a group not offered",
       sh([](SHSpec& s, const ClientHello&) {
         // Rewrites the group id in place from 0x001d to 0x0018 and leaves the 32-byte key as it
         // was.
         s.extensions[1].data[0] = 0;
         s.extensions[1].data[1] = 0x18;
       }),
       "unsupported group"},
      {"low-order X25519 share",
       sh([](SHSpec& s, const ClientHello&) {
         // Skips the group and the length, four bytes in all, and zeroes the key. X25519 with that
         // point gives an all-zero secret, which has to be refused.
         std::fill(s.extensions[1].data.begin() + 4, s.extensions[1].data.end(), 0);
       }),
       "invalid server key share"},
      {"retry for a group already sent",
       sh([](SHSpec& s, const ClientHello&) {
         // This fixed random is what marks a server hello as a HelloRetryRequest. In a retry the
         // key share body is the bare two-byte group without a key, here 0x001d, for which the
         // client has already sent a share.
         s.random = kHelloRetryRandom;
         s.extensions[1] = {kExtKeyShare, {0x00, 0x1d}};
       }),
       "unsupported group"},
      {"second retry",
       sh([](SHSpec& s, const ClientHello&) {
         // A cookie alone (length 2, then its two bytes) is a valid reason to retry, so the client
         // sends a second hello. The script answers that one with the same retry, and this second
         // one is the error.
         s.random = kHelloRetryRandom;
         s.extensions[1] = {kExtCookie, {0, 2, 'c', 'k'}};
       }),
       "two HelloRetryRequest"},
      {"downgrade marker in a TLS 1.2 answer",
       sh([](SHSpec& s, const ClientHello&) {
         // A TLS 1.2 suite and no extensions make this a TLS 1.2 answer from a server that could
         // do better.
         s.suite = kEcdheRsaAes128Gcm;
         s.extensions.clear();
         std::string mark = "DOWNGRD";
         // The marker fills the last eight bytes of the random: seven letters at 24 to 30, then
         // the byte 1 at 31, which stands for a downgrade to TLS 1.2.
         std::copy(mark.begin(), mark.end(), s.random.begin() + 24);
         s.random[31] = 1;
       }),
       "downgrade"},
      {"alert", [](const ClientHello&) { return Record(21, {2, 40}); },
       "remote error: tls: handshake failure"},
      {"application data before the handshake",
       [](const ClientHello&) { return Record(23, {1, 2, 3}); }, "unexpected application data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = AgainstScript(c.script);
    ASSERT_FALSE(s);
    // Prints the full error text on a mismatch, so a changed wording is easy to tell from a wrong
    // refusal.
    EXPECT_NE(s.error().Text().find(c.want), std::string::npos) << s.error().Text();
  }
}

TEST(OwnClient, WhatIsSentIsThePreparedAndEditedHello) {
  Bytes wire, prepared;
  Status s = AgainstScript(
      [](const ClientHello&) { return Record(21, {2, 40}); }, &wire, [&](Conn& c) {
        // The edit below starts at byte 39 because the session id does: 4 bytes of handshake
        // header, 2 of version, 32 of random and 1 of session id length.
        auto st = c.BuildHandshakeState();
        ASSERT_TRUE(st);
        // An edit of the prepared bytes themselves (as a session-id sealing does).
        for (size_t i = 39; i < 39 + 32; ++i) (*st)->raw[i] = uint8_t(i);
        prepared = (*st)->raw;
      });
  ASSERT_FALSE(s);
  // A failed ASSERT inside the hook leaves only the lambda, not the test, so this catches a hook
  // that stopped early.
  ASSERT_FALSE(prepared.empty());
  EXPECT_EQ(wire, prepared);
  // Equality alone would also hold if the edit had been lost on both sides; this shows that the
  // edited byte itself was sent.
  EXPECT_EQ(wire[39], 39);
}

TEST(OwnClient, HelloEditors) {
  // A constant generator keeps the randomized shape the same from run to run.
  Fingerprints fp([] { return uint64_t{1}; });
  HelloParams p;
  p.server_name = "example.test";
  struct Case {
    std::string word;
    std::vector<std::string> alpn;  // the connection's ALPN list
    bool has_alpn;                  // whether the prepared hello carries ALPN
  } cases[] = {{"chrome", {"h2", "http/1.1"}, true}, {"firefox", {"h2", "http/1.1"}, true},
               {"randomized", {}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    auto shape = ShapeOf(*fp.GetFingerprint(c.word));
    p.alpn = c.alpn;
    auto st = shape->Prepare(p);
    ASSERT_TRUE(st);
    std::vector<uint16_t> order_before;
    for (const auto& e : st->hello.extensions) order_before.push_back(e.type);
    ASSERT_TRUE(EditWebsocketHello(*st));
    // Parsing raw again, rather than trusting the hello structure, shows that the edit reached the
    // bytes that go out.
    auto h = ParseClientHello(st->raw);
    ASSERT_TRUE(h);
    EXPECT_EQ(*ParseAlpnBody(h->Find(kExtAlpn)->data), std::vector<std::string>{"http/1.1"});
    std::vector<uint16_t> order_after;
    for (const auto& e : h->extensions) order_after.push_back(e.type);
    EXPECT_EQ(order_after, order_before);  // replaced in place

    // Taken after the first edit, so the comparison below covers the second editor alone. Removing
    // the hybrid id from this copy must give the edited list, which also shows that the other
    // groups kept their order.
    auto before_groups = *ParseGroupsBody(h->Find(kExtSupportedGroups)->data);
    ASSERT_TRUE(EditRemoveX25519MLKEM768(*st));
    h = ParseClientHello(st->raw);
    auto groups = *ParseGroupsBody(h->Find(kExtSupportedGroups)->data);
    std::erase(before_groups, kGroupX25519MLKEM768);
    EXPECT_EQ(groups, before_groups);
    auto shares = ParseKeySharesBody(h->Find(kExtKeyShare)->data);
    ASSERT_TRUE(shares);
    for (const auto& k : *shares) EXPECT_NE(k.group, kGroupX25519MLKEM768);
    // The private keys have to be dropped along with their shares, yet at least one must remain
    // for the key exchange.
    for (const auto& k : st->keys) EXPECT_NE(k.group, kGroupX25519MLKEM768);
    EXPECT_FALSE(st->keys.empty());
  }
  // A hello without ALPN gets one at the end.
  auto own = OwnShape()->Prepare(HelloParams{});
  ASSERT_TRUE(own);
  ASSERT_EQ(own->hello.Find(kExtAlpn), nullptr);
  ASSERT_TRUE(EditWebsocketHello(*own));
  // The new extension is checked twice, in the structure here and in the raw bytes below, since an
  // editor must keep the two in step.
  EXPECT_EQ(own->hello.extensions.back().type, kExtAlpn);
  EXPECT_EQ(*ParseAlpnBody(ParseClientHello(own->raw)->extensions.back().data),
            std::vector<std::string>{"http/1.1"});
}

TEST(OwnClient, FingerprintWords) {
  uint64_t draws = 0;
  // Each draw gives a different number, so two separate draws could not pass for one.
  Fingerprints fp([&] { return ++draws * 0x9e3779b97f4a7c15ULL; });
  EXPECT_FALSE(fp.GetFingerprint(""));
  EXPECT_FALSE(fp.GetFingerprint("none"));
  // Words are case-sensitive: "chrome" is known, "Chrome" is not.
  EXPECT_FALSE(fp.GetFingerprint("Chrome"));
  // Adding or removing a word means changing this count too.
  EXPECT_EQ(fp.Table().size(), 18u);
  for (const auto& [word, id] : fp.Table())
    if (word != "random") { EXPECT_TRUE(ShapeOf(id)) << word; }
  // The random choice: drawn once, the same for every caller.
  std::vector<HelloID> got(8);
  std::vector<std::thread> ts;
  // The vector was sized beforehand and each thread writes its own element, so the results need no
  // lock; they are read after the joins.
  for (auto& g : got) ts.emplace_back([&] { g = *fp.GetFingerprint("random"); });
  for (auto& t : ts) t.join();
  std::set<std::string> clients;
  for (const auto& g : got) clients.insert(g.client + "/" + g.version);
  EXPECT_EQ(clients.size(), 1u);
  EXPECT_TRUE(std::set<std::string>({"Chrome/133", "Safari/16.0", "iOS/14", "Firefox/120"})
                  .count(*clients.begin()));
  // The randomized shape: one seed per table, TLS 1.3 always, never P-256 first.
  auto r1 = fp.GetFingerprint("randomized"), r2 = fp.GetFingerprint("randomized");
  // The seed must be present, and the same in both lookups, or two connections would get different
  // randomized shapes.
  ASSERT_TRUE(r1 && r1->seed);
  EXPECT_EQ(r1->seed, r2->seed);
  for (uint64_t seed = 0; seed < 32; ++seed) {
    // A new table for each seed, because a table keeps the seed it drew first.
    Fingerprints other([seed] { return seed; });
    auto shape = ShapeOf(*other.GetFingerprint("randomized"));
    auto a = shape->Prepare(HelloParams{}), b = shape->Prepare(HelloParams{});
    ASSERT_TRUE(a && b);
    // Maps the GREASE values to one placeholder, so that two hellos of one shape may differ in
    // those and in no other suite.
    auto norm = [](std::vector<uint16_t> v) {
      for (auto& x : v) x = IsGrease(x) ? kGreasePlaceholder : x;
      return v;
    };
    EXPECT_EQ(norm(a->hello.cipher_suites), norm(b->hello.cipher_suites));
    auto shares = *ParseKeySharesBody(a->hello.Find(kExtKeyShare)->data);
    // GREASE and hybrid entries may stand in front, so they are dropped before the first remaining
    // share is compared.
    std::erase_if(shares, [](const KeyShareEntry& e) { return IsGrease(e.group) || e.group == kGroupX25519MLKEM768; });
    ASSERT_FALSE(shares.empty());
    EXPECT_EQ(shares[0].group, kGroupX25519) << seed;
  }
}

// The TLS 1.3 exporter over a given exporter master secret, against values computed with an
// independent HKDF (Python's cryptography package): SHA-256 and SHA-384 suites, a 16-byte binary
// label (as a UUID), an empty context and an output longer than one hash block.
TEST(OwnClient, KeyingMaterialExporterKnownAnswers) {
  auto hex = [](const Bytes& b) {
    std::string s;
    for (uint8_t c : b) s += "0123456789abcdef"[c >> 4], s += "0123456789abcdef"[c & 15];
    return s;
  };
  auto bytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  // sec48 holds the bytes 0 to 47 and sec32 the first 32 of them. The uuid is fifteen zero bytes
  // and a 1, so a label treated as a zero-terminated string would come out empty.
  Bytes sec32(32), sec48(48), uuid(16, 0);
  for (size_t i = 0; i < 48; ++i) sec48[i] = static_cast<uint8_t>(i);
  std::copy_n(sec48.begin(), 32, sec32.begin());
  uuid[15] = 1;
  struct Case {
    const EVP_MD* md;
    const Bytes* secret;
    Bytes label, context;
    // The 50-byte case needs two SHA-256 blocks, 64 bytes, of which the last 14 are cut off.
    size_t len;
    const char* want;
  } cases[] = {
      {EVP_sha256(), &sec32, bytes("EXPORTER-Test"), bytes("ctx"), 32,
       "58fa87555f42a1b17f308101ba6d740a506f6ba854bf0d790040e8069b93954e"},
      {EVP_sha256(), &sec32, uuid, bytes("password"), 32,
       "a090409ef12c5da41b2fc777160a3056eb42da463fb7f5402f34278f9b700379"},
      {EVP_sha256(), &sec32, bytes("EXPORTER-Test"), {}, 50,
       "bbc583040b4d4ee4713c86e65efa50afb12d19b512a0fc3250ef22bc106f6e943c38b07eb45fc47384bbd90f79"
       "18c96f58a3"},
      {EVP_sha384(), &sec48, bytes("EXPORTER-Test"), bytes("ctx"), 32,
       "2d125b7c2084c7809077bb1bc277f28360dde4a6938e4e1f48eb6613085f2843"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(ExportKeyingMaterial(c.md, *c.secret, c.label, c.context, c.len)), c.want);
  }
}

TEST(OwnClient, HybridSecretJoinsMLKEMAndX25519) {
  auto k = GenerateKeyShare(kGroupX25519MLKEM768);
  ASSERT_TRUE(k);
  // The client's share is the ML-KEM key followed by 32 bytes of X25519, and the server side below
  // splits it at that boundary.
  ASSERT_EQ(k->public_share.size(), crypto::mlkem::kEncapsulationKeySize + 32);
  // The server's side: encapsulate to the ML-KEM key, X25519 with its own key.
  auto enc = crypto::mlkem::Encapsulate(std::span(k->public_share).first(crypto::mlkem::kEncapsulationKeySize));
  ASSERT_TRUE(enc);
  auto server = GenerateKeyShare(kGroupX25519);
  ASSERT_TRUE(server);
  auto x = X25519(server->ecdh.get(), std::span(k->public_share).subspan(crypto::mlkem::kEncapsulationKeySize));
  ASSERT_TRUE(x);
  // The server's share has the same order: ML-KEM ciphertext first, then its X25519 public key.
  Bytes share = enc->ciphertext;
  share.insert(share.end(), server->public_share.begin(), server->public_share.end());
  auto secret = SharedSecret(*k, share);
  ASSERT_TRUE(secret);
  // The expected secret is a plain concatenation, ML-KEM part first; swapping the halves would
  // break agreement with real servers.
  Bytes want(enc->shared_key.begin(), enc->shared_key.end());
  want.insert(want.end(), x->begin(), x->end());
  EXPECT_EQ(*secret, want);
  // A share of the wrong length is refused.
  share.pop_back();
  EXPECT_FALSE(SharedSecret(*k, share));
}

}  // namespace
}  // namespace orvane::component::tls::client
