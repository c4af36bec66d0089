#include "transport/http3/qpack/qpack.h"

#include <gtest/gtest.h>

#include <random>

namespace orvane::transport::http3::qpack {
namespace {

Bytes Hex(std::string_view h) {
  Bytes out;
  std::string digits;
  for (char c : h) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The worked examples of RFC 9204 Appendix B, run as one conversation: an encoder and a decoder
// whose every instruction and field section must match the published bytes, in both directions.
TEST(Qpack, RfcAppendixBExamples) {
  Encoder enc(220);
  Decoder dec(220, 100);

  // B.1: a literal with a static name reference, no dynamic table yet.
  const Bytes b1 = Hex("0000 510b 2f69 6e64 6578 2e68 746d 6c");
  EXPECT_EQ(enc.EncodeSection(0, {{":path", "/index.html"}}), b1);
  EXPECT_TRUE(enc.TakeEncoderStream().empty());
  auto f1 = dec.Decode(0, b1);
  ASSERT_TRUE(f1) << f1.error().Text();
  EXPECT_EQ(*f1, (Fields{{":path", "/index.html"}}));
  EXPECT_TRUE(dec.TakeDecoderStream().empty());

  // B.2: the encoder sets the capacity, inserts two entries and references them post-base.
  enc.SetPeerSettings(220, 100);
  const Bytes b2_enc = Hex(
      "3fbd01 c00f 7777 772e 6578 616d 706c 652e 636f 6d c10c 2f73 616d 706c 652f 7061 7468");
  const Bytes b2_sec = Hex("0381 10 11");
  const Fields b2_fields = {{":authority", "www.example.com"}, {":path", "/sample/path"}};
  EXPECT_EQ(enc.EncodeSection(4, b2_fields), b2_sec);
  EXPECT_EQ(enc.TakeEncoderStream(), b2_enc);
  ASSERT_TRUE(dec.OnEncoderStream(std::span(b2_enc).first(5)));  // a split instruction waits
  ASSERT_TRUE(dec.OnEncoderStream(std::span(b2_enc).subspan(5)));
  EXPECT_EQ(dec.Table().InsertCount(), 2u);
  EXPECT_EQ(dec.Table().Size(), 106u);
  auto f2 = dec.Decode(4, b2_sec);
  ASSERT_TRUE(f2) << f2.error().Text();
  EXPECT_EQ(*f2, b2_fields);
  const Bytes b2_ack = dec.TakeDecoderStream();
  EXPECT_EQ(b2_ack, Hex("84"));
  ASSERT_TRUE(enc.OnDecoderStream(b2_ack));
  EXPECT_EQ(enc.KnownReceivedCount(), 2u);

  // B.3: a speculative insert with a literal name, acknowledged by an increment.
  const Bytes b3_enc = Hex("4a63 7573 746f 6d2d 6b65 790c 6375 7374 6f6d 2d76 616c 7565");
  Bytes ins;
  wire::InsertWithLiteralName(ins, "custom-key", "custom-value");
  EXPECT_EQ(ins, b3_enc);
  ASSERT_TRUE(dec.OnEncoderStream(b3_enc));
  EXPECT_EQ(dec.TakeDecoderStream(), Hex("01"));
  EXPECT_EQ(dec.Table().Size(), 160u);

  // B.4: a duplicate, a section that uses it and a cancelled stream.
  const Bytes b4_enc = Hex("02");
  Bytes dup;
  wire::Duplicate(dup, 2);
  EXPECT_EQ(dup, b4_enc);
  const Bytes b4_sec = Hex("0500 80 c1 81");
  Bytes sec;
  wire::SectionPrefix(sec, 4, 4, 220 / 32);
  wire::Indexed(sec, false, 0);
  wire::Indexed(sec, true, 1);
  wire::Indexed(sec, false, 1);
  EXPECT_EQ(sec, b4_sec);
  ASSERT_TRUE(dec.OnEncoderStream(b4_enc));
  EXPECT_EQ(dec.Table().Size(), 217u);
  auto f4 = dec.Decode(8, b4_sec);
  ASSERT_TRUE(f4) << f4.error().Text();
  EXPECT_EQ(*f4, (Fields{{":authority", "www.example.com"},
                         {":path", "/"},
                         {"custom-key", "custom-value"}}));
  Bytes cancel;
  wire::StreamCancellation(cancel, 8);
  EXPECT_EQ(cancel, Hex("48"));

  // B.5: an insert with a dynamic name reference that evicts the oldest entry.
  const Bytes b5_enc = Hex("810d 6375 7374 6f6d 2d76 616c 7565 32");
  Bytes ins5;
  wire::InsertWithNameRef(ins5, false, 1, "custom-value2");
  EXPECT_EQ(ins5, b5_enc);
  ASSERT_TRUE(dec.OnEncoderStream(b5_enc));
  EXPECT_EQ(dec.Table().InsertCount(), 5u);
  EXPECT_EQ(dec.Table().Dropped(), 1u);
  EXPECT_EQ(dec.Table().Size(), 215u);
  ASSERT_NE(dec.Table().Get(4), nullptr);
  EXPECT_EQ(*dec.Table().Get(4), (Field{"custom-key", "custom-value2"}));
  Bytes inc;
  wire::InsertCountIncrement(inc, 1);
  EXPECT_EQ(inc, Hex("01"));
}

// The Huffman examples of RFC 7541 C.4, both ways; bad padding and EOS are refused.
TEST(Qpack, HuffmanCode) {
  struct Case {
    const char* text;
    const char* hex;
  } cases[] = {
      {"www.example.com", "f1e3 c2e5 f23a 6ba0 ab90 f4ff"},
      {"no-cache", "a8eb 1064 9cbf"},
      {"custom-key", "25a8 49e9 5ba9 7d7f"},
      {"custom-value", "25a8 49e9 5bb8 e8b4 bf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HuffmanEncode(c.text), Hex(c.hex)) << c.text;
    auto d = HuffmanDecode(Hex(c.hex));
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.text);
  }
  EXPECT_FALSE(HuffmanDecode(Hex("f1e3 c2e5 f23a 6ba0 ab90 f4ff ff")));  // 8+ bits of padding
  EXPECT_FALSE(HuffmanDecode(Hex("fe")));                                // padding not all ones
  EXPECT_FALSE(HuffmanDecode(Hex("ffff ffff")));                         // EOS
  std::mt19937 rng(3);
  for (int i = 0; i < 200; ++i) {
    std::string s(rng() % 40, '\0');
    for (auto& ch : s) ch = static_cast<char>(rng());
    auto d = HuffmanDecode(HuffmanEncode(s));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, s);
  }
}

// A peer's Huffman-coded literals, and malformed sections that must fail rather than read
// outside the table.
TEST(Qpack, DecoderTakesHuffmanAndRefusesBadReferences) {
  Decoder dec(4096, 4);
  Bytes sec = {0x00, 0x00};
  Bytes name = HuffmanEncode("x-custom"), value = HuffmanEncode("hello world");
  AppendInt(sec, 0x28, 3, name.size());  // literal name, Huffman
  sec.insert(sec.end(), name.begin(), name.end());
  AppendInt(sec, 0x80, 7, value.size());
  sec.insert(sec.end(), value.begin(), value.end());
  auto f = dec.Decode(0, sec);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(*f, (Fields{{"x-custom", "hello world"}}));

  struct Bad {
    const char* what;
    Bytes bytes;
  } bad[] = {
      {"static index past the table", {0x00, 0x00, 0xff, 0x24}},
      {"dynamic reference with no table", {0x00, 0x00, 0x80}},
      {"post-base reference with no table", {0x00, 0x00, 0x10}},
      {"required insert count beyond range", {0xff, 0x7f, 0x00}},
      {"truncated literal", {0x00, 0x00, 0x51, 0x0b, '/'}},
      {"integer overflow", {0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const auto& b : bad) EXPECT_FALSE(dec.Decode(0, b.bytes)) << b.what;

  // A section that needs inserts not yet received is blocked, not failed.
  auto ric = dec.RequiredInsertCount(Bytes{0x02, 0x00, 0x80});
  ASSERT_TRUE(ric);
  EXPECT_TRUE(dec.Blocked(*ric));

  // Encoder stream faults.
  Decoder small(100, 0);
  EXPECT_FALSE(small.OnEncoderStream(Hex("3f 46")));  // capacity 101 > 100
  Decoder d2(100, 0);
  EXPECT_FALSE(d2.OnEncoderStream(Hex("00")));  // duplicate of nothing
}

// Encoder and decoder over many sections: the decoder always recovers the fields, the encoder
// never evicts what an unacknowledged section needs, and with no blocked streams allowed every
// section decodes at once.
TEST(Qpack, EncoderAndDecoderStayInStep) {
  for (uint64_t blocked : {uint64_t{0}, uint64_t{8}}) {
    SCOPED_TRACE(blocked);
    Encoder enc(256);
    Decoder dec(256, blocked);
    enc.SetPeerSettings(256, blocked);
    std::mt19937 rng(9);
    std::deque<std::pair<uint64_t, Bytes>> in_flight;
    std::deque<Fields> expect;
    for (uint64_t i = 0; i < 300; ++i) {
      Fields f = {{":method", "GET"},
                  {":path", "/p" + std::to_string(rng() % 6)},
                  {"x-a", std::to_string(rng() % 4)},
                  {"authorization", "secret"}};
      const uint64_t stream = i * 4;
      in_flight.push_back({stream, enc.EncodeSection(stream, f)});
      expect.push_back(f);
      // The encoder stream sometimes arrives late.
      if (rng() % 3 == 0 || blocked == 0) {
        ASSERT_TRUE(dec.OnEncoderStream(enc.TakeEncoderStream()));
      }
      while (!in_flight.empty()) {
        auto ric = dec.RequiredInsertCount(in_flight.front().second);
        ASSERT_TRUE(ric);
        if (dec.Blocked(*ric)) {
          ASSERT_GT(blocked, 0u);
          break;
        }
        auto got = dec.Decode(in_flight.front().first, in_flight.front().second);
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_EQ(*got, expect.front());
        in_flight.pop_front();
        expect.pop_front();
      }
      ASSERT_TRUE(enc.OnDecoderStream(dec.TakeDecoderStream()));
      EXPECT_LE(enc.Table().Size(), 256u);
    }
    EXPECT_GT(enc.Table().InsertCount(), 0u);
  }
}

}  // namespace
}  // namespace orvane::transport::http3::qpack
