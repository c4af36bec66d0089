/*
 * Checks the OpenVPN client's building blocks without a network: configuration, control packet
 * codec, key records, pushed options, data channels and key rotation. Most tests run tables of
 * inputs against exact results or error texts, so rewording an error breaks them. The crypto tests
 * build both ends from one key block with the directions swapped, and let one end read what the
 * other wrote. Time is passed in as plain values or through a manual clock, so no test waits.
 */
#include <gtest/gtest.h>

#include "common/clock/clock.h"

#include "transport/openvpn/codec.h"
#include "transport/openvpn/config.h"
#include "transport/openvpn/data.h"
#include "transport/openvpn/keys.h"
#include "transport/openvpn/keymethod.h"
#include "transport/openvpn/push.h"

namespace orvane::transport::openvpn {
namespace {

// A repeatable 256-byte block. 13 is odd, so the 256 bytes are all different and slices taken at
// different offsets cannot be equal by accident. Seed 5 gives 5, 18, 31 and so on.
Bytes Key(uint8_t seed) {
  Bytes k(256);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 13 + seed);
  return k;
}

TEST(OpenVPNConfig, PrepareNormalisesAndRefusesInOrder) {
  const std::string ca = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // A row changes a config that would otherwise prepare, so the error it expects comes from that
  // change. In the last row 510 hex digits make 255 bytes, one short of a static key.
  struct Row {
    std::function<void(ClientConfig&)> set;
    std::string error;  // empty: prepares
  } rows[] = {
      {[](ClientConfig&) {}, ""},
      {[](ClientConfig& c) { c.proto = " TCP4-Client "; }, ""},
      {[](ClientConfig& c) { c.proto = "udp6"; }, "unsupported openvpn proto \"udp6\": only udp and tcp are supported"},
      {[](ClientConfig& c) { c.cipher = "bf-cbc"; }, "unsupported openvpn cipher \"BF-CBC\""},
      {[](ClientConfig& c) { c.auth = "SHA-256"; }, "unsupported openvpn auth \"SHA-256\""},
      {[](ClientConfig& c) { c.key_direction = " 1"; }, "unsupported openvpn key-direction \" 1\""},
      {[](ClientConfig& c) { c.tls_auth = "x"; c.tls_crypt = "y"; }, "openvpn tls-auth and tls-crypt are mutually exclusive"},
      {[](ClientConfig& c) { c.ca.clear(); }, "openvpn config requires inline <ca> block"},
      {[](ClientConfig& c) { c.cert = "x"; }, "openvpn cert and key must both be set"},
      {[](ClientConfig& c) { c.username = "  "; }, "openvpn requires either cert+key or username"},
      {[](ClientConfig& c) { c.ping_interval = std::chrono::seconds(-1); }, "openvpn ping interval must be positive"},
      // validation comes before the static key
      {[](ClientConfig& c) { c.cipher = "X"; c.tls_auth = "zz"; }, "unsupported openvpn cipher"},
      {[](ClientConfig& c) { c.tls_auth = std::string(510, 'a'); }, "parse tls-auth key: invalid static key length 255, expected 256 bytes"},
  };
  for (const auto& r : rows) {
    ClientConfig c;
    c.remote_host = " vpn.test ";
    c.remote_port = 1194;
    c.ca = ca;
    // A username alone is enough to log in, so no certificate is needed here; the row that sets
    // only cert is still refused as half a pair.
    c.username = "u";
    r.set(c);
    auto s = c.Prepare();
    if (r.error.empty()) {
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(c.dev, "tun");
      EXPECT_EQ(c.cipher, "AES-128-GCM");
      EXPECT_EQ(c.auth, "SHA1");  // the server's own default, so CBC and tls-auth meet it
      // The spaces around the host were trimmed by Prepare.
      EXPECT_EQ(c.RemoteAddress(), "vpn.test:1194");
    } else {
      ASSERT_FALSE(s);
      // Expected texts are searched for within the error, so a row may give only its beginning.
      EXPECT_NE(s.error().Text().find(r.error), std::string::npos) << s.error().Text();
    }
  }
  ClientConfig c6;
  c6.remote_host = "fd00::1";
  c6.remote_port = 1194;
  // An IPv6 host gets brackets, which keep its colons apart from the one before the port.
  EXPECT_EQ(c6.RemoteAddress(), "[fd00::1]:1194");
}

TEST(OpenVPNConfig, StaticKeysAndCipherNegotiation) {
  std::string hex;
  // Each pass adds two digits, one from the rising and one from the falling alphabet: "0f", "1e",
  // "2d". 256 passes make 512 digits, a full 256-byte key whose first byte is 0x0f.
  for (int i = 0; i < 256; ++i) hex += "0123456789abcdef"[i % 16], hex += "fedcba9876543210"[i % 16];
  // The key file form, with comment lines, armour and CRLF line ends; the decoder has to drop all
  // of it and join the 16 lines of hex.
  std::string file = "#\r\n# 2048 bit OpenVPN static key\r\n-----BEGIN OpenVPN Static key V1-----\r\n";
  for (size_t i = 0; i < hex.size(); i += 32) file += hex.substr(i, 32) + "\r\n";
  file += "-----END OpenVPN Static key V1-----\r\n";
  auto k = DecodeStaticKey(file);
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_EQ((*k)[0], 0x0f);
  // Bare hex without the armour is accepted as well.
  EXPECT_TRUE(DecodeStaticKey(hex));
  EXPECT_EQ(DecodeStaticKey(hex.substr(2)).error().Text(), "invalid static key length 255, expected 256 bytes");

  ClientConfig c;
  c.cipher = "AES-128-GCM";
  c.data_ciphers = {"AES-256-GCM", "AES-128-GCM"};
  // The client lists AES-256-GCM first, yet the first server entry that the client also has wins.
  EXPECT_EQ(*c.NegotiateCipher({"AES-128-GCM", "AES-256-GCM"}, ""), "AES-128-GCM");  // the server's order
  EXPECT_EQ(c.NegotiateCipher({"CHACHA20-POLY1305"}, "").error().Text(),
            "no common data cipher between client [AES-256-GCM AES-128-GCM] and server [CHACHA20-POLY1305]");
  ClientConfig cbc;
  cbc.cipher = "AES-256-CBC";
  // With an empty server list the second argument decides, although the client itself is set to
  // AES-256-CBC.
  EXPECT_EQ(*cbc.NegotiateCipher({}, "AES-256-GCM"), "AES-256-GCM");
  cbc.fallback_cipher = "aes-128-cbc";
  // A fallback cipher takes precedence over the second argument, and its name is normalised to
  // upper case.
  EXPECT_EQ(*cbc.NegotiateCipher({}, "AES-256-GCM"), "AES-128-CBC");
}

TEST(OpenVPNCodec, LayoutAndRefusals) {
  ControlPacket ack;
  ack.opcode = kAckV1;
  ack.local = {1, 2, 3, 4, 5, 6, 7, 8};
  auto b = Encode(ack, nullptr, 0, 0);
  ASSERT_TRUE(b);
  // The first byte holds the opcode in its high five bits and the key id in the low three: 5 << 3
  // is 0x28. The session id and an ack count of 0 follow; a pure ack has no message id.
  EXPECT_EQ(*b, (Bytes{0x28, 1, 2, 3, 4, 5, 6, 7, 8, 0}));
  ControlPacket ctl;
  ctl.opcode = kControlV1;
  ctl.key_id = 7;
  // Eight acks is the most one packet can carry; a ninth is added below to see it refused.
  ctl.acks = {1, 2, 3, 4, 5, 6, 7, 8};
  ctl.ack_remote = {9, 9, 9, 9, 9, 9, 9, 9};
  ctl.message_id = 0x01020304;
  ctl.payload = {0xaa, 0xbb};
  auto w = Encode(ctl, nullptr, 0, 0);
  ASSERT_TRUE(w);
  // Opcode 4 with key id 7: 4 << 3 | 7 is 0x27, the largest key id that fits in three bits.
  EXPECT_EQ((*w)[0], 0x27);
  auto d = DecodeControlPacket(nullptr, *w);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->packet.acks, ctl.acks);
  EXPECT_EQ(d->packet.ack_remote, ctl.ack_remote);
  EXPECT_EQ(d->packet.payload, ctl.payload);
  ctl.acks.push_back(9);
  EXPECT_EQ(Encode(ctl, nullptr, 0, 0).error().Text(), "too many ack ids: 9");
  // Raw packets that each break one rule. The first has nine bytes, an opcode and a session id,
  // and so lacks the ack count. The second stops after the count, where a message id must follow.
  // The last puts a byte behind an ack.
  const struct {
    Bytes raw;
    std::string error;
  } bad[] = {
      {Bytes(9, 0x20), "control packet too short"},
      {Bytes{0x20, 1, 1, 1, 1, 1, 1, 1, 1, 0}, "control message id truncated"},
      {Bytes{0x30, 1, 1, 1, 1, 1, 1, 1, 1, 0}, "opcode P_DATA_V1 is not a control opcode"},
      {Bytes{0x00, 1, 1, 1, 1, 1, 1, 1, 1, 0}, "opcode P_UNKNOWN is not a control opcode"},
      {Bytes{0x28, 1, 1, 1, 1, 1, 1, 1, 1, 9}, "control ack array exceeds 8 entries"},
      {Bytes{0x28, 1, 1, 1, 1, 1, 1, 1, 1, 0, 5}, "ack packet has trailing payload"},
  };
  for (const auto& r : bad) EXPECT_EQ(DecodeControlPacket(nullptr, r.raw).error().Text(), r.error);
}

