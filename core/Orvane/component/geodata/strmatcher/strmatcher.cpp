/*
 * Holds the single-pattern matchers and the two structures that answer many patterns at once.
 * Names are read from the last byte to the first throughout the group, because domain patterns
 * share their endings and one pass can then test each suffix that starts at a dot. Patterns are
 * collected first, Build turns them into tables, and after that only the const lookups run. The
 * group tries its hash table first, then the automaton, then the expressions one by one.
 */
#include "component/geodata/strmatcher/strmatcher.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "common/bytes/endian.h"
#include "component/trie/text.h"

namespace orvane::component::geodata::strmatcher {

namespace {

class FullMatcher : public Matcher {
 public:
  explicit FullMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view s) const override { return s == p_; }
  std::string String() const override { return "full:" + p_; }

 private:
  std::string p_;
};

class SubstrMatcher : public Matcher {
 public:
  explicit SubstrMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view s) const override { return s.find(p_) != std::string_view::npos; }
  std::string String() const override { return "keyword:" + p_; }

 private:
  std::string p_;
};

class DomainMatcher : public Matcher {
 public:
  explicit DomainMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view s) const override {
    if (!s.ends_with(p_)) return false;
    // The byte before the suffix must be a dot. For "sample.test", "a.sample.test" has one at 13 -
    // 11 - 1 = 1, while "badsample.test" has 'd' at 14 - 11 - 1 = 2. Equal sizes are tested first,
    // so the index cannot go below zero.
    return s.size() == p_.size() || s[s.size() - p_.size() - 1] == '.';
  }
  std::string String() const override { return "domain:" + p_; }

 private:
  std::string p_;
};

class RegexMatcher : public Matcher {
 public:
  explicit RegexMatcher(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
  bool Match(std::string_view s) const override {
    // The search is unanchored, so a pattern meant for the whole name has to carry its own ^ and
    // $.
    return re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *re_);
  }
  std::string String() const override { return "regexp:" + re_->pattern(); }

 private:
  std::unique_ptr<re2::RE2> re_;
};

// Letters fold to 0-25, seventeen punctuation bytes to 26-42, digits to 43-52; every other byte
// (also those of 127 and above) shares index 0 with the letter a.
struct Alphabet {
  std::array<uint8_t, 256> index{};
  Alphabet() {
    for (int c = 'a'; c <= 'z'; ++c) index[c] = static_cast<uint8_t>(c - 'a');
    // Upper case gets the same index as lower case, so the automaton ignores case in both patterns
    // and names.
    for (int c = 'A'; c <= 'Z'; ++c) index[c] = static_cast<uint8_t>(c - 'A');
    const char* punct = "!$&'()*+,;=:%-._~";
    for (int i = 0; punct[i]; ++i)
      index[static_cast<uint8_t>(punct[i])] = static_cast<uint8_t>(26 + i);
    for (int c = '0'; c <= '9'; ++c) index[c] = static_cast<uint8_t>(43 + c - '0');
  }
};
const Alphabet kAlpha;

constexpr uint64_t kM1 = 0xEA38EC9079F01541ull;
constexpr uint64_t kM2 = 0x2723A30D96DA1399ull;
constexpr uint64_t kM3 = 0x83CF8EADF876D2D7ull;
constexpr uint64_t kM4 = 0xDBCFC27B643DF693ull;
inline uint64_t Rot(uint64_t x) { return (x << 31) | (x >> 33); }
inline uint64_t Mix(uint64_t x) { return Rot(x * kM1) * kM2; }

}  // namespace

Result<MatcherPtr> New(Type t, std::string_view pattern) {
  switch (t) {
    case Type::kFull:
      return MatcherPtr(std::make_shared<FullMatcher>(std::string(pattern)));
    case Type::kSubstr:
      return MatcherPtr(std::make_shared<SubstrMatcher>(std::string(pattern)));
    case Type::kDomain:
      return MatcherPtr(std::make_shared<DomainMatcher>(std::string(pattern)));
    case Type::kRegex: {
      re2::RE2::Options opts;
      opts.set_log_errors(false);
      auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
      if (!re->ok()) return Fail(Error::New(re->error()));
      return MatcherPtr(std::make_shared<RegexMatcher>(std::move(re)));
    }
  }
  return Fail("Unknown type");
}

