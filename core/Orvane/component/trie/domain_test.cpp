#include "component/trie/domain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace orvane::component::trie {
namespace {

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string::npos ? dot : dot - start));
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

// The pattern language written the obvious way, as the reference for both stores.
bool NaiveMatch(const std::string& pattern, const std::string& name) {
  if (name.empty()) return false;
  std::string lower = ToLower(name);
  auto p = Split(ToLower(pattern));
  auto n = Split(lower);
  size_t min_extra = 0;
  bool open = false;  // any number of extra labels on the left
  if (p[0] == "+") {
    open = true;
    p.erase(p.begin());
  } else if (p[0].empty()) {
    open = true;
    min_extra = 1;
    p.erase(p.begin());
  }
  if (n.size() < p.size() + min_extra) return false;
  if (!open && n.size() != p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    const std::string& pl = p[p.size() - 1 - i];
    const std::string& nl = n[n.size() - 1 - i];
    if (pl != "*" && pl != nl) return false;
  }
  return true;
}

TEST(DomainTrie, InsertAndSearchCases) {
  DomainTrie<int> t;
  ASSERT_TRUE(t.Insert("*.b.c", 1));
  ASSERT_TRUE(t.Insert("+.b.c", 2));
  ASSERT_TRUE(t.Insert("x.b.c", 3));
  ASSERT_TRUE(t.Insert(".d.e", 4));
  struct Case {
    const char* name;
    int want;  // 0: nothing
  } cases[] = {{"x.b.c", 3}, {"y.b.c", 1}, {"z.y.b.c", 2}, {"b.c", 2}, {"X.B.C", 3}, {"b.c.", 0},
               {"c", 0},     {"x.d.e", 4}, {"y.x.d.e", 4}, {"d.e", 0}, {"", 0},      {".b.c", 0}};
  for (const auto& c : cases) {
    const Node<int>* n = t.Search(c.name);
    if (c.want == 0) {
      EXPECT_EQ(n, nullptr) << c.name;
    } else {
      ASSERT_NE(n, nullptr) << c.name;
      EXPECT_EQ(n->Data(), c.want) << c.name;
    }
  }
}

TEST(DomainTrie, InvalidPatterns) {
  for (const char* bad : {"b.c.", " b.c", "b.c ", "x..c", "+", "x.+.c", "x+.c", "*x.c", "",
                          "\xc2\xa0"
                          "b.c"}) {
    DomainTrie<Empty> t;
    auto st = t.Insert(bad, {});
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Text(), "invalid domain");
    EXPECT_TRUE(t.IsEmpty());
  }
  DomainTrie<Empty> t;
  for (const char* good : {"a_b.c", "a,b/c.d", "*.b.c", "+.b.c", ".b.c", "x.*.c"}) {
    EXPECT_TRUE(t.Insert(good, {})) << good;
  }
}

TEST(DomainTrie, StarNeedsExactlyOneLabel) {
  DomainTrie<Empty> t;
  ASSERT_TRUE(t.Insert("*.b.c", {}));
  EXPECT_EQ(t.Search("x.y.b.c"), nullptr);
  EXPECT_EQ(t.Search("b.c"), nullptr);
  EXPECT_NE(t.Search("x.b.c"), nullptr);
}

TEST(DomainTrie, ForeachReportsPatterns) {
  auto list = [](const char* pattern) {
    DomainTrie<Empty> t;
    EXPECT_TRUE(t.Insert(pattern, {}));
    std::set<std::string> got;
    t.Foreach([&](const std::string& p, const Empty&) {
      got.insert(p);
      return true;
    });
    return got;
  };
  EXPECT_EQ(list("+.b.c"), (std::set<std::string>{"+.b.c", "b.c"}));
  EXPECT_EQ(list(".b.c"), (std::set<std::string>{"+.b.c"}));
  DomainTrie<int> t;
  ASSERT_TRUE(t.Insert("a.b", 1));
  ASSERT_TRUE(t.Insert("a.b", 2));
  EXPECT_EQ(t.Search("a.b")->Data(), 2);
  DomainTrie<Empty> empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(empty.NewDomainSet(), nullptr);
}

TEST(DomainTrie, OptimizeKeepsAnswers) {
  DomainTrie<int> t;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(t.Insert("h" + std::to_string(i) + ".example.org", i));
  ASSERT_TRUE(t.Insert("+.only.one.chain", 99));
  t.Optimize();
  for (int i = 0; i < 50; ++i) {
    auto n = t.Search("H" + std::to_string(i) + ".example.org");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->Data(), i);
  }
  EXPECT_EQ(t.Search("a.b.only.one.chain")->Data(), 99);
}

std::shared_ptr<DomainSet> SetOf(std::initializer_list<const char*> patterns) {
  DomainTrie<Empty> t;
  for (const char* p : patterns) EXPECT_TRUE(t.Insert(p, {}));
  return t.NewDomainSet();
}

TEST(DomainSet, Cases) {
  struct Case {
    std::initializer_list<const char*> patterns;
    const char* name;
    bool want;
  } cases[] = {
      {{"+.b.c"}, "b.c", true},
      {{"+.b.c"}, "x.y.b.c", true},
      {{"+.b.c"}, "c", false},
      {{"+.b.c"}, "xb.c", false},
      {{".b.c"}, "b.c", false},
      {{".b.c"}, "x.b.c", true},
      {{"*.b.c", "y.x.b.c"}, "x.b.c", true},
      {{"x.*.c"}, "x.y.c", true},
      {{"x.*.c"}, "x.y.z.c", false},
      {{"a.b.c"}, "A.B.C", true},
      {{"a.b.c"}, "a.b.c.", false},
      {{"a.b.c"}, "", false},
      {{"bücher.de"}, "BÜCHER.de", true},
      {{"*.bücher.de"}, "x.bücher.de", true},
  };
  for (const auto& c : cases) {
    auto set = SetOf(c.patterns);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->Has(c.name), c.want) << *c.patterns.begin() << " / " << c.name;
  }
}