TEST(OpenVPNCodec, ProtectionsAuthenticateEveryByteAndPairUp) {
  // Both ends share one block. Directions "1" and "0", or true and false for tls-crypt, make each
  // side send with the keys the other receives with.
  const Bytes key = Key(5);
  auto client_auth = *NewTLSAuth(key, "1", "SHA256");
  auto server_auth = *NewTLSAuth(key, "0", "SHA256");
  auto client_crypt = *NewTLSCrypt(key, true);
  auto server_crypt = *NewTLSCrypt(key, false);
  ControlPacket p;
  p.opcode = kControlV1;
  p.local = {1, 2, 3, 4, 5, 6, 7, 8};
  p.message_id = 3;
  // These five bytes are the last term of the size checked near the end: 9 for opcode and session
  // id, 32 of tag, 8 of packet id and time, 1 ack count, 4 message id and 5 payload, 59 in all.
  p.payload = {1, 2, 3, 4, 5};
  for (auto [send, recv, word] : {std::tuple{client_auth, server_auth, "tls-auth"},
                                  std::tuple{client_crypt, server_crypt, "tls-crypt"}}) {
    SCOPED_TRACE(word);
    auto w = Encode(p, send.get(), 7, 1234);
    ASSERT_TRUE(w);
    auto d = DecodeControlPacket(recv.get(), *w);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->packet_id, 7u);
    EXPECT_EQ(d->time, 1234u);
    EXPECT_EQ(d->packet.payload, p.payload);
    // The two directions use different keys, so a packet reflected to its sender does not
    // authenticate.
    EXPECT_FALSE(DecodeControlPacket(send.get(), *w)) << "a packet was accepted by its own sender's keys";
    // Flipping one bit in each position in turn shows that no byte, the opcode included, is left
    // out of the authentication. Each pass starts from a fresh copy, so only one byte differs.
    for (size_t i = 0; i < w->size(); ++i) {
      Bytes t = *w;
      t[i] ^= 1;
      EXPECT_FALSE(DecodeControlPacket(recv.get(), t)) << "byte " << i;
    }
  }
  // tls-auth HMAC is the digest of `auth`: SHA256 makes 32 bytes of tag
  EXPECT_EQ(Encode(p, client_auth.get(), 1, 1)->size(), 9u + 32 + 8 + 1 + 4 + 5);
  EXPECT_EQ(NewTLSCryptV2(key, {}).error().Text(), "missing wrapped tls-crypt-v2 client key");
}

