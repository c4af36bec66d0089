#include "transport/shadowsocks/shadowaead/aez.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "transport/shadowsocks/shadowaead/aes_round.h"
#include "transport/shadowsocks/shadowaead/npm_oracle_testing.h"

namespace orvane::transport::shadowsocks::shadowaead {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;

// Ours against the npm aez package (an independent implementation) over every path of the
// cipher: the empty message (authenticator alone), the small-block Feistel network (plaintext
// below 16 bytes, odd lengths splitting a byte), the core with no, short and long remainders, and
// long messages past the eighth block pair; keys of 48 bytes and of other lengths; associated
// data none, partial and whole blocks. Then opened back, and every tamper refused.
TEST(Aez, MatchesNpmOracleAndRefusesTampering) {
  struct Case {
    size_t key, pt, ad;
  };
  std::vector<Case> cases;
  for (size_t pt : {0, 1, 2, 7, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 100, 300, 1000}) {
    for (size_t ad : {0, 5, 16, 40}) cases.push_back({48, pt, ad});
  }
  for (size_t key : {1, 16, 32, 64}) cases.push_back({key, 20, 3});
  std::vector<std::string> req;
  for (size_t i = 0; i < cases.size(); ++i) {
    const int s = static_cast<int>(i);
    req.push_back("aez seal " + HexOf(PatternBytes(cases[i].key, 3 + s, s)) + " " +
                  HexOf(PatternBytes(16, 5, s)) + " " + HexOf(PatternBytes(cases[i].ad, 7, s)) +
                  " " + HexOf(PatternBytes(cases[i].pt, 11, s)));
  }
  const auto want = RunNpmOracle(req);
  ASSERT_EQ(want.size(), cases.size());
  if (!aesround::HaveAesni()) std::cout << "no AES-NI here: the portable round twice\n";
  for (bool aesni : {true, false}) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const int s = static_cast<int>(i);
      SCOPED_TRACE("aesni=" + std::to_string(aesni) + " key=" + std::to_string(cases[i].key) +
                   " pt=" + std::to_string(cases[i].pt) + " ad=" + std::to_string(cases[i].ad));
      auto a = NewAez(PatternBytes(cases[i].key, 3 + s, s), aesni);
      ASSERT_TRUE(a);
      ASSERT_EQ((*a)->NonceSize(), 16u);
      const Bytes nonce = PatternBytes(16, 5, s), ad = PatternBytes(cases[i].ad, 7, s),
                  pt = PatternBytes(cases[i].pt, 11, s);
      Bytes ct(pt.size() + 16);
      auto n = (*a)->Seal(nonce.data(), pt, ct.data(), ad);
      ASSERT_TRUE(n);
      ASSERT_EQ(HexOf(ct), want[i]);
      Bytes back(pt.size());
      auto m = (*a)->Open(nonce.data(), ct, back.data(), ad);
      ASSERT_TRUE(m);
      EXPECT_EQ(back, pt);
      for (size_t at : {size_t{0}, pt.size(), ct.size() - 1}) {
        ct[at] ^= 1;
        EXPECT_FALSE((*a)->Open(nonce.data(), ct, back.data(), ad)) << "flip at " << at;
        ct[at] ^= 1;
      }
      Bytes other = nonce;
      other[15] ^= 1;
      EXPECT_FALSE((*a)->Open(other.data(), ct, back.data(), ad));
      EXPECT_FALSE((*a)->Open(nonce.data(), std::span(ct).first(ct.size() - 1), back.data(), ad));
    }
  }
  EXPECT_FALSE(NewAez({}));
}

}  // namespace
}  // namespace orvane::transport::shadowsocks::shadowaead
