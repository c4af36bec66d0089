#include "transport/sudoku/obfs/sudoku/table.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace orvane::transport::sudoku::obfs {
namespace {

std::string GridText(const Grid& g) {
  std::string s;
  for (int i = 0; i < 16; ++i) {
    s += static_cast<char>('0' + g[i]);
    if (i % 4 == 3 && i != 15) s += ' ';
  }
  return s;
}

TEST(Grids, AllValidDistinctOrdered) {
  const auto& gs = GenerateAllGrids();
  ASSERT_EQ(gs.size(), 288u);
  EXPECT_EQ(GridText(gs[0]), "1234 3412 2143 4321");
  EXPECT_EQ(GridText(gs[1]), "1234 3412 2341 4123");
  EXPECT_EQ(GridText(gs[287]), "4321 2143 3412 1234");
  for (size_t i = 1; i < gs.size(); ++i) EXPECT_LT(gs[i - 1], gs[i]);
  for (const auto& g : gs) {
    for (int u = 0; u < 4; ++u) {
      std::set<int> row, col, box;
      for (int v = 0; v < 4; ++v) {
        row.insert(g[u * 4 + v]);
        col.insert(g[v * 4 + u]);
        box.insert(g[(u / 2 * 2 + v / 2) * 4 + (u % 2 * 2 + v % 2)]);
      }
      EXPECT_EQ(row.size(), 4u);
      EXPECT_EQ(col.size(), 4u);
      EXPECT_EQ(box.size(), 4u);
    }
  }
}

// The six words of the mixing table that peers publish; the rest is checked against the source
// of the generator it comes from when that is installed.
TEST(MixingTable, KnownWords) {
  EXPECT_EQ(kMixingTable[0], 0xC5F74A33EB98FFEAULL);
  EXPECT_EQ(kMixingTable[1], 0xC07B4A41BA965F5BULL);
  EXPECT_EQ(kMixingTable[2], 0x135EC513CB81AF0FULL);
  EXPECT_EQ(kMixingTable[3], 0x4A04FB5CA74395EBULL);
  EXPECT_EQ(kMixingTable[605], 0x7E57A19B735EF03BULL);
  EXPECT_EQ(kMixingTable[606], 0x39A00A3A31C025C6ULL);
}

TEST(MixingTable, MatchesGoMathRand) {
  const std::filesystem::path p = "/usr/share/go-1.19/src/math/rand/rng.go";
  if (!std::filesystem::exists(p)) GTEST_SKIP() << "golang-1.19-src is not installed";
  std::ifstream f(p);
  std::string line;
  bool in = false;
  std::vector<uint64_t> words;
  const std::regex num("-?[0-9]+");
  while (std::getline(f, line)) {
    if (!in) {
      in = line.find("rngCooked [") != std::string::npos;
      continue;
    }
    if (line.find('}') != std::string::npos) break;
    for (std::sregex_iterator it(line.begin(), line.end(), num), end; it != end; ++it) {
      words.push_back(static_cast<uint64_t>(std::stoll(it->str())));
    }
  }
  ASSERT_EQ(words.size(), kMixLen);
  for (size_t i = 0; i < kMixLen; ++i) EXPECT_EQ(words[i], kMixingTable[i]) << "word " << i;
}

// Seeding and drawing of the shuffle generator: the first outputs for seed 1 are those of the
// lagged Fibonacci generator it reproduces (Int63 of a generator seeded with 1).
TEST(ShuffleRandTest, SeedOneOutputs) {
  ShuffleRand r(1);
  EXPECT_EQ(r.Next() & 0x7FFFFFFFFFFFFFFFULL, 5577006791947779410ULL);
  EXPECT_EQ(r.Next() & 0x7FFFFFFFFFFFFFFFULL, 8674665223082153551ULL);
  ShuffleRand a(0), b(89482311);  // a zero seed is replaced by 89482311
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a.Next(), b.Next());
  ShuffleRand c(-5), d(2147483642);  // a negative remainder is lifted by the modulus
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c.Next(), d.Next());
}

TEST(AsciiMode, ParseAndNormalize) {
  struct Case {
    const char* in;
    const char* want;  // null: an error
  } cases[] = {
      {"", "prefer_entropy"},
      {"Entropy", "prefer_entropy"},
      {"  prefer_entropy \t", "prefer_entropy"},
      {"ascii", "prefer_ascii"},
      {"PREFER_ASCII", "prefer_ascii"},
      {"up_ascii_down_ascii", "prefer_ascii"},
      {"up_ascii_down_", "up_ascii_down_entropy"},
      {"up_entropy_down_prefer_ascii", "up_entropy_down_ascii"},
      {"up_ascii", nullptr},
      {"ascii_down_entropy", nullptr},
      {"up_foo_down_ascii", nullptr},
      {"binary", nullptr},
  };
  for (const auto& c : cases) {
    auto r = NormalizeASCIIMode(c.in);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Text(), std::string("invalid ascii mode: ") + c.in);
    }
  }
  auto m = ParseASCIIMode("up_ascii_down_");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->up, Mode::kASCII);
  EXPECT_EQ(m->down, Mode::kEntropy);
}