ACAutomaton::ACAutomaton() {
  // Node 0 is the root. The three vectors are indexed by node number and must grow together.
  trie_.emplace_back();
  fail_.push_back(0);
  exists_.push_back({});
}

uint32_t ACAutomaton::Follow(uint32_t node, int index) {
  // The root is never anyone's child, so 0 can mean "no edge". This holds only before Build, which
  // points the empty edges at other nodes; adding a pattern afterwards would follow those as if
  // they were children.
  if (trie_[node][index].next_node == 0) {
    ++count_;
    if (trie_.size() < count_ + 1) {
      trie_.emplace_back();
      fail_.push_back(0);
      exists_.push_back({});
    }
    trie_[node][index] = {true, count_};
  }
  return trie_[node][index].next_node;
}

void ACAutomaton::Add(std::string_view pattern, Type t) {
  uint32_t node = 0;
  for (size_t i = pattern.size(); i-- > 0;) {
    node = Follow(node, kAlpha.index[static_cast<uint8_t>(pattern[i])]);
  }
  exists_[node] = {t, true};
  if (t == Type::kDomain) {
    // A domain marks two nodes. For "b.c" the node after the name accepts only a complete match,
    // and the node after one more dot accepts whatever precedes it, as in "a.b.c".
    exists_[node] = {Type::kFull, true};
    node = Follow(node, kAlpha.index[static_cast<uint8_t>('.')]);
    exists_[node] = {Type::kDomain, true};
  }
}

void ACAutomaton::Build() {
  std::deque<uint32_t> queue;
  // The root's children keep the failure link 0 from their creation. Under the rule used below,
  // each would get itself as its failure node.
  for (int i = 0; i < kAlphabet; ++i) {
    if (trie_[0][i].next_node != 0) queue.push_back(trie_[0][i].next_node);
  }
  while (!queue.empty()) {
    uint32_t node = queue.front();
    queue.pop_front();
    for (int i = 0; i < kAlphabet; ++i) {
      // Nodes come out in breadth-first order, so the shallower failure node already has its edges
      // filled when it is read here. An edge that is still nonzero at this point is a real child.
      uint32_t c = trie_[node][i].next_node;
      if (c != 0) {
        fail_[c] = trie_[fail_[node]][i].next_node;
        queue.push_back(c);
      } else {
        // The false flag tells Match that this edge leaves the path of the added patterns.
        trie_[node][i] = {false, trie_[fail_[node]][i].next_node};
      }
    }
  }
}

bool ACAutomaton::Match(std::string_view s) const {
  uint32_t node = 0;
  bool full = true;
  for (size_t i = s.size(); i-- > 0;) {
    const Edge& e = trie_[node][kAlpha.index[static_cast<uint8_t>(s[i])]];
    // Stays true while only edges made by Add were taken, which means that all bytes read so far
    // spell one path from the root. Full and domain hits depend on it; a substring node does not.
    full = full && e.edge_type;
    node = e.next_node;
    const MatchType& mt = exists_[node];
    if (mt.type == Type::kSubstr) return true;
    if (mt.type == Type::kDomain && full) return true;
  }
  return full && exists_[node].exist;
}

uint32_t RollingHash(std::string_view s) {
  uint32_t h = 0;
  // Working from the end lets a longer suffix reuse the hash of a shorter one: the hash of ".x" is
  // the hash of "x" * 16777619 + '.'. Overflow wraps modulo 2^32, and AddPattern and Match rely on
  // the same formula.
  for (size_t i = s.size(); i-- > 0;) h = h * 16777619u + static_cast<uint8_t>(s[i]);
  return h;
}