TEST(OpenVPNCodec, ControlReplayWindowTakesEachIdOnceAndExpiresOldOnes) {
  using std::chrono::seconds;
  // One window lives through all steps, so each row depends on the ones before it; rows cannot be
  // reordered or removed on their own.
  ControlReplayWindow w;
  const auto t = std::chrono::nanoseconds(seconds(1'800'000'000));
  // time is the replay time carried in the packet and at is the local arrival. They are
  // independent: ids expire by arrival, while a change of time resets or refuses. With 70 as the
  // highest id, 6 is 64 behind and falls out of the window, and 7 is 63 behind and just fits.
  struct Step {
    uint32_t id, time;
    std::chrono::nanoseconds at;
    std::string error;  // empty: taken
  } steps[] = {
      {0, 100, t, "openvpn control replay: packet id 0"},
      {5, 100, t, ""},
      {5, 100, t, "openvpn control replay: replayed or expired packet id 5"},
      {3, 100, t, ""},  // late but inside the window
      {3, 100, t, "openvpn control replay: replayed or expired packet id 3"},
      {4, 100, t, ""},
      {70, 100, t + seconds(1), ""},
      {6, 100, t + seconds(1), "openvpn control replay: stale packet id 6"},
      {7, 100, t + seconds(1), ""},  // 63 behind: the last slot
      {99, 99, t + seconds(1), "openvpn control replay: timestamp backtrack 99 < 100"},
      // 17 s after id 70 arrived: 70 and everything behind it expire, ids never seen included.
      {71, 100, t + seconds(18), ""},
      {69, 100, t + seconds(18), "openvpn control replay: replayed or expired packet id 69"},
      {72, 100, t + seconds(18), ""},
      // A newer replay time (the server restarted its counter) starts a fresh window.
      {5, 101, t + seconds(19), ""},
      {4, 101, t + seconds(19), ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.id) + "@" + std::to_string(s.time));
    auto r = w.Check(s.id, s.time, s.at);
    if (s.error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), s.error);
    }
  }
}

