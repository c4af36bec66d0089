// String matchers of GeoSite lists: full name, substring, domain with its subdomains and regular
// expression (RE2 syntax, linear time); an Aho-Corasick automaton that reads names from their last
// byte to their first; and the MPH matcher group, which answers full and domain patterns through a
// two-level minimal perfect hash table, substrings through the automaton and expressions last.
// Everything is built once and then only read, from any number of tasks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/errors/error.h"

namespace orvane::component::geodata::strmatcher {

enum class Type : uint8_t { kFull = 0, kSubstr = 1, kDomain = 2, kRegex = 3 };

class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(std::string_view s) const = 0;
  virtual std::string String() const = 0;
};
using MatcherPtr = std::shared_ptr<const Matcher>;

// The matcher of one pattern; a regular expression that does not compile gives its error.
Result<MatcherPtr> New(Type t, std::string_view pattern);

class ACAutomaton {
 public:
  static constexpr int kAlphabet = 53;
  ACAutomaton();
  void Add(std::string_view pattern, Type t);
  void Build();
  bool Match(std::string_view s) const;

 private:
  struct Edge {
    bool edge_type = false;
    uint32_t next_node = 0;
  };
  struct MatchType {
    Type type = Type::kFull;
    bool exist = false;
  };
  uint32_t Follow(uint32_t node, int index);
  std::vector<std::array<Edge, kAlphabet>> trie_;
  std::vector<uint32_t> fail_;
  std::vector<MatchType> exists_;
  uint32_t count_ = 0;
};

uint32_t RollingHash(std::string_view s);
uint64_t MemHashFallback(std::string_view b, uint64_t seed);
int NextPow2(int v);

class MphMatcherGroup {
 public:
  MphMatcherGroup() = default;
  // Returns the group's id for the pattern (always 1).
  Result<uint32_t> AddPattern(std::string_view pattern, Type t);
  // Fails only when no perfect hash can be placed within the attempt bound.
  Status Build();
  bool Lookup(uint32_t h, std::string_view s) const;
  // The name must already be in lower case. Empty for no match.
  std::vector<uint32_t> Match(std::string_view name) const;

  size_t Level0Size() const { return level0_.size(); }
  size_t Level1Size() const { return level1_.size(); }

  // Seeds tried for one bucket before the build gives up.
  static constexpr uint64_t kMaxSeedAttempts = uint64_t{1} << 22;

 private:
  struct Entry {
    MatcherPtr m;
    uint32_t id;
  };
  void AddKey(std::string key, uint32_t hash);
  std::unique_ptr<ACAutomaton> ac_;
  std::vector<Entry> other_matchers_;
  std::vector<std::string> rules_;
  std::vector<uint32_t> level0_;
  uint32_t level0_mask_ = 0;
  std::vector<uint32_t> level1_;
  uint32_t level1_mask_ = 0;
  uint32_t count_ = 1;
  // Keys in the order first added, with their rolling hashes; dropped by Build.
  std::vector<std::pair<std::string, uint32_t>> rule_list_;
  std::unordered_map<std::string, size_t> rule_map_;
};

}  // namespace orvane::component::geodata::strmatcher
