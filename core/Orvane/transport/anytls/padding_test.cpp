#include "transport/anytls/padding.h"

#include <gtest/gtest.h>

namespace orvane::transport::anytls {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(AnyTLSStringMap, DecodesLinesAsTheyAre) {
  auto m = StringMapFromBytes("k=a=b\nnoequals\nx=1\nx=2\n=empty\ncr=v\r");
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(m["k"], "a=b");
  EXPECT_EQ(m["x"], "2");
  EXPECT_EQ(m[""], "empty");
  EXPECT_EQ(m["cr"], "v\r");
  EXPECT_EQ(StringMapFromBytes(StringMapToBytes(m)), m);
  EXPECT_TRUE(StringMapFromBytes("").empty());
}

TEST(AnyTLSPadding, DefaultScheme) {
  ASSERT_EQ(DefaultPaddingScheme().size(), 137u);
  auto f = PaddingFactory::New(DefaultPaddingScheme());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Stop(), 8u);
  EXPECT_EQ(f->Md5(), Md5Hex(Bytes(DefaultPaddingScheme())));
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(f->GenerateRecordPayloadSizes(0), std::vector<int64_t>{30});
    auto p2 = f->GenerateRecordPayloadSizes(2);
    ASSERT_EQ(p2.size(), 9u);
    EXPECT_GE(p2[0], 400);
    EXPECT_LT(p2[0], 500);
    for (size_t k = 1; k < 9; k += 2) {
      EXPECT_EQ(p2[k], kCheckMark);
      EXPECT_GE(p2[k + 1], 500);
      EXPECT_LT(p2[k + 1], 1000);
    }
  }
  EXPECT_TRUE(f->GenerateRecordPayloadSizes(8).empty());
}

// One packet line under "stop=8": what it yields (sizes drawn from [lo, hi) per item, kCheckMark
// for a check mark).
TEST(AnyTLSPadding, PacketLineGrammar) {
  struct Range {
    int64_t lo, hi;
  };
  struct Case {
    const char* line;
    std::vector<Range> want;
  } cases[] = {
      {"5=1000-500", {{500, 1000}}},
      {"5=0-0", {}},
      {"5=500", {}},
      {"5=-5-10", {}},
      {"5=c", {{kCheckMark, kCheckMark + 1}}},
      {"5=abc-10,7-7", {{7, 8}}},
      {"5=+3-3", {{3, 4}}},
      {"5=10-20,c,,x,30-30", {{10, 20}, {kCheckMark, kCheckMark + 1}, {30, 31}}},
      {"05=10-10", {}},  // not the canonical key of packet 5
      {"5=65528-65528", {{65528, 65529}}},
      {"5=100-65529", {{100, 65529}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto f = PaddingFactory::New(std::string("stop=8\n") + c.line);
    ASSERT_TRUE(f);
    for (int round = 0; round < 20; ++round) {
      auto got = f->GenerateRecordPayloadSizes(5);
      ASSERT_EQ(got.size(), c.want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_GE(got[i], c.want[i].lo);
        EXPECT_LT(got[i], c.want[i].hi);
      }
    }
  }
}

// Which texts are schemes at all.
TEST(AnyTLSPadding, SchemeValidity) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"stop=8", true},
      {"stop=+3\n1=c", true},
      {"1=100-200\nstop=2", true},
      {"stop=0", true},
      {"", false},
      {"0=30-30\n1=100-400", false},    // no stop
      {"stop=x", false},
      {"stop=8\r\n0=30-30", false},     // carriage return stays in the value
      {"stop=-1", false},               // a negative stop would wrap
      {"stop=4294967296", false},
      {"stop=8\n1=100-70000", false},   // a record above 65,535 - 7 bytes
      {"stop=8\n0=65529-65529", false},
      {"stop=8\n2=400-500,c,65529-65600", false},
      {"stop=2\n5=100-70000", true},    // past stop: never drawn
      {"stop=8\n1=70000", true},        // skipped item
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PaddingFactory::New(c.text) != nullptr, c.valid);
    PaddingHolder h;
    ASSERT_TRUE(UpdatePaddingScheme(DefaultPaddingScheme(), h));
    auto before = h.Load();
    EXPECT_EQ(UpdatePaddingScheme(c.text, h), c.valid);
    if (!c.valid) {
      EXPECT_EQ(h.Load(), before);
    }
  }
  // Line order alone changes the identity.
  EXPECT_NE(PaddingFactory::New("stop=8\n1=c")->Md5(), PaddingFactory::New("1=c\nstop=8")->Md5());
}

}  // namespace
}  // namespace orvane::transport::anytls