TEST(OpenVPNKeyMethod, RecordsAndOptions) {
  KeySource k{};
  Bytes rec = MarshalClientRecord(k, "abc", "", "", "");
  // 5 header bytes, 112 random bytes and four two-byte lengths make 125; "abc" with its zero byte
  // adds 4.
  EXPECT_EQ(rec.size(), 125u + 4);
  // Offset 117 is the first byte after the randoms. The length 4 counts the closing zero byte.
  EXPECT_EQ(Bytes(rec.begin() + 117, rec.begin() + 123), (Bytes{0, 4, 'a', 'b', 'c', 0}));
  Bytes server(69, 0);
  // The high four bits are set on purpose; the parser must look at the low four only.
  server[4] = 0x12;
  // Two zero bytes are the length of an empty options string, which brings the record to 71 bytes.
  server.push_back(0);
  server.push_back(0);
  // One byte short of the fixed part must give the error that asks for more data, not a parse
  // failure.
  EXPECT_EQ(ParseServerRecord(std::span(server).first(68)).error(), ErrKM2TooShort());
  std::string push = "PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0";
  Bytes followed = server;
  // The push reply follows the options directly, without the three trailing strings. Its first
  // letters read as a length far beyond the buffer, and the parser has to recognise the message
  // instead of waiting for more.
  followed.insert(followed.end(), push.begin(), push.end());
  auto r = ParseServerRecord(followed);
  ASSERT_TRUE(r) << r.error().Text();
  // 69 fixed bytes plus the empty options string; the push reply stays unread for whoever parses
  // next.
  EXPECT_EQ(r->consumed, 71u);
  EXPECT_EQ(OptionsString("udp", "AES-256-GCM", "SHA256", "no"),
            "V4,dev-type tun,link-mtu 1550,tun-mtu 1500,proto UDPv4,cipher AES-256-GCM,auth SHA256,"
            "keysize 256,key-method 2,tls-client");
  // The extra IV_PROTO of 9 loses to the built-in 22, IV_VER replaces the default, and the
  // remaining keys come out sorted, IV_GUI_VER before UV_X.
  EXPECT_EQ(PeerInfoText("AES-128-GCM", {}, "no", {{"IV_VER", "custom"}, {"UV_X", "1"}, {"IV_GUI_VER", "x"}, {"IV_PROTO", "9"}}),
            "IV_VER=custom\nIV_PROTO=22\nIV_CIPHERS=AES-128-GCM\nIV_GUI_VER=x\nUV_X=1\n");
  // RFC 2246 PRF test shape: output depends on every seed piece
  Bytes a(16), b(16);
  Bytes secret(48, 0xab), s1(32, 1), s2(32, 2);
  OpenVPNPRF(secret, "OpenVPN master secret", {s1, s2}, a);
  // Seeds are joined in the order given, so swapping two of equal length must change the output.
  OpenVPNPRF(secret, "OpenVPN master secret", {s2, s1}, b);
  EXPECT_NE(a, b);
}

