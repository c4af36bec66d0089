// DomainSet is a compact, read-only set of domain patterns ("b.c", "*.b.c", "+.b.c"): a trie of
// the code-point-reversed patterns kept as bit vectors and one byte per edge (a LOUDS encoding),
// searched without building any nodes. It is made from a DomainTrie or read from its binary form;
// afterwards any number of tasks may search it without locking.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "component/trie/binio.h"
#include "constant/rule.h"

// Bit-vector code is compiled for the processor's population-count instruction where the target
// has one (without it the compiler calls a slow library routine).
#if defined(__x86_64__)
#define ORVANE_POPCNT __attribute__((target("popcnt")))
#else
#define ORVANE_POPCNT
#endif

namespace orvane::component::trie {

class DomainSet : public constant::DomainMatcher {
 public:
  // Builds from keys (patterns reversed by code points). The keys are sorted and made distinct
  // here; empty keys are dropped.
  static std::shared_ptr<DomainSet> FromKeys(std::vector<std::string> keys);

  // Whether some stored pattern matches the name. Letters A-Z match either case; names made of
  // ASCII bytes are searched without allocating.
  bool Has(std::string_view name) const;
  // DomainMatcher
  bool MatchDomain(std::string_view name) const override { return Has(name); }

  // The stored keys, or the pattern texts, in ascending byte order of the keys, until the visitor
  // returns false.
  void Keys(const std::function<bool(const std::string&)>& visit) const;
  void Foreach(const std::function<bool(const std::string&)>& visit) const;

  // The binary form: version 1, then leaves, label bitmap and labels, each with its length as a
  // big-endian signed 64-bit count (words of 64 bits, or bytes for labels).
  Status WriteBin(BinWriter& w) const;

  // Reads the binary form. Counts are checked against the data present before memory is reserved,
  // and the shape is checked to be a well-formed trie, so a set read from damaged or hostile data
  // is refused rather than searched out of bounds.
  static Result<std::shared_ptr<DomainSet>> ReadBin(BinReader& r);

  size_t NodeCount() const { return nodes_; }

 private:
  void Init();
  bool Bit(const std::vector<uint64_t>& v, size_t i) const { return (v[i >> 6] >> (i & 63)) & 1; }
  // True at the 1 bit that ends a node, and anywhere past the last node.
  bool BitmapBit(size_t i) const {
    return i >= bitmap_bits_ || ((blocks_[i >> 6].bits >> (i & 63)) & 1);
  }
  // The first 1 bit at or after p (the end of the node whose edges start at p).
  size_t NextOne(size_t p) const;
  ORVANE_POPCNT size_t CountZeros(size_t i) const;
  ORVANE_POPCNT size_t SelectIthOne(size_t k) const;
  template <class KeyAt>
  ORVANE_POPCNT bool HasKey(size_t len, KeyAt key_at) const;
  // Builds the shape checks' view: number of edges and nodes; false when malformed.
  bool Validate() const;

  std::vector<uint64_t> leaves_;
  // The label bitmap while building and reading; Init moves it into blocks_.
  std::vector<uint64_t> label_bitmap_;
  std::string labels_;
  // Each bitmap word with the number of 1 bits before it, side by side, so that a rank costs no
  // memory access beyond the word itself. One extra block at the end holds the total.
  struct Block {
    uint64_t bits;
    int64_t rank;
  };
  std::vector<Block> blocks_;
  std::vector<int32_t> selects_;
  size_t bitmap_bits_ = 0;  // bit positions up to and including the last 1 bit
  size_t nodes_ = 0;
};

using DomainSetPtr = std::shared_ptr<DomainSet>;

}  // namespace orvane::component::trie