TEST(Layouts, AsciiAndEntropy) {
  auto a = NewASCIILayout();
  EXPECT_EQ(a->encode_hint[3][15], 0x0A);
  EXPECT_EQ(a->encode_group[63], 0x0A);
  EXPECT_EQ(a->encode_group[5], 0x45);
  EXPECT_TRUE(a->IsHint(0x7F));
  EXPECT_EQ(a->decode_group[0x7F], 63);
  EXPECT_EQ(a->decode_group[0x0A], 63);
  EXPECT_TRUE(a->IsHint(0xC1));
  EXPECT_FALSE(a->IsHint(0x20));
  EXPECT_EQ(a->padding_pool.size(), 32u);
  EXPECT_EQ(a->pad_marker, 0x3F);
  for (uint8_t b : a->padding_pool) EXPECT_FALSE(a->IsHint(b));

  auto e = NewEntropyLayout();
  const std::vector<uint8_t> pool = {0x80, 0x10, 0x81, 0x11, 0x82, 0x12, 0x83, 0x13,
                                     0x84, 0x14, 0x85, 0x15, 0x86, 0x16, 0x87, 0x17};
  EXPECT_EQ(e->padding_pool, pool);
  EXPECT_EQ(e->pad_marker, 0x80);
  for (int g = 0; g < 64; ++g) {
    const uint8_t b = e->encode_group[g];
    EXPECT_EQ(b, (g & 0x0F) | ((g & 0x30) << 1));
    EXPECT_TRUE(e->IsHint(b));
    EXPECT_EQ(e->decode_group[b], g);
  }
  for (uint8_t b : e->padding_pool) EXPECT_FALSE(e->IsHint(b));
}

TEST(Layouts, CustomPatterns) {
  for (const char* p : {"xxppvvvv", "XX PP VVVV", "  xxppvvvv  "}) {
    auto l = NewCustomLayout(p);
    ASSERT_TRUE(l.has_value()) << p;
    EXPECT_EQ((*l)->name, "custom(xxppvvvv)");
    EXPECT_EQ((*l)->hint_mask, 0xC0);
    for (int b = 0; b < 256; ++b) EXPECT_EQ((*l)->IsHint(static_cast<uint8_t>(b)), b >= 0xC0);
    for (int g = 0; g < 64; ++g) EXPECT_EQ((*l)->encode_group[g], 0xC0 | g);
    ASSERT_EQ((*l)->padding_pool.size(), 44u);
    EXPECT_EQ((*l)->padding_pool[0], 0x4F);
    EXPECT_EQ((*l)->padding_pool[1], 0x57);
    EXPECT_EQ((*l)->padding_pool[2], 0x5B);
    EXPECT_EQ((*l)->pad_marker, 0x4F);
  }
  auto l2 = NewCustomLayout("xpxvvpvv");
  ASSERT_TRUE(l2.has_value());
  EXPECT_EQ((*l2)->hint_mask, 0xA0);
  EXPECT_EQ((*l2)->pad_marker, 0x2F);
  for (int g = 0; g < 64; ++g) EXPECT_EQ((*l2)->decode_group[(*l2)->encode_group[g]], g);

  struct Bad {
    const char* p;
    const char* err;
  } bad[] = {
      {"xxppvvv", "custom table must have 8 symbols, got 7"},
      {"xxppvvvq", "invalid char 'q' in custom table"},
      {"xxxpvvvv", "custom table must contain exactly 2 x, 2 p, 4 v"},
  };
  for (const auto& b : bad) {
    auto r = NewCustomLayout(b.p);
    ASSERT_FALSE(r.has_value()) << b.p;
    EXPECT_EQ(r.error().Text(), b.err);
    auto t = NewTableWithCustom("k", "prefer_entropy", b.p);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().Text(), b.err);
  }
  // A pattern that does not apply is not looked at.
  EXPECT_TRUE(NewTableWithCustom("k", "prefer_ascii", "garbage").has_value());
}

std::string TableDigest(const Table& t) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  for (const auto& groups : t.encode_table) {
    const uint32_t n = static_cast<uint32_t>(groups.size());
    EVP_DigestUpdate(c, &n, sizeof n);
    for (const auto& g : groups) EVP_DigestUpdate(c, g.data(), 4);
  }
  uint8_t d[32];
  EVP_DigestFinal_ex(c, d, nullptr);
  EVP_MD_CTX_free(c);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 8; ++i) {
    s += hex[d[i] >> 4];
    s += hex[d[i] & 15];
  }
  return s;
}