TEST(OpenVPNPush, RepliesMessagesAndContinuation) {
  auto r = ParsePushReply(
      "PUSH_REPLY,route 10.8.0.1,topology net30,ping 10,ping-restart 120,ifconfig 10.8.0.6 10.8.0.5,"
      "peer-id 3,cipher AES-256-GCM,route 192.168.1.7 255.255.255.0,route 10.9.0.0 255.0.255.0,"
      "dhcp-option DNS fd00::53,dhcp-option DOMAIN x.test");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->prefixes.size(), 1u);
  // Under net30 the second ifconfig value is the other end's address and not a mask, so the prefix
  // is a single host.
  EXPECT_EQ(r->prefixes[0].String(), "10.8.0.6/32");
  ASSERT_EQ(r->routes.size(), 1u);
  // The host part of the address is kept; only the mask turns into a length.
  EXPECT_EQ(r->routes[0].String(), "192.168.1.7/24");
  EXPECT_EQ(r->peer_id, 3u);
  EXPECT_EQ(r->cipher, "AES-256-GCM");
  ASSERT_EQ(r->dns.size(), 1u);
  EXPECT_TRUE(r->dns[0].Is6());
  // 16777216 is 2^24, one more than the largest value a 24-bit peer id can hold.
  EXPECT_FALSE(ParsePushReply("PUSH_REPLY,peer-id 16777216"));
  EXPECT_EQ(ParsePushReply("PUSH_REPLY,push-continuation 3").error().Text(), "invalid push-continuation \"3\"");

  // Control messages end with a zero byte, which this adds; a message without it counts as not
  // fully received.
  auto msg = [](std::string s) { return s.push_back('\0'), s; };
  const std::string first =
      msg("PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,route 10.1.0.0 255.255.0.0,push-continuation 2");
  const std::string two =
      first + msg("PUSH_REPLY,route 10.1.0.0 255.255.0.0,route 10.2.0.0 255.255.0.0,push-continuation 1");
  // Continuation 2 says that more parts follow, so the first message alone is not complete; the
  // value 1 in the second marks the last part.
  auto half = TakePushReply(first);
  EXPECT_FALSE(half.complete);
  auto t = TakePushReply(two);
  ASSERT_TRUE(t.complete);
  EXPECT_EQ(t.reply.routes.size(), 2u);
  EXPECT_EQ(t.consumed, two.size());
  // The failure stands behind a valid push reply and must still be found. The space at its end is
  // trimmed from the error text.
  const std::string failed = msg("PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0") + msg("AUTH_FAILED,bad password ");
  EXPECT_EQ(ControlMessageError(failed).Text(), "openvpn authentication failed: AUTH_FAILED,bad password");
  EXPECT_TRUE(Is(ControlMessageError(msg("RESTART,bye")), ErrServerTerminated()));
  // Without its zero byte the text may still be growing, so no error is reported yet.
  EXPECT_FALSE(ControlMessageError("AUTH_FAILED without its zero byte"));
}

TEST(OpenVPNPush, AuthPendingTimeoutsMergeAndAnchorOnce) {
  using std::chrono::seconds;
  // A missing or malformed timeout means 60 s and a large one is cut to 1800 s, even when the
  // number overflows. Zero is kept as zero, and of two timeouts the later counts.
  struct Case {
    const char* msg;
    seconds want;
  } cases[] = {
      {"AUTH_PENDING", seconds(60)},
      {"AUTH_PENDING,timeout 5000", seconds(1800)},
      {"AUTH_PENDING,timeout 30", seconds(30)},
      {"AUTH_PENDING,timeout 0", seconds(0)},
      {"AUTH_PENDING,timeout 99999999999999999999999", seconds(1800)},
      {"AUTH_PENDING,timeout x", seconds(60)},
      {"AUTH_PENDING,timeout -5", seconds(60)},
      {"AUTH_PENDING,timeout 5 7", seconds(60)},  // a piece of three fields is no timeout
      {"AUTH_PENDING,timeout 10,timeout 20", seconds(20)},
      {"AUTH_PENDING,WEB_AUTH::https://sso.test/x,timeout 45", seconds(45)},
  };
  for (const auto& c : cases) {
    auto r = ParseAuthPendingTimeout(c.msg);
    ASSERT_TRUE(r) << c.msg;
    EXPECT_EQ(r->auth_pending_timeout, c.want) << c.msg;
    EXPECT_TRUE(PushHasAuthPending(*r)) << c.msg;
    EXPECT_FALSE(r->has_push_reply) << c.msg;
    // An auth-pending message carries no peer id, so the "none" value has to remain.
    EXPECT_EQ(r->peer_id, 0xFFFFFFu) << c.msg;
  }
  EXPECT_EQ(ParseAuthPendingTimeout("PUSH_REPLY,ping 10").error().Text(), "not an auth pending message");

  // The wait is anchored once: a second anchor keeps the first end.
  auto r = *ParseAuthPendingTimeout("AUTH_PENDING,timeout 30");
  const clock::TimePoint t0{seconds(1000)};
  AnchorAuthPendingDeadline(r, t0);
  AnchorAuthPendingDeadline(r, t0 + seconds(5));
  // 1030 s and not 1035 s: anchoring again on a later call must not extend the wait.
  EXPECT_EQ(r.auth_pending_until, t0 + seconds(30));
  PushReply plain;
  AnchorAuthPendingDeadline(plain, t0);
  // Without a pending wait there is nothing to anchor, and the deadline keeps its default value.
  EXPECT_EQ(plain.auth_pending_until, clock::TimePoint{});

  // A buffer with only AUTH_PENDING is a part, not a reply; the push reply behind it completes it
  // and keeps the wait; a newer push reply without auth-pending data keeps the older wait.
  auto msg = [](std::string s) { return s.push_back('\0'), s; };
  auto pending = TakePushReply(msg("AUTH_PENDING,timeout 5000"));
  // any tells that a message was recognised, complete that a push reply has arrived; here only the
  // first holds.
  EXPECT_TRUE(pending.any);
  EXPECT_FALSE(pending.complete);
  EXPECT_FALSE(pending.reply.has_push_reply);
  EXPECT_EQ(pending.reply.auth_pending_timeout, seconds(1800));
  // The INFO_PRE message between the two is passed over, and the 40 s wait carries on into the
  // finished reply.
  auto done = TakePushReply(msg("AUTH_PENDING,timeout 40") + msg("INFO_PRE,WEB_AUTH::x") +
                            msg("PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,peer-id 7"));
  ASSERT_TRUE(done.complete);
  EXPECT_EQ(done.reply.peer_id, 7u);
  EXPECT_EQ(done.reply.auth_pending_timeout, seconds(40));
  EXPECT_TRUE(done.reply.has_auth_pending);
  PushReply older = pending.reply;
  MergePushReply(older, *ParseAuthPendingTimeout("AUTH_PENDING,timeout 15"));
  EXPECT_EQ(older.auth_pending_timeout, seconds(15)) << "a newer wait replaces the older";
}