uint64_t MemHashFallback(std::string_view bytes, uint64_t seed) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t s = bytes.size();
  // The full length goes in now, because s is counted down below.
  uint64_t h = seed + s * 1;
  auto tail = [&](const unsigned char* p, size_t n) {
    if (n == 0) return;
    // Short inputs are covered by overlapping reads instead of a loop: 1 byte is read three times,
    // 3 bytes give positions 0, 1 and 2, and 5 bytes give words at 0 and 1. None reaches past the
    // end.
    if (n < 4) {
      h ^= p[0];
      h ^= uint64_t{p[n / 2]} << 8;
      h ^= uint64_t{p[n - 1]} << 16;
      h = Mix(h);
    } else if (n <= 8) {
      h ^= bytes::LoadLE32(p);
      h ^= uint64_t{bytes::LoadLE32(p + n - 4)} << 32;
      h = Mix(h);
    } else if (n <= 16) {
      h ^= bytes::LoadLE64(p);
      h = Mix(h);
      h ^= bytes::LoadLE64(p + n - 8);
      h = Mix(h);
    } else {
      h ^= bytes::LoadLE64(p);
      h = Mix(h);
      h ^= bytes::LoadLE64(p + 8);
      h = Mix(h);
      h ^= bytes::LoadLE64(p + n - 16);
      h = Mix(h);
      h ^= bytes::LoadLE64(p + n - 8);
      h = Mix(h);
    }
  };
  if (s > 32) {
    uint64_t a1 = h, a2 = seed * 1, a3 = seed * 1, a4 = seed * 1;
    // Leaves 0 to 31 bytes for the tail: 70 bytes take two rounds and leave 6. An input of exactly
    // 32 skips this block and goes to the tail whole.
    while (s >= 32) {
      a1 = Rot((a1 ^ bytes::LoadLE64(b)) * kM1) * kM2;
      a2 = Rot((a2 ^ bytes::LoadLE64(b + 8)) * kM2) * kM3;
      a3 = Rot((a3 ^ bytes::LoadLE64(b + 16)) * kM3) * kM4;
      a4 = Rot((a4 ^ bytes::LoadLE64(b + 24)) * kM4) * kM1;
      b += 32;
      s -= 32;
    }
    h = a1 ^ a2 ^ a3 ^ a4;
  }
  tail(b, s);
  // Folds the high bits down, since callers keep only the low bits through a mask.
  h ^= h >> 29;
  h *= kM3;
  h ^= h >> 32;
  return h;
}

int NextPow2(int v) {
  // From 2 upwards the result is strictly greater than v: 4 gives 8, and 5 gives 8 too. Zero and
  // one give 1.
  if (v <= 1) return 1;
  int p = 1;
  while (p <= v) p <<= 1;
  return p;
}

void MphMatcherGroup::AddKey(std::string key, uint32_t hash) {
  auto it = rule_map_.find(key);
  // A repeated key must not get a second row: equal strings land in the same slot under any seed,
  // so Build could never place both.
  if (it != rule_map_.end()) {
    rule_list_[it->second].second = hash;
    return;
  }
  rule_map_.emplace(key, rule_list_.size());
  rule_list_.emplace_back(std::move(key), hash);
}

Result<uint32_t> MphMatcherGroup::AddPattern(std::string_view pattern, Type t) {
  switch (t) {
    case Type::kSubstr:
      if (!ac_) ac_ = std::make_unique<ACAutomaton>();
      ac_->Add(pattern, t);
      break;
    case Type::kRegex: {
      auto m = New(Type::kRegex, pattern);
      if (!m) return Fail(m.error());
      other_matchers_.push_back({std::move(*m), count_});
      break;
    }
    case Type::kFull:
    case Type::kDomain: {
      std::string p = trie::ToLower(pattern);
      uint32_t h = RollingHash(p);
      AddKey(p, h);
      // The dotted key serves the subdomains, and its hash is extended from h without rereading
      // the pattern.
      if (t == Type::kDomain) AddKey("." + p, h * 16777619u + '.');
      break;
    }
    default:
      return Fail("Unknown type");
  }
  return count_;
}

