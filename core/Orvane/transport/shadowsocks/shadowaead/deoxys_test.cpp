/*
 * Seals a grid of 45 plaintext and associated-data length pairs with both AES round choices and
 * compares each result with an answer fetched beforehand from an outside oracle in one batch.
 * Case, request and answer share one index, so the request loop and the check loop must build
 * identical inputs from it. The sealed buffer is then opened, altered and opened again.
 */
#include "transport/shadowsocks/shadowaead/deoxys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "transport/shadowsocks/shadowaead/aes_round.h"
#include "transport/shadowsocks/shadowaead/npm_oracle_testing.h"

namespace orvane::transport::shadowsocks::shadowaead {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;

// Ours against the npm deoxysii package (an independent implementation), over plaintext and
// associated-data lengths around the block edges, on the AES-NI and the portable round; then
// opened back, and every tamper refused.
TEST(DeoxysII, MatchesNpmOracleAndRefusesTampering) {
  struct Case {
    size_t pt, ad;
  };
  std::vector<Case> cases;
  for (size_t pt : {0, 1, 15, 16, 17, 32, 33, 100, 1000}) {
    for (size_t ad : {0, 1, 16, 17, 40}) cases.push_back({pt, ad});
  }
  std::vector<std::string> req;
  for (size_t i = 0; i < cases.size(); ++i) {
    const int s = static_cast<int>(i);
    req.push_back("deoxysii seal " + HexOf(PatternBytes(32, 3 + s, s)) + " " +
                  HexOf(PatternBytes(15, 5, s)) + " " + HexOf(PatternBytes(cases[i].ad, 7, s)) +
                  " " + HexOf(PatternBytes(cases[i].pt, 11, s)));
  }
  const auto want = RunNpmOracle(req);
  // The answers are read by index below, so a short reply has to stop the test here.
  ASSERT_EQ(want.size(), cases.size());
  if (!aesround::HaveAesni()) std::cout << "no AES-NI here: the portable round twice\n";
  for (bool aesni : {true, false}) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const int s = static_cast<int>(i);
      SCOPED_TRACE("aesni=" + std::to_string(aesni) + " pt=" + std::to_string(cases[i].pt) +
                   " ad=" + std::to_string(cases[i].ad));
      auto a = NewDeoxysII(PatternBytes(32, 3 + s, s), aesni);
      ASSERT_TRUE(a);
      ASSERT_EQ((*a)->NonceSize(), 15u);
      const Bytes nonce = PatternBytes(15, 5, s), ad = PatternBytes(cases[i].ad, 7, s),
                  pt = PatternBytes(cases[i].pt, 11, s);
      Bytes ct(pt.size() + 16);
      auto n = (*a)->Seal(nonce.data(), pt, ct.data(), ad);
      ASSERT_TRUE(n);
      ASSERT_EQ(HexOf(ct), want[i]);
      Bytes back(pt.size());
      auto m = (*a)->Open(nonce.data(), ct, back.data(), ad);
      ASSERT_TRUE(m);
      EXPECT_EQ(back, pt);
      // The first byte, the first tag byte and the last tag byte; with an empty plaintext the
      // first two coincide. Each flip is undone, so one change is tested at a time and the nonce
      // check below starts from an intact message.
      for (size_t at : {size_t{0}, pt.size(), ct.size() - 1}) {
        ct[at] ^= 4;
        EXPECT_FALSE((*a)->Open(nonce.data(), ct, back.data(), ad)) << "flip at " << at;
        ct[at] ^= 4;
      }
      Bytes other = nonce;
      other[0] ^= 1;
      EXPECT_FALSE((*a)->Open(other.data(), ct, back.data(), ad));
    }
  }
  EXPECT_FALSE(NewDeoxysII(Bytes(16)));
}

}  // namespace
}  // namespace orvane::transport::shadowsocks::shadowaead