TEST(OpenVPNData, ChannelsPairUpAndRefuseReplaysAndTampering) {
  for (const std::string cipher : {"AES-128-GCM", "AES-256-GCM", "CHACHA20-POLY1305", "AES-256-CBC", "AES-128-CBC"}) {
    SCOPED_TRACE(cipher);
    KeyMaterial km;
    // The slices below follow the layout of DeriveClientKeyMaterial: cipher keys at 0 and 128,
    // HMAC keys at 64 and 192.
    Bytes block = Key(9);
    const size_t kl = CipherKeyLength(cipher);
    km.send_cipher.assign(block.begin(), block.begin() + kl);
    km.send_hmac.assign(block.begin() + 64, block.begin() + 128);
    km.recv_cipher.assign(block.begin() + 128, block.begin() + 128 + kl);
    km.recv_hmac.assign(block.begin() + 192, block.end());
    // The peer's material is the same with send and receive exchanged, so what one side encrypts
    // the other can open.
    KeyMaterial peer{km.recv_cipher, km.recv_hmac, km.send_cipher, km.send_hmac};
    // The key id 9 does not fit in three bits and goes out as 9 & 7 = 1, the id the other side is
    // built with.
    auto a = std::move(*DataChannel::New(km, cipher, "SHA1", 0x000102, 9));
    auto b = std::move(*DataChannel::New(peer, cipher, "SHA1", kNoPeerID, 1));
    const Bytes ip(12, 0x45);
    auto p1 = a->Encrypt(ip);
    ASSERT_TRUE(p1);
    // 0x49 is opcode 9 (P_DATA_V2) << 3 with key id 1, followed by the 24-bit peer id.
    EXPECT_EQ(Bytes(p1->begin(), p1->begin() + 4), (Bytes{0x49, 0x00, 0x01, 0x02}));
    if (IsAEADCipher(cipher)) {
      // Header 4, packet id 4 and tag 16, then the 12 payload bytes without padding.
      EXPECT_EQ(p1->size(), 4u + 20 + 12);
    } else {
      EXPECT_EQ(p1->size(), 4u + 20 + 16 + 32);  // id and payload fill a block: a whole block of padding
    }
    Bytes tampered = *p1;
    tampered.back() ^= 1;
    // The altered copy goes first on purpose. It carries packet id 1 as well, so if a forged
    // packet moved the replay window, the genuine one below would be refused.
    EXPECT_FALSE(b->Decrypt(tampered));
    auto got = b->Decrypt(*p1);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, ip);
    EXPECT_EQ(b->Decrypt(*p1).error().Text(), "openvpn replayed data packet id 1");
    auto back = b->Encrypt(ip);
    // Without a peer id the one-byte P_DATA_V1 header is used: 6 << 3 | 1 is 0x31. The other side
    // sends V2 and still has to read it.
    EXPECT_EQ((*back)[0], 0x31);
    EXPECT_TRUE(a->Decrypt(*back));
  }
}

