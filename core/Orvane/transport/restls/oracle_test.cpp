// The restls secret, hello proof, server mark and records against known answers computed at test
// time from the protocol's definitions, written out again in JavaScript, with an independent BLAKE3 (@noble/hashes; the script
// and its package live in tests/npm/restls, installed by scripts/setup.sh).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "transport/restls/restls.h"

namespace orvane::transport::restls {
namespace {

Bytes FromHex(const std::string& s) {
  Bytes b;
  if (s == "-") return b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}
std::string Hex(std::span<const uint8_t> b) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(k[c >> 4]);
    s.push_back(k[c & 15]);
  }
  return s.empty() ? "-" : s;
}
std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(RestlsOracle, SecretsProofsMarksAndRecordsMatchAnIndependentImplementation) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const char* root = std::getenv("VELORA_SOURCE_DIR");
  const std::filesystem::path dir = std::filesystem::path(root ? root : ".") / "tests/npm/restls";
  ASSERT_TRUE(std::filesystem::exists(dir / "node_modules")) << "oracle packages missing in " << dir << " (run scripts/setup.sh)";
  FILE* p = popen(("node " + (dir / "vectors.mjs").string() + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  std::istringstream in(out);
  std::string line;
  int secrets = 0, hellos = 0, marks = 0, records = 0, slots = 0, records12 = 0;
  while (std::getline(in, line)) {
    SCOPED_TRACE(line.substr(0, 120));
    std::istringstream f(line);
    std::string kind;
    f >> kind;
    if (kind == "secret") {
      std::string pw, want;
      f >> pw >> want;
      EXPECT_EQ(Hex(DeriveSecret(Text(FromHex(pw)))), want);
      ++secrets;
    } else if (kind == "hello") {
      std::string pw, ks, psk, want;
      f >> pw >> ks >> psk >> want;
      const Bytes ks_body = FromHex(ks), psk_body = FromHex(psk);
      auto got = HelloAuthOf(DeriveSecret(Text(FromHex(pw))), &ks_body, psk == "-" ? nullptr : &psk_body);
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(Hex(*got), want);
      ++hellos;
    } else if (kind == "mark") {
      std::string pw, random, want;
      f >> pw >> random >> want;
      EXPECT_EQ(Hex(ServerMark(DeriveSecret(Text(FromHex(pw))), FromHex(random))), want);
      ++marks;
    } else if (kind == "record") {
      std::string pw, random, dir_word, prefix, command, data, padding, want;
      uint64_t counter = 0;
      f >> pw >> random >> dir_word >> counter >> prefix >> command >> data >> padding >> want;
      RecordKeys k{DeriveSecret(Text(FromHex(pw))), {}};
      const Bytes r = FromHex(random);
      ASSERT_EQ(r.size(), 32u);
      std::copy(r.begin(), r.end(), k.server_random.begin());
      const Direction d = dir_word == "c2s" ? Direction::kClientToServer : Direction::kServerToClient;
      const uint16_t cmd = static_cast<uint16_t>(std::stoi(command, nullptr, 16));
      const Bytes pre = FromHex(prefix), body = FromHex(data), pad = FromHex(padding);
      const Bytes sealed = SealRecord(k, d, counter, pre, cmd, body, pad);
      EXPECT_EQ(Hex(sealed), want);
      // And the oracle's record opens here with its data and command.
      const Bytes theirs = FromHex(want);
      auto opened = OpenRecord(k, d, counter, pre, std::span<const uint8_t>(theirs).subspan(kHeaderLen));
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(opened->command, cmd);
      EXPECT_EQ(Hex(opened->data), data);
      ++records;
    } else if (kind == "slots12") {
      std::string pw, x, p256, p384, ticket, want;
      f >> pw >> x >> p256 >> p384 >> ticket >> want;
      const Secret secret = DeriveSecret(Text(FromHex(pw)));
      const Bytes t = FromHex(ticket);
      const std::vector<Tls12Point> points = {
          {kGroupX25519, FromHex(x)}, {kGroupP256, FromHex(p256)}, {kGroupP384, FromHex(p384)}};
      auto id = Tls12SessionId(secret, points, t);
      ASSERT_TRUE(id.has_value()) << id.error().Text();
      EXPECT_EQ(Hex(*id), want);
      // The server's check of each point against the oracle's id.
      const Bytes theirs = FromHex(want);
      for (const auto& p : points) EXPECT_TRUE(Tls12CheckPoint(secret, theirs, p.group, p.point, !t.empty()));
      ++slots;
    } else if (kind == "record12") {
      std::string pw, random, dir_word, command, data, padding, want;
      uint64_t counter = 0, nonce = 0;
      f >> pw >> random >> dir_word >> counter >> nonce >> command >> data >> padding >> want;
      RecordKeys k{DeriveSecret(Text(FromHex(pw))), {}};
      const Bytes r = FromHex(random);
      ASSERT_EQ(r.size(), 32u);
      std::copy(r.begin(), r.end(), k.server_random.begin());
      const Direction d = dir_word == "c2s" ? Direction::kClientToServer : Direction::kServerToClient;
      const uint16_t cmd = static_cast<uint16_t>(std::stoi(command, nullptr, 16));
      const Bytes body = FromHex(data), pad = FromHex(padding);
      EXPECT_EQ(Hex(SealRecord(k, d, counter, {}, cmd, body, pad, nonce)), want);
      const Bytes theirs = FromHex(want);
      auto opened = OpenRecord(k, d, counter, {}, std::span<const uint8_t>(theirs).subspan(kHeaderLen + kExplicitNonceLen));
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(opened->command, cmd);
      EXPECT_EQ(Hex(opened->data), data);
      ++records12;
    }
  }
  EXPECT_EQ(slots, 2);
  EXPECT_EQ(records12, 2);
  EXPECT_EQ(secrets, 3);
  EXPECT_EQ(hellos, 3);
  EXPECT_EQ(marks, 1);
  EXPECT_EQ(records, 5);
}

}  // namespace
}  // namespace orvane::transport::restls