Status MphMatcherGroup::Build() {
  if (ac_) ac_->Build();
  // A placeholder key keeps the tables and rules_ from being empty, so the index that Lookup takes
  // from level1_ is always valid.
  if (rule_list_.empty()) AddKey("empty___", RollingHash("empty___"));
  int n = static_cast<int>(rule_list_.size());
  // Power-of-two sizes let a mask replace the modulo. Ten keys give 10 / 4 = 2, so 4 buckets, and
  // 16 slots.
  level0_.assign(static_cast<size_t>(NextPow2(n / 4)), 0);
  level0_mask_ = static_cast<uint32_t>(level0_.size() - 1);
  level1_.assign(static_cast<size_t>(NextPow2(n)), 0);
  level1_mask_ = static_cast<uint32_t>(level1_.size() - 1);
  std::vector<std::vector<size_t>> sparse(level0_.size());
  for (auto& [key, hash] : rule_list_) {
    sparse[hash & level0_mask_].push_back(rules_.size());
    rules_.push_back(std::move(key));
  }
  rule_list_.clear();
  rule_map_.clear();
  struct Bucket {
    size_t n;
    std::vector<size_t> vals;
  };
  std::vector<Bucket> buckets;
  for (size_t i = 0; i < sparse.size(); ++i) {
    if (!sparse[i].empty()) buckets.push_back({i, std::move(sparse[i])});
  }
  // The fullest buckets go first, while most slots are still free. The stable sort keeps equal
  // ones in order, so the same patterns yield the same table.
  std::stable_sort(buckets.begin(), buckets.end(),
                   [](const Bucket& a, const Bucket& b) { return a.vals.size() > b.vals.size(); });
  std::vector<bool> occupied(level1_.size(), false);
  std::vector<size_t> taken;
  for (const auto& b : buckets) {
    uint64_t seed = 0;
    // Finds a seed that sends all keys of the bucket to free slots. Keys of one bucket may also
    // collide with each other, so slots are marked as they are taken and released again when the
    // seed fails. Indexes left in level1_ by a failed try are overwritten or rejected by the
    // comparison in Lookup.
    for (;; ++seed) {
      if (seed >= kMaxSeedAttempts) return Fail("unable to build the domain hash table");
      taken.clear();
      bool ok = true;
      for (size_t i : b.vals) {
        size_t s = MemHashFallback(rules_[i], seed) & level1_mask_;
        if (occupied[s]) {
          ok = false;
          break;
        }
        occupied[s] = true;
        taken.push_back(s);
        level1_[s] = static_cast<uint32_t>(i);
      }
      if (ok) break;
      for (size_t s : taken) occupied[s] = false;
    }
    // The attempt bound of 2^22 keeps the seed within 32 bits.
    level0_[b.n] = static_cast<uint32_t>(seed);
  }
  return Ok();
}

bool MphMatcherGroup::Lookup(uint32_t h, std::string_view s) const {
  // Before Build there is no table, and nothing matches.
  if (level0_.empty()) return false;
  uint32_t seed = level0_[h & level0_mask_];
  uint32_t i = level1_[MemHashFallback(s, seed) & level1_mask_];
  // Any name hashes to some slot, so only this comparison separates a key from a stranger.
  return rules_[i] == s;
}

std::vector<uint32_t> MphMatcherGroup::Match(std::string_view name) const {
  uint32_t h = 0;
  for (size_t i = name.size(); i-- > 0;) {
    h = h * 16777619u + static_cast<uint8_t>(name[i]);
    // At each dot the suffix is looked up with that dot included. "a.sample.test" tries ".test",
    // then finds ".sample.test", the second key of the domain pattern.
    if (name[i] == '.' && Lookup(h, name.substr(i))) return {1};
  }
  // By now h covers the whole name, which finds full patterns and a domain pattern's own name.
  if (Lookup(h, name)) return {1};
  if (ac_ && ac_->Match(name)) return {1};
  for (const auto& e : other_matchers_) {
    if (e.m->Match(name)) return {e.id};
  }
  return {};
}

}  // namespace orvane::component::geodata::strmatcher