TEST(OpenVPNData, PacketIDThresholdAndLZOCap) {
  KeyMaterial km{Bytes(16, 1), Bytes(64, 2), Bytes(16, 3), Bytes(64, 4)};
  auto d = std::move(*DataChannel::New(km, "AES-128-GCM", "SHA1", kNoPeerID, 0));
  // The next id is the threshold itself, which is still sent; the one after it is refused, so the
  // counter cannot wrap and reuse a nonce.
  d->SetSendPacketID(kPacketIDRekeyThreshold - 1);
  EXPECT_TRUE(d->Encrypt(Bytes(1)));
  EXPECT_EQ(d->Encrypt(Bytes(1)).error().Text(), "openvpn data packet id reached rekey threshold");

  // 0x66 marks LZO data. The byte 17 + 5 announces five literals, and 0x11 0 0 ends the stream.
  const Bytes hello = {0x66, 17 + 5, 'h', 'e', 'l', 'l', 'o', 0x11, 0, 0};
  auto h = LZOUnframe(hello);
  ASSERT_TRUE(h);
  EXPECT_EQ(std::string(h->begin(), h->end()), "hello");
  // 0xFA is the "not compressed" marker; nothing behind it is an empty packet and not an error.
  EXPECT_EQ(*LZOUnframe(Bytes{0xFA}), Bytes());
  EXPECT_EQ(LZOUnframe(Bytes{0x00, 1}).error(), ErrLZO());
  EXPECT_EQ(LZOUnframe(Bytes{0x66, 1, 2, 3}).error(), ErrLZO());
  // One literal and one back-reference of 255,288 bytes: refused under a cap, expanded without.
  Bytes bomb = {0x66, 18, 'a', 32};
  bomb.insert(bomb.end(), 1000, 0);
  bomb.push_back(0xFF);
  bomb.insert(bomb.end(), {0, 0, 0x11, 0, 0});
  // The default cap of 65536 applies here and must stop the expansion; the call below raises it to
  // 1048576.
  EXPECT_EQ(LZOUnframe(bomb).error(), ErrLZO());
  auto big = LZOUnframe(bomb, 1 << 20);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 1u + 255000 + 31 + 255 + 2);
}

// Our channel of one key id and the server's side of it.
struct KeyPair {
  std::unique_ptr<DataChannel> ours, peer;
};
// The seed depends on the key id (1, 32 and 63 for ids 0, 1 and 2), so epochs have different keys
// and a packet handed to the wrong channel fails to decrypt.
KeyPair Pair(uint8_t key_id) {
  Bytes block = Key(static_cast<uint8_t>(key_id * 31 + 1));
  KeyMaterial km{Bytes(block.begin(), block.begin() + 16), Bytes(block.begin() + 64, block.begin() + 128),
                 Bytes(block.begin() + 128, block.begin() + 144), Bytes(block.begin() + 192, block.end())};
  KeyMaterial peer{km.recv_cipher, km.recv_hmac, km.send_cipher, km.send_hmac};
  return {std::move(*DataChannel::New(km, "AES-128-GCM", "SHA1", kNoPeerID, key_id)),
          std::move(*DataChannel::New(peer, "AES-128-GCM", "SHA1", kNoPeerID, key_id))};
}