TEST(Tables, GroupsAndDecodeMap) {
  for (const char* type : {"prefer_entropy", "prefer_ascii"}) {
    auto t = NewTableWithCustom("velora test key", type, "");
    ASSERT_TRUE(t.has_value());
    const Table& tb = **t;
    size_t n12 = 0, n128 = 0, total = 0;
    for (int b = 0; b < 256; ++b) {
      const auto& groups = tb.encode_table[b];
      ASSERT_TRUE(groups.size() == 12 || groups.size() == 128) << b << " " << groups.size();
      (groups.size() == 12 ? n12 : n128)++;
      total += groups.size();
      for (const auto& g : groups) {
        for (uint8_t x : g) EXPECT_TRUE(tb.layout().IsHint(x));
        auto it = tb.decode_map.find(GroupKey(g[3], g[1], g[0], g[2]));
        ASSERT_NE(it, tb.decode_map.end());
        EXPECT_EQ(it->second, b);
      }
    }
    // 96 of the 288 grids have 12 groups and 192 have 128; 256 of them are used.
    EXPECT_LE(n12, 96u);
    EXPECT_LE(n128, 192u);
    EXPECT_EQ(tb.decode_map.size(), total);  // no entry overwritten
  }
}

TEST(Tables, DeterministicAndPaired) {
  auto a = NewTableWithCustom("velora test key", "prefer_entropy", "");
  auto b = NewTableWithCustom("velora test key", "prefer_entropy", "");
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->encode_table, (*b)->encode_table);
  EXPECT_EQ((*a)->decode_map, (*b)->decode_map);
  EXPECT_EQ((*a)->Hint(), (*b)->Hint());
  EXPECT_EQ((*a)->OppositeDirection().get(), a->get());
  // Fixed across builds and runs: the shuffle and the clue sets depend on the key alone.
  EXPECT_EQ(TableDigest(**a), "0882a107d51276c4");

  auto asc = NewTableWithCustom("velora test key", "prefer_ascii", "");
  auto mixed = NewTableWithCustom("velora test key", "up_ascii_down_entropy", "xxppvvvv");
  ASSERT_TRUE(asc && mixed);
  EXPECT_EQ(TableDigest(**asc), "1454500fb4854aba");
  EXPECT_TRUE((*asc)->is_ascii);
  EXPECT_EQ((*asc)->encode_table, (*mixed)->encode_table);
  EXPECT_EQ((*asc)->decode_map, (*mixed)->decode_map);
  EXPECT_NE((*asc)->Hint(), (*mixed)->Hint());
  auto down = (*mixed)->OppositeDirection();
  ASSERT_NE(down.get(), mixed->get());
  EXPECT_EQ(down->layout().name, "custom(xxppvvvv)");
  EXPECT_FALSE(down->is_ascii);
  EXPECT_EQ(down->Hint(), (*mixed)->Hint());
  EXPECT_EQ(down->OppositeDirection().get(), mixed->get());
  EXPECT_EQ((*mixed)->Hint(),
            TableHintFingerprint("velora test key", "up_ascii_down_entropy", "", "xxppvvvv"));
  // Same grids and clue sets whatever the layout: the groups differ only in their bytes.
  for (int v = 0; v < 256; ++v) {
    ASSERT_EQ((*asc)->encode_table[v].size(), down->encode_table[v].size());
  }
  auto other = NewTableWithCustom("another key", "prefer_entropy", "");
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->encode_table, (*a)->encode_table);
}

TEST(SudokuRandTest, DrawsAndThreshold) {
  SudokuRand a(42), b(42);
  const uint64_t v = a.Uint64();
  EXPECT_EQ(b.Uint32(), static_cast<uint32_t>(v >> 32));
  EXPECT_EQ(b.Uint32(), static_cast<uint32_t>(v));
  SudokuRand c(42);
  EXPECT_EQ(c.Intn(1), 0);
  EXPECT_EQ(c.Intn(0), 0);
  EXPECT_EQ(c.Uint64(), v);  // Intn below 2 drew nothing
  SudokuRand z(0), g(0x9E3779B97F4A7C15ULL);
  EXPECT_EQ(z.Uint64(), g.Uint64());

  SudokuRand r(7);
  EXPECT_EQ(PickPaddingThreshold(&r, 0, 0), 0u);
  EXPECT_EQ(PickPaddingThreshold(&r, 100, 100), uint64_t{1} << 32);
  EXPECT_EQ(PickPaddingThreshold(&r, 10, 10), 429496729u);
  EXPECT_EQ(PickPaddingThreshold(&r, 30, 10), 1288490188u);
  EXPECT_EQ(PickPaddingThreshold(nullptr, 50, 60), 0u);
  for (int i = 0; i < 100; ++i) EXPECT_LT(PickPaddingThreshold(&r, -5, 200), uint64_t{1} << 32);
  for (int i = 0; i < 100; ++i) {
    const uint64_t t = PickPaddingThreshold(&r, 20, 40);
    EXPECT_GE(t, (uint64_t{20} << 31) / 50);
    EXPECT_LT(t, (uint64_t{40} << 31) / 50);
  }
}

}  // namespace
}  // namespace orvane::transport::sudoku::obfs
