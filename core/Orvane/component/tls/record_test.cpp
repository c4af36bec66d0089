#include "component/tls/record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/net/net_testing.h"
#include "component/tls/tls.h"

namespace orvane::component::tls::record {
namespace {

using Bytes = std::vector<uint8_t>;

void Key(TrafficKey& k, Suite s, bool seal, uint8_t fill = 0x5a) {
  Secret secret;
  secret.len = HashLen(s);
  std::memset(secret.bytes.data(), fill, secret.len);
  ASSERT_TRUE(k.Init(s, seal, secret, 0));
  EXPECT_EQ(secret.len, 0u) << "the source secret is wiped";
}

// One record: inner type, content, padding (zeros behind the type).
struct Rec {
  uint8_t type;
  Bytes content;
  size_t pad = 0;
};

Bytes Seal(TrafficKey& w, const std::vector<Rec>& recs) {
  Bytes wire;
  for (const auto& r : recs) {
    Bytes inner = r.content;
    uint8_t type = r.type;
    if (r.pad > 0) {
      inner.push_back(r.type);
      inner.resize(inner.size() + r.pad - 1, 0);
      type = 0;
    }
    const size_t at = wire.size();
    wire.resize(at + SealedSize(inner.size()));
    EXPECT_TRUE(w.Seal(type, inner, wire.data() + at));
  }
  return wire;
}

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The key schedule against RFC 8448's simple 1-RTT handshake: the server's application traffic
// secret gives its key and iv.
TEST(TlsRecord, KeyAndIvFromTheTrafficSecret) {
  const Bytes secret = net::nettest::FromHex(
      "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643");
  Bytes key(16), iv(12);
  ASSERT_TRUE(ExpandLabel(Suite::kAes128GcmSha256, secret, "key", key));
  ASSERT_TRUE(ExpandLabel(Suite::kAes128GcmSha256, secret, "iv", iv));
  EXPECT_EQ(net::nettest::ToHex(key), "9f02283b6c9c07efc26bb9f2ac92e356");
  EXPECT_EQ(net::nettest::ToHex(iv), "cf782b88dd83549aadf1e984");
}

// What the reader makes of each kind of record, in each suite: data (with and without padding,
// into the caller's buffer or in place), a session ticket split across records (dropped), a key
// update (the next records open under the next key, a request is reported), close_notify, and
// the records it refuses with the alert it sends back.
TEST(TlsRecord, ReaderTable) {
  const Bytes nst = {4, 0, 0, 10, 0, 0, 0, 60, 0, 0, 0, 1, 0xaa, 0xbb};
  struct Case {
    std::string name;
    std::vector<Rec> recs;
    bool writer_updates;  // the writer moves its key on after the first record
    std::string want_data;
    bool closed;
    bool update_requested;
    int alert;  // ours to send, -1 none
    int peer_alert;
  } cases[] = {
      {"data", {{23, Str("hello")}, {23, Str(" world")}}, false, "hello world", false, false, -1, -1},
      {"padded", {{23, Str("pad"), 1}, {23, Str("ded"), 300}}, false, "padded", false, false, -1, -1},
      {"empty data record", {{23, {}}, {23, Str("x")}}, false, "x", false, false, -1, -1},
      {"ticket split", {{22, Bytes(nst.begin(), nst.begin() + 3)}, {22, Bytes(nst.begin() + 3, nst.end())},
                        {23, Str("after")}}, false, "after", false, false, -1, -1},
      {"key update", {{22, {24, 0, 0, 1, 0}}, {23, Str("new key")}}, true, "new key", false, false, -1, -1},
      {"key update requested", {{22, {24, 0, 0, 1, 1}}, {23, Str("k")}}, true, "k", false, true, -1, -1},
      {"close_notify", {{23, Str("last")}, {21, {1, 0}}, {23, Str("never")}}, false, "last", true, false, -1, -1},
      {"user_canceled then close", {{21, {1, 90}}, {21, {1, 0}}}, false, "", true, false, -1, -1},
      {"peer's fatal alert", {{23, Str("a")}, {21, {2, 40}}}, false, "a", false, false, -1, 40},
      {"only padding", {{0, {}, 0}}, false, "", false, false, kAlertUnexpectedMessage, -1},
      {"unknown inner type", {{99, Str("?")}}, false, "", false, false, kAlertUnexpectedMessage, -1},
      {"malformed alert", {{21, {2}}}, false, "", false, false, kAlertDecodeError, -1},
      {"bad key update", {{22, {24, 0, 0, 1, 2}}}, false, "", false, false, kAlertIllegalParameter, -1},
      {"key update not at the record end", {{22, {24, 0, 0, 1, 0, 4, 0}}}, false, "", false, false,
       kAlertUnexpectedMessage, -1},
      {"handshake message cut by data", {{22, {4, 0, 0, 9, 1}}, {23, Str("x")}}, false, "", false, false,
       kAlertUnexpectedMessage, -1},
      {"certificate request", {{22, {13, 0, 0, 0}}}, false, "", false, false, kAlertUnexpectedMessage, -1},
      {"overlong content", {{23, Bytes(kMaxPlaintext + 1, 'x')}}, false, "", false, false,
       kAlertRecordOverflow, -1},
  };
  for (const Suite suite : {Suite::kAes128GcmSha256, Suite::kAes256GcmSha384, Suite::kChaCha20Poly1305Sha256}) {
    for (const auto& c : cases) {
      for (const size_t out_size : {size_t{0}, size_t{65536}}) {
        SCOPED_TRACE(c.name + " suite " + std::to_string(int(suite)) + " out " + std::to_string(out_size));
        TrafficKey w;
        Key(w, suite, true);
        Bytes wire = Seal(w, {c.recs.front()});
        if (c.writer_updates) {
          ASSERT_TRUE(w.Update());
        }
        Bytes rest = Seal(w, std::vector<Rec>(c.recs.begin() + 1, c.recs.end()));
        wire.insert(wire.end(), rest.begin(), rest.end());
        Reader r(true);
        Key(r.key(), suite, false);
        std::string data;
        Bytes out(out_size);
        bool requested = false;
        Status failure = Ok();
        for (size_t at = 0; at < wire.size() && !r.closed();) {
          std::span<uint8_t> in(wire.data() + at, wire.size() - at);
          // Every record but whole waits.
          auto part = r.Next(in.first(std::min<size_t>(in.size() - 1, 4 + (at % 7))), out);
          ASSERT_TRUE(part.has_value());
          ASSERT_EQ(part->consumed, 0u);
          auto n = r.Next(in, out);
          if (!n) {
            failure = Fail(n.error());
            break;
          }
          ASSERT_GT(n->consumed, 0u);
          EXPECT_EQ(n->in_place, out_size == 0 && n->consumed > kHeader + kTag);
          data.append(n->data.begin(), n->data.end());
          requested |= r.TakeUpdateRequest();
          at += n->consumed;
        }
        EXPECT_EQ(data, c.want_data);
        EXPECT_EQ(r.closed(), c.closed);
        EXPECT_EQ(requested, c.update_requested);
        EXPECT_EQ(r.alert() ? int(*r.alert()) : -1, c.alert);
        EXPECT_EQ(r.peer_alert() ? int(*r.peer_alert()) : -1, c.peer_alert);
        EXPECT_EQ(bool(failure), c.alert < 0 && c.peer_alert < 0) << (failure ? "" : failure.error().Text());
        if (c.peer_alert >= 0 && !failure) {
          EXPECT_TRUE(IsCode(failure.error(), AlertCode(uint8_t(c.peer_alert))));
        }
      }
    }
  }
}

// A damaged byte anywhere in a record (header, ciphertext, tag), a record under another key, a
// replayed record (its sequence number is gone), or an outer type other than application data:
// refused, with the alert this side sends.
TEST(TlsRecord, ReaderRefusesDamagedRecords) {
  TrafficKey w;
  Key(w, Suite::kAes128GcmSha256, true);
  const Bytes good = Seal(w, {{23, Str("some data to protect")}});
  TrafficKey other;
  Key(other, Suite::kAes128GcmSha256, true, 0x33);
  const Bytes foreign = Seal(other, {{23, Str("some data to protect")}});
  struct Case {
    std::string name;
    Bytes wire;
    bool after_good;  // the reader opened the good record first
    uint8_t alert;
  };
  std::vector<Case> cases;
  for (size_t i = 0; i < good.size(); ++i) {
    if (i == 3 || i == 4) continue;  // the length: the record is then not whole, or too short
    Bytes b = good;
    b[i] ^= 1;
    cases.push_back({"byte " + std::to_string(i), b, false,
                     i == 0 ? kAlertUnexpectedMessage : kAlertBadRecordMac});
  }
  cases.push_back({"other key", foreign, false, kAlertBadRecordMac});
  cases.push_back({"replayed", good, true, kAlertBadRecordMac});
  cases.push_back({"change_cipher_spec", {20, 3, 3, 0, 1, 1}, false, kAlertUnexpectedMessage});
  cases.push_back({"too long", {23, 3, 3, 0x41, 0x01}, false, kAlertRecordOverflow});
  cases.push_back({"shorter than a tag", {23, 3, 3, 0, 15}, false, kAlertBadRecordMac});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(true);
    Key(r.key(), Suite::kAes128GcmSha256, false);
    Bytes out(64);
    if (c.after_good) {
      Bytes copy = good;
      ASSERT_TRUE(r.Next(copy, out).has_value());
    }
    auto n = r.Next(c.wire, out);
    ASSERT_FALSE(n.has_value());
    EXPECT_NE(n.error().Text().find("tls: read: "), std::string::npos);
    ASSERT_TRUE(r.alert().has_value());
    EXPECT_EQ(*r.alert(), c.alert);
  }
}

}  // namespace
}  // namespace orvane::component::tls::record