TEST(OpenVPNKeys, SendKeyMovesOnPeerTrafficSixtySecondsOrExpiry) {
  using std::chrono::seconds;
  using std::chrono::milliseconds;
  // After key 1 is installed (soft reset received at t=0, key installed at t=5 s), the sender
  // stays on key 0 until the rule moves it; `switch_at` is the first instant it sends on key 1.
  struct Row {
    const char* name;
    clock::Duration window;
    bool peer_sends_new;          // the server's first packet under key 1 arrives at t=6 s
    clock::Duration switch_at;
  } rows[] = {
      {"peer traffic under the new key", seconds(3600), true, seconds(6)},
      {"sixty seconds from the soft reset, not from the installation", seconds(3600), false,
       seconds(60) + milliseconds(1)},
      {"the previous key's expiry", seconds(20), false, seconds(20)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto clk = std::make_shared<clock::ManualClock>();
    const auto t0 = clk->Now();
    DataKeys keys(r.window);
    auto k0 = Pair(0), k1 = Pair(1);
    // Install takes ownership of the channels, so their addresses are noted before the move to
    // compare with later.
    DataChannel* old_key = k0.ours.get();
    DataChannel* new_key = k1.ours.get();
    EXPECT_EQ(keys.Sender(t0), nullptr);
    // The first key has no predecessor and sends at once. Its early install time must not count
    // towards the 60 s of the next switch.
    keys.Install(std::move(k0.ours), t0 - seconds(100));
    EXPECT_EQ(keys.Sender(t0), old_key);
    keys.Stage(t0);
    clk->Advance(seconds(5));
    // The latch must be fetched before Install, which releases this one and puts a new, unreleased
    // one in its place.
    auto changed = keys.Changed();
    keys.Install(std::move(k1.ours), clk->Now());
    EXPECT_TRUE(changed->Released());
    // Both keys decrypt meanwhile.
    auto from_old = k0.peer->Encrypt(Bytes(20, 1));
    auto found = keys.ForPacket(0, clk->Now());
    ASSERT_TRUE(found);
    EXPECT_TRUE((*found)->Decrypt(*from_old));
    EXPECT_EQ(keys.Sender(clk->Now()), old_key);
    if (r.peer_sends_new) {
      clk->Advance(seconds(1));
      auto p = k1.peer->Encrypt(Bytes(20, 2));
      auto ch = keys.ForPacket(1, clk->Now());
      ASSERT_TRUE(ch);
      ASSERT_TRUE((*ch)->Decrypt(*p));
      (*ch)->MarkPeerActive();  // what the client does for a packet under the current key
    }
    // Steps of at most one second stop exactly 1 ms before the switch, and each step asks for the
    // sender, since Sender itself performs the switch. In the second row that last instant is
    // 60.000 s, still the old key; in the third it is 19.999 s. The first row has already reached
    // 6 s and skips the loop.
    while (clk->Now() - t0 < r.switch_at - milliseconds(1)) {
      clk->Advance(std::min<clock::Duration>(seconds(1), r.switch_at - milliseconds(1) - (clk->Now() - t0)));
      ASSERT_EQ(keys.Sender(clk->Now()), old_key) << (clk->Now() - t0).count();
    }
    clk->Advance(milliseconds(1));
    EXPECT_EQ(keys.Sender(clk->Now()), new_key);
    // What the sender sends now reaches the server under key 1 and stays there.
    auto out = keys.Sender(clk->Now())->Encrypt(Bytes(20, 3));
    // The low three bits of the first byte carry the key id.
    EXPECT_EQ((*out)[0] & 7, 1);
    EXPECT_TRUE(k1.peer->Decrypt(*out));
    // 4000 s lies beyond even the 3600 s window, so the old key is refused in every row while the
    // sender stays on the new one.
    clk->Advance(seconds(4000));
    EXPECT_EQ(keys.Sender(clk->Now()), new_key);
    EXPECT_EQ(keys.ForPacket(0, clk->Now()).error().Text(), "openvpn data packet from expired retiring epoch");
  }
}

TEST(OpenVPNKeys, ZeroWindowBlocksUntilTheNewKeyAndThirdKeyDropsTheFirst) {
  auto clk = std::make_shared<clock::ManualClock>();
  DataKeys keys(clock::Duration::zero());
  auto k0 = Pair(0), k1 = Pair(1), k2 = Pair(2);
  DataChannel* key1 = k1.ours.get();
  keys.Install(std::move(k0.ours), clk->Now());
  // Installing a key blocks nothing, even with a zero window; only Stage sets a deadline.
  EXPECT_FALSE(keys.Blocked(clk->Now()));
  keys.Stage(clk->Now());
  // The window is over at once: writes wait and received packets are refused until key 1.
  EXPECT_TRUE(keys.Blocked(clk->Now()));
  EXPECT_EQ(keys.Sender(clk->Now()), nullptr);
  EXPECT_EQ(keys.ForPacket(0, clk->Now()).error().Text(),
            "openvpn data packet after retiring deadline while rekey is in progress");
  auto changed = keys.Changed();
  EXPECT_FALSE(changed->Released());
  clk->Advance(std::chrono::seconds(2));
  // Key 1 takes over the staged deadline, which passed two seconds ago. Key 0 therefore retires
  // already expired, and the next Sender call moves on without waiting for peer traffic.
  keys.Install(std::move(k1.ours), clk->Now());
  EXPECT_TRUE(changed->Released());
  EXPECT_FALSE(keys.Blocked(clk->Now()));
  EXPECT_EQ(keys.Sender(clk->Now()), key1);  // the old key expired with the soft reset
  EXPECT_EQ(keys.ForPacket(0, clk->Now()).error().Text(), "openvpn data packet from expired retiring epoch");
  EXPECT_EQ(*keys.ForPacket(1, clk->Now()), key1);
  // No soft reset was staged here. Key 2 pushes key 1 into the retiring slot and destroys key 0,
  // so the refusal for id 0 changes from expired to unknown.
  keys.Install(std::move(k2.ours), clk->Now());
  EXPECT_EQ(keys.ForPacket(0, clk->Now()).error().Text(), "openvpn data packet with unknown key id");
  EXPECT_EQ(keys.Retiring(), key1);
}

}  // namespace
}  // namespace orvane::transport::openvpn