TEST(DomainSet, ForeachListsPatternsInKeyOrder) {
  auto set = SetOf({"+.b.c", "a.z", "x.b.c"});
  std::vector<std::string> keys, patterns;
  set->Keys([&](const std::string& k) {
    keys.push_back(k);
    return true;
  });
  set->Foreach([&](const std::string& p) {
    patterns.push_back(p);
    return true;
  });
  EXPECT_EQ(keys, (std::vector<std::string>{"c.b", "c.b.+", "c.b.x", "z.a"}));
  EXPECT_EQ(patterns, (std::vector<std::string>{"b.c", "+.b.c", "x.b.c", "a.z"}));
  int seen = 0;
  set->Keys([&](const std::string&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

// The binary form of the set holding the single key "a": version, one leaves word (node 1 is a
// leaf), one bitmap word (0 for the edge, 1 and 1 ending the two nodes), one label byte.
TEST(DomainSet, GoldenBytes) {
  auto set = DomainSet::FromKeys({"a"});
  StringWriter w;
  ASSERT_TRUE(set->WriteBin(w));
  const std::string want = std::string("\x01", 1) + std::string(7, '\0') + "\x01" +
                           std::string(7, '\0') + "\x02" + std::string(7, '\0') + "\x01" +
                           std::string(7, '\0') + "\x06" + std::string(7, '\0') + "\x01" + "a";
  EXPECT_EQ(w.out, want);
}

BinReader ReaderOf(const std::string& s) {
  return BinReader({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

TEST(DomainSet, ReadBinRefusesBadData) {
  auto good_set = SetOf({"+.example.com", "*.a.b", "x.y"});
  StringWriter w;
  ASSERT_TRUE(good_set->WriteBin(w));
  const std::string good = w.out;
  auto be64 = [](int64_t v) {
    std::string s(8, '\0');
    for (int i = 7; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
    return s;
  };
  struct Case {
    std::string data;
    std::string err;
  } cases[] = {
      {"", "EOF"},
      {"\x02", "version is invalid"},
      {"\x01" + be64(0), "length is invalid"},
      {"\x01" + be64(-5), "length is invalid"},
      {"\x01" + be64(int64_t{1} << 40), "length is invalid"},
      {"\x01" + be64(1000), "EOF"},
      {"\x01" + be64(1000) + "xyz", "unexpected EOF"},
      {"\x01" + be64(1), "EOF"},
      {good.substr(0, good.size() - 1), "unexpected EOF"},
      // A bitmap whose edge points back at its own node.
      {"\x01" + be64(1) + be64(3) + be64(1) + be64(0b101) + be64(1) + "a",
       "domain set data is malformed"},
      // More labels than edges.
      {"\x01" + be64(1) + be64(2) + be64(1) + be64(0b110) + be64(2) + "ab",
       "domain set data is malformed"},
      // A bitmap without any node.
      {"\x01" + be64(1) + be64(1) + be64(1) + be64(0) + be64(1) + "a",
       "domain set data is malformed"},
  };
  for (const auto& c : cases) {
    auto r = ReaderOf(c.data);
    auto got = DomainSet::ReadBin(r);
    ASSERT_FALSE(got) << c.err;
    EXPECT_EQ(got.error().Text(), c.err);
  }
  auto r = ReaderOf(good);
  auto back = DomainSet::ReadBin(r);
  ASSERT_TRUE(back) << back.error().Text();
  for (const char* n : {"example.com", "a.example.com", "q.a.b", "x.y", "y", "a.b"}) {
    EXPECT_EQ((*back)->Has(n), good_set->Has(n)) << n;
  }
}

// Random patterns and names over a small alphabet, so that many of them overlap: the trie, the
// succinct set (built and read back from its binary form) and the naive matcher must agree.
TEST(DomainSet, RandomEquivalence) {
  std::mt19937 rng(20261217);
  const std::vector<std::string> labels = {"a", "b", "ab", "ba", "c", "A"};
  auto label = [&] { return labels[rng() % labels.size()]; };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> patterns;
    int count = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < count; ++i) {
      int n = 1 + static_cast<int>(rng() % 4);
      std::string p;
      for (int k = 0; k < n; ++k) {
        if (k) p += ".";
        p += (rng() % 5 == 0) ? std::string("*") : label();
      }
      switch (rng() % 4) {
        case 0:
          p = "+." + p;
          break;
        case 1:
          p = "." + p;
          break;
        default:
          break;
      }
      patterns.push_back(p);
    }
    DomainTrie<Empty> t;
    for (const auto& p : patterns) ASSERT_TRUE(t.Insert(p, {})) << p;
    auto set = t.NewDomainSet();
    ASSERT_NE(set, nullptr);
    StringWriter w;
    ASSERT_TRUE(set->WriteBin(w));
    auto r = ReaderOf(w.out);
    auto back = DomainSet::ReadBin(r);
    ASSERT_TRUE(back);
    for (int q = 0; q < 60; ++q) {
      int n = 1 + static_cast<int>(rng() % 5);
      std::string name;
      for (int k = 0; k < n; ++k) {
        if (k) name += ".";
        name += label();
      }
      bool want = std::any_of(patterns.begin(), patterns.end(),
                              [&](const std::string& p) { return NaiveMatch(p, name); });
      EXPECT_EQ(t.Search(name) != nullptr, want) << name;
      EXPECT_EQ(set->Has(name), want) << name;
      EXPECT_EQ((*back)->Has(name), want) << name;
    }
  }
}

}  // namespace
}  // namespace orvane::component::trie
