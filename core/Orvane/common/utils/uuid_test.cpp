/*
 * Checks UUID parsing, name-based version-5 generation and random version-4 generation against
 * fixed strings and bit patterns. The version-5 cases parse a namespace, hash a name with it and
 * compare the printed result, so one wrong step in parsing, hashing or formatting fails them.
 */
#include "common/utils/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace orvane::utils {
namespace {

// A parse failure is recorded without ending the test, and the default UUID stands in so that no
// empty result is read.
UUID U(std::string_view s) {
  auto u = ParseUUID(s);
  EXPECT_TRUE(u) << s;
  return u.value_or(UUID{});
}

// Expected values computed with Python's uuid.uuid5.
TEST(UUID, V5MatchesPython) {
  struct C {
    const char* ns;
    std::string name;
    const char* want;
  };
  const C cases[] = {
      {"00000000-0000-0000-0000-000000000000", "example", "feb54431-301b-52bb-a6dd-e1e93e81bb9e"},
      {"00000000-0000-0000-0000-000000000000", "", "e129f27c-5103-5c5c-844b-cdf0a15e160d"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "python.org",
       "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
      {"6ba7b811-9dad-11d1-80b4-00c04fd430c8", "https://example.com/\xc3\xa4",
       "afdef7ba-7312-5e42-ac2d-ed60cef58139"},
      {"00000000-0000-0000-0000-000000000000", "\xce\xa9\xe6\x97\xa5\xe6\x9c\xac",
       "513c3f0d-6fd1-5e1b-9dca-9b8ded44aa41"},
  };
  for (const auto& c : cases) EXPECT_EQ(NewUUIDV5(U(c.ns), c.name).String(), c.want) << c.name;
}

TEST(UUID, MapAcceptsEveryTextForm) {
  const UUID want = U("b831381d-6324-4d53-ad4f-8cda48b30811");
  for (const char* form :
       {"b831381d-6324-4d53-ad4f-8cda48b30811", "B831381D-6324-4D53-AD4F-8CDA48B30811",
        "b831381d63244d53ad4f8cda48b30811", "{b831381d-6324-4d53-ad4f-8cda48b30811}",
        "{b831381d63244d53ad4f8cda48b30811}", "urn:uuid:b831381d-6324-4d53-ad4f-8cda48b30811",
        "urn:uuid:b831381d63244d53ad4f8cda48b30811"}) {
    EXPECT_EQ(UUIDMap(form), want) << form;
  }
  // Anything else maps to its stable version-5 UUID.
  EXPECT_EQ(UUIDMap("example").String(), "feb54431-301b-52bb-a6dd-e1e93e81bb9e");
  // One character too many turns a valid UUID into a name: the text is neither cut short nor
  // rejected.
  EXPECT_EQ(UUIDMap("b831381d-6324-4d53-ad4f-8cda48b30811x").String(),
            "4ab45334-3fd8-5cd5-b476-53e5e039f105");
  // Hex digits may be upper case, but the "urn:uuid:" prefix may not, and an opening brace needs
  // its closing one.
  for (const char* not_uuid :
       {"b831381d_6324-4d53-ad4f-8cda48b30811", "b831381d-6324-4d53-ad4f-8cda48b3081g",
        "URN:UUID:b831381d63244d53ad4f8cda48b30811", "{b831381d63244d53ad4f8cda48b30811", ""}) {
    EXPECT_FALSE(ParseUUID(not_uuid)) << not_uuid;
    EXPECT_EQ(UUIDMap(not_uuid).Version(), 5) << not_uuid;
  }
}

TEST(UUID, V4IsRandomWithVersionAndVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    UUID u = NewUUIDV4();
    // In b831381d-6324-4d53-ad4f-8cda48b30811, byte 6 is 0x4d, giving 4, and byte 8 is 0xad,
    // giving 2.
    EXPECT_EQ(u.bytes[6] >> 4, 4);
    EXPECT_EQ(u.bytes[8] >> 6, 2);
    seen.insert(u.String());
  }
  // The set drops duplicates, so a single repeat leaves fewer than 200.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace orvane::utils
