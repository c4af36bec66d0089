/*
 * Pins the message reader and writer to exact bytes. Small helpers build wire messages by hand,
 * which are compared with what Pack writes or handed to Unpack; accepted messages are often sent
 * back through the other direction to show that nothing is lost. Refusals are table driven, with a
 * label per row so that a failing row names itself. Later tests cover client subnet options, reply
 * building and text forms. The tests share no state, but many expected bytes hold absolute message
 * offsets, so changing one length moves the compression pointers after it.
 */
#include "dns/msg/msg.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace orvane::dns {
namespace {

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Twelve bytes: id 1, all flags clear, then four big-endian counts. The counts are written as
// given and need not match what follows, which the refusal cases rely on. The first question or
// record therefore starts at offset 12, and the low byte of the question count is at index 5.
Bytes Hdr(uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
  return {0,
          1,
          0,
          0,
          uint8_t(qd >> 8),
          uint8_t(qd),
          uint8_t(an >> 8),
          uint8_t(an),
          uint8_t(ns >> 8),
          uint8_t(ns),
          uint8_t(ar >> 8),
          uint8_t(ar)};
}
// A record head: root owner, type, class IN, TTL 0, rdata length.
Bytes RRHead(uint16_t type, uint16_t rdlen) {
  // These are 11 bytes, and rdlen is not checked against the rdata appended after it, so a case
  // can announce 10 bytes and supply 4.
  return {0, uint8_t(type >> 8),  uint8_t(type), 0, 1, 0, 0, 0,
          0, uint8_t(rdlen >> 8), uint8_t(rdlen)};
}
// One length byte and n copies of c, without the closing root byte, so labels can be chained or
// followed by a pointer. Label('a', 63) takes 64 bytes.
Bytes Label(char c, size_t n) { return Cat({{uint8_t(n)}, Bytes(n, uint8_t(c))}); }

TEST(MsgGolden, QueryAndAnswerBytes) {
  Msg q;
  q.header.id = 0x1234;
  q.header.recursion_desired = true;
  q.questions = {{"example.com.", kTypeA, kClassINET}};
  Bytes query = Cat({{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0},
                     {7},
                     Str("example"),
                     {3},
                     Str("com"),
                     {0, 0, 1, 0, 1}});
  // The flag bytes 0x01 0x00 carry only the recursion desired bit, and the name is written out in
  // full because nothing before it can be pointed at.
  EXPECT_EQ(*Pack(q), query);

  Msg r;
  r.header = {
      .id = 0xbeef, .response = true, .recursion_desired = true, .recursion_available = true};
  // This name fixes the pointer targets below: "www" starts at 12 (0x0c) and "example" at 12 + 4 =
  // 16 (0x10).
  r.questions = {{"www.example.com.", kTypeA, kClassINET}};
  r.answers = {
      {"www.example.com.", kTypeCNAME, kClassINET, 300, CNAME{"example.com."}},
      {"example.com.", kTypeA, kClassINET, 60, A{netip::MustParseAddr("192.0.2.1")}},
  };
  // The address keeps its last byte, 77, here to show that a /24 option stores three address
  // bytes. The option data is then 4 + 3 = 7 bytes, and the OPT rdata 4 + 7 = 11.
  auto ecs = ClientSubnetOption({1, 24, 0, netip::MustParseAddr("198.51.100.77")});
  ASSERT_TRUE(ecs);
  // OPT reuses the record head: the class field carries the UDP size, 1232 = 0x04d0, and the TTL
  // field the EDNS flags, so the DO bit appears as 0x80 in the third TTL byte.
  r.additional = {{".", kTypeOPT, 1232, kEdnsDo, OPT{{*ecs}}}};
  Bytes answer =
      Cat({{0xbe, 0xef, 0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 1},
           {3},
           Str("www"),
           {7},
           Str("example"),
           {3},
           Str("com"),
           {0, 0, 1, 0, 1},
           // CNAME: owner and target both compressed
           {0xc0, 0x0c, 0, 5, 0, 1, 0, 0, 0x01, 0x2c, 0, 2, 0xc0, 0x10},
           {0xc0, 0x10, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1},
           // OPT: size 1232, DO, client subnet 198.51.100.0/24 with host bits cut
           {0, 0, 41, 0x04, 0xd0, 0, 0, 0x80, 0, 0, 11, 0, 8, 0, 7, 0, 1, 24, 0, 198, 51, 100}});
  EXPECT_EQ(*Pack(r), answer);
  auto back = Unpack(answer);
  ASSERT_TRUE(back) << back.error().Text();
  // Equality with r holds after the host bits were cut because the option in r already stores the
  // cut bytes, not the address it was built from.
  EXPECT_EQ(*back, r);
}

// Owner and RFC 1035 rdata names are compressed, SRV targets never, and names that differ in
// letter case do not share labels (the case of every name is kept).
TEST(MsgGolden, CompressionRules) {
  Msg m;
  m.header.id = 1;
  // "a.example." starts at 12 and its "example" label at 14 (0x0e). The SRV target is spelled out,
  // giving rdata of 6 + 11 = 17 bytes. "A" does not match "a", so that owner writes its own first
  // label and then points at 14, while the CNAME target matches in full and points at 12.
  m.questions = {{"a.example.", kTypeA, kClassINET}};
  m.answers = {{"a.example.", kTypeSRV, kClassINET, 60, SRV{1, 2, 3, "a.example."}},
               {"A.example.", kTypeCNAME, kClassINET, 60, CNAME{"a.example."}}};
  Bytes want = Cat({{0, 1, 0, 0, 0, 1, 0, 2, 0, 0, 0, 0},
                    {1, 'a', 7},
                    Str("example"),
                    {0, 0, 1, 0, 1},
                    {0xc0, 0x0c, 0, 33, 0, 1, 0, 0, 0, 60, 0, 17, 0, 1, 0, 2, 0, 3},
                    {1, 'a', 7},
                    Str("example"),
                    {0},
                    {1, 'A', 0xc0, 0x0e, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xc0, 0x0c}});
  auto packed = Pack(m);
  ASSERT_TRUE(packed) << packed.error().Text();
  EXPECT_EQ(*packed, want);
  auto back = Unpack(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);

  // Beyond the inline table: 300 owners under one parent each share the parent's labels.
  Msg many;
  size_t want_size = 12;
  for (int i = 0; i < 300; ++i) {
    std::string label = "h" + std::to_string(i);
    many.answers.push_back(
        {label + ".example.", kTypeA, kClassINET, 60, A{netip::MustParseAddr("192.0.2.1")}});
    // Each record takes a length byte and its label, then the parent, 10 bytes of type, class, TTL
    // and rdata length, and 4 of address. The parent costs 1 + 7 + 1 = 9 bytes the first time and
    // a 2-byte pointer afterwards. One missed match would make the total too large.
    want_size += 1 + label.size() + (i == 0 ? 9 : 2) + 10 + 4;
  }
  auto many_packed = Pack(many);
  ASSERT_TRUE(many_packed);
  EXPECT_EQ(many_packed->size(), want_size);
  auto many_back = Unpack(*many_packed);
  ASSERT_TRUE(many_back);
  EXPECT_EQ(*many_back, many);

  // AppendPack leaves what came before and counts offsets from the message's own start.
  Bytes framed = {0xAA, 0xBB};
  ASSERT_TRUE(AppendPack(m, framed));
  // With two bytes in front, an offset counted from the buffer's start would turn 0xc00c into
  // 0xc00e and this comparison would fail.
  EXPECT_EQ(Bytes(framed.begin() + 2, framed.end()), want);
}

TEST(MsgNames, PresentationFormIsOneToOneWithLabels) {
  // The text is the one spelling the reader produces for the wire labels. A dot inside a label is
  // escaped, as are the special characters, while a space and unprintable bytes become three
  // decimal digits, so byte 32 reads as \032.
  struct Case {
    std::string text;
    Bytes wire;
  } cases[] = {
      {".", {0}},
      {"Example.COM.", Cat({{7}, Str("Example"), {3}, Str("COM"), {0}})},
      {"a\\.b.c.", {3, 'a', '.', 'b', 1, 'c', 0}},
      {"sp\\032ace.", Cat({{6}, Str("sp ace"), {0}})},
      {"\\000\\255\\127.", {3, 0, 255, 127, 0}},
      {"\\\"\\(\\)\\;\\@\\$\\\\.", {7, '"', '(', ')', ';', '@', '$', '\\', 0}},
      {"_acme-challenge.x.", Cat({{15}, Str("_acme-challenge"), {1, 'x', 0}})},
  };
  for (const auto& c : cases) {
    // The root byte is part of each row's wire name, so only type A and class IN are appended.
    Bytes wire = Cat({Hdr(1, 0, 0, 0), c.wire, {0, 1, 0, 1}});
    auto m = Unpack(wire);
    ASSERT_TRUE(m) << c.text << ": " << m.error().Text();
    EXPECT_EQ(m->questions.at(0).name, c.text);
    auto again = Pack(*m);
    ASSERT_TRUE(again) << c.text;
    EXPECT_EQ(*again, wire) << c.text;
  }
  // Other spellings of the same labels pack to the same bytes.
  Msg m;
  // Here \097 is the letter a and \. is a dot inside the label, so the whole name is one label of
  // three bytes. The reader would spell it differently, but the writer accepts both forms.
  m.questions = {{"\\097\\.B.", kTypeA, kClassINET}};
  auto p = Pack(m);
  ASSERT_TRUE(p);
  // Cuts off the 12 header bytes and the 4 bytes of type and class, leaving the name alone.
  EXPECT_EQ(Bytes(p->begin() + 12, p->end() - 4), (Bytes{3, 'a', '.', 'B', 0}));

  EXPECT_TRUE(IsFqdn("a.b."));
  EXPECT_FALSE(IsFqdn("a.b"));
  // The final dot is escaped and belongs to the label, so the name is not closed and Fqdn below
  // adds another dot. In "a\\\\." the backslash itself is escaped, which makes the dot a real end.
  EXPECT_FALSE(IsFqdn("a\\."));
  EXPECT_EQ(Fqdn("a.b"), "a.b.");
  EXPECT_EQ(Fqdn("a.b."), "a.b.");
  EXPECT_EQ(Fqdn("a\\."), "a\\..");
  EXPECT_EQ(Fqdn("a\\\\."), "a\\\\.");
}

// Hostile input: every case is refused with ErrMalformed, none crashes or loops.
TEST(MsgUnpack, RefusesHostileInput) {
  Bytes query = Cat({Hdr(1, 0, 0, 0), {1, 'a', 0, 0, 1, 0, 1}});
  Bytes chain = Cat({Hdr(130, 0, 0, 0), {0, 0, 1, 0, 1}});  // root question at 12
  // Each later question is 6 bytes and points at the question just before it: the one at 17 points
  // at 12, the one at 23 at 17. Reading the last of the 130 names takes 129 jumps. Each pointer
  // goes backwards, so the direction rule alone would not refuse it; the limit on jumps does.
  for (size_t i = 1, prev = 12; i < 130; ++i) {
    size_t here = chain.size();
    chain.insert(chain.end(), {uint8_t(0xC0 | prev >> 8), uint8_t(prev), 0, 1, 0, 1});
    prev = here;
  }
  Bytes a63 = Label('a', 63), b63 = Label('b', 63), c63 = Label('c', 63), d63 = Label('d', 63);
  // No question spells out more than one label, yet the last name adds up to 4 * 64 + 1 = 257
  // bytes. The length limit must therefore count the bytes reached through pointers too.
  Bytes via_pointers = Cat({Hdr(4, 0, 0, 0),
                            a63,
                            {0, 0, 1, 0, 1},  // at 12, 65 bytes
                            b63,
                            {0xC0, 12, 0, 1, 0, 1},  // at 81
                            c63,
                            {0xC0, 81, 0, 1, 0, 1},  // at 151
                            d63,
                            {0xC0, 151, 0, 1, 0, 1}});  // 257 bytes
  // The reason is a part of the expected error text. In "pointer into its own labels" the pointer
  // at 14 aims at 12, earlier than itself but still inside the same name, so pointing before the
  // pointer is not enough. With a count of 65535 and one record present, reading stops at the
  // second owner name.
  struct Case {
    const char* what;
    const char* reason;
    Bytes wire;
  } cases[] = {
      {"empty", "shorter than a header", {}},
      {"shorter than a header", "shorter than a header", Bytes(11, 0)},
      {"question count without questions", "name past the end", Hdr(1, 0, 0, 0)},
      {"answer count far above the message", "name past the end",
       Cat({Hdr(0, 65535, 0, 0), RRHead(1, 4), {1, 2, 3, 4}})},
      {"label past the end", "label past the end", Cat({Hdr(1, 0, 0, 0), {5, 'a', 'b'}})},
      {"name without its end", "name past the end", Cat({Hdr(1, 0, 0, 0), {1, 'a'}})},
      {"pointer to itself", "compression pointer does not point back",
       Cat({Hdr(1, 0, 0, 0), {0xC0, 12, 0, 1, 0, 1}})},
      {"forward pointer", "compression pointer does not point back",
       Cat({Hdr(1, 0, 0, 0), {0xC0, 14, 0, 0, 1, 0, 1}})},
      {"pointer into its own labels", "compression pointer does not point back",
       Cat({Hdr(1, 0, 0, 0), {1, 'a', 0xC0, 12, 0, 1, 0, 1}})},
      {"pointers pointing at each other", "compression pointer does not point back",
       Cat({Hdr(2, 0, 0, 0), {1, 'a', 0xC0, 20, 0, 1, 0, 1}, {1, 'b', 0xC0, 12, 0, 1, 0, 1}})},
      {"pointer cut short", "pointer past the end", Cat({Hdr(1, 0, 0, 0), {0xC0}})},
      {"pointer chain longer than any name", "too many compression pointers", chain},
      {"reserved label type 0x40", "unknown label type",
       Cat({Hdr(1, 0, 0, 0), {0x41, 'a', 0, 0, 1, 0, 1}})},
      {"reserved label type 0x80", "unknown label type",
       Cat({Hdr(1, 0, 0, 0), {0x81, 'a', 0, 0, 1, 0, 1}})},
      {"name over 255 bytes", "name longer than 255 bytes",
       Cat({Hdr(1, 0, 0, 0), a63, b63, c63, d63, {0, 0, 1, 0, 1}})},
      {"name over 255 bytes through pointers", "name longer than 255 bytes", via_pointers},
      {"question without type", "short read", Cat({Hdr(1, 0, 0, 0), {0, 0}})},
      {"rdata length past the end", "rdata past the end",
       Cat({Hdr(0, 1, 0, 0), RRHead(1, 10), {1, 2, 3, 4}})},
      {"record head cut short", "short read", Cat({Hdr(0, 1, 0, 0), {0, 0, 1, 0, 1, 0}})},
      {"A rdata of 5 bytes", "A rdata is not 4 bytes",
       Cat({Hdr(0, 1, 0, 0), RRHead(kTypeA, 5), {1, 2, 3, 4, 5}})},
      {"A rdata of 0 bytes", "A rdata is not 4 bytes", Cat({Hdr(0, 1, 0, 0), RRHead(kTypeA, 0)})},
      {"AAAA rdata of 4 bytes", "AAAA rdata is not 16 bytes",
       Cat({Hdr(0, 1, 0, 0), RRHead(kTypeAAAA, 4), {1, 2, 3, 4}})},
      {"CNAME target running past its rdata", "label past the end",
       Cat({Hdr(0, 1, 0, 0), RRHead(kTypeCNAME, 2), {3, 'a', 'b', 'c', 0}})},
      {"CNAME with bytes after its target", "CNAME rdata length mismatch",
       Cat({Hdr(0, 1, 0, 0), RRHead(kTypeCNAME, 2), {0, 0}})},
      {"MX shorter than its preference", "short read",
       Cat({Hdr(0, 1, 0, 0), RRHead(kTypeMX, 1), {0}})},
      {"SOA without its numbers", "short read",
       Cat({Hdr(0, 1, 0, 0), RRHead(kTypeSOA, 6), {0, 0, 0, 0, 0, 1}})},
      {"TXT string past its rdata", "TXT string past the rdata",
       Cat({Hdr(0, 1, 0, 0), RRHead(kTypeTXT, 3), {5, 'a', 'b'}})},
      {"SVCB keys out of order", "SVCB keys out of order",
       Cat({Hdr(0, 1, 0, 0),
            RRHead(kTypeHTTPS, 16),
            {0, 1, 0, 0, 3, 0, 2, 1, 187, 0, 1, 0, 3, 2},
            Str("h2")})},
      {"SVCB key twice", "SVCB keys out of order",
       Cat({Hdr(0, 1, 0, 0),
            RRHead(kTypeSVCB, 15),
            {0, 1, 0, 0, 3, 0, 2, 1, 187, 0, 3, 0, 2, 1, 188}})},
      {"SVCB alpn id past its value", "SVCB alpn id",
       Cat({Hdr(0, 1, 0, 0), RRHead(kTypeHTTPS, 9), {0, 1, 0, 0, 1, 0, 2, 5, 'h'}})},
      {"SVCB empty alpn id", "SVCB alpn id",
       Cat({Hdr(0, 1, 0, 0), RRHead(kTypeHTTPS, 8), {0, 1, 0, 0, 1, 0, 1, 0}})},
      {"SVCB ipv4hint of 5 bytes", "SVCB ipv4hint length",
       Cat({Hdr(0, 1, 0, 0), RRHead(kTypeHTTPS, 12), {0, 1, 0, 0, 4, 0, 5, 1, 2, 3, 4, 5}})},
      {"SVCB ipv6hint of 4 bytes", "SVCB ipv6hint length",
       Cat({Hdr(0, 1, 0, 0), RRHead(kTypeHTTPS, 11), {0, 1, 0, 0, 6, 0, 4, 1, 2, 3, 4}})},
      {"SVCB value past its rdata", "short read",
       Cat({Hdr(0, 1, 0, 0), RRHead(kTypeHTTPS, 9), {0, 1, 0, 0, 5, 0, 9, 1, 2}})},
      {"SVCB port of 3 bytes", "SVCB port length",
       Cat({Hdr(0, 1, 0, 0), RRHead(kTypeHTTPS, 10), {0, 1, 0, 0, 3, 0, 3, 1, 2, 3}})},
      {"OPT option past its rdata", "short read",
       Cat({Hdr(0, 0, 0, 1), RRHead(kTypeOPT, 6), {0, 8, 0, 10, 1, 2}})},
      {"bytes after the last record", "bytes after the last record", Cat({query, {0}})},
  };
  for (const auto& c : cases) {
    auto m = Unpack(c.wire);
    ASSERT_FALSE(m) << c.what;
    EXPECT_TRUE(Is(m.error(), ErrMalformed())) << c.what << ": " << m.error().Text();
    // Checking the text as well as the error kind keeps a row from passing because some earlier
    // check refused its bytes for another reason.
    EXPECT_NE(m.error().Text().find(c.reason), std::string::npos)
        << c.what << ": " << m.error().Text();
  }
  // The same shapes within bounds are read: a pointer back to an earlier name, also inside an
  // SRV target, and a chain of pointers up to the length any name can need.
  Bytes fine = Cat({Hdr(2, 1, 0, 0),
                    {1, 'a', 0, 0, 1, 0, 1},
                    {1, 'b', 0xC0, 12, 0, 1, 0, 1},
                    {0xC0, 19},
                    {0, 33, 0, 1, 0, 0, 0, 9, 0, 8, 0, 1, 0, 2, 0, 3, 0xC0, 12}});
  // The second question starts at 12 + 7 = 19. The answer's owner points there, reads "b" and
  // follows the next pointer to 12, which gives "b.a." in two jumps.
  auto m = Unpack(fine);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->questions.at(1).name, "b.a.");
  EXPECT_EQ(m->answers.at(0).name, "b.a.");
  EXPECT_EQ(std::get<SRV>(m->answers.at(0).data).target, "a.");
  // Keeps the header, the 5-byte root question and 100 pointer questions. The count must be
  // lowered to 101 to match, or the reader would look for questions past the end. The longest
  // chain is now 100 jumps.
  Bytes short_chain(chain.begin(), chain.begin() + 12 + 5 + 100 * 6);
  short_chain[5] = 101;
  EXPECT_TRUE(Unpack(short_chain));
}

// A TXT record whose last string is empty and ends the message: the empty string is read at the
// very end of the wire (a 41-byte query; reading it once indexed one past the end).
TEST(MsgUnpack, EmptyTxtStringEndingTheMessage) {
  Bytes wire = Cat({Hdr(1, 0, 0, 1),
                    {1, 'a', 0, 0, kTypeTXT, 0, 1},
                    RRHead(kTypeTXT, 11),
                    {9},
                    Str("abcdefghi"),
                    {0}});
  // Confirms the layout: 12 header bytes, 7 of question, 11 of record head and 11 of rdata. The
  // last length byte, 0, is at index 40, so the empty string's data would begin at 41, the end of
  // the buffer.
  ASSERT_EQ(wire.size(), 41u);
  auto m = Unpack(wire);
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_EQ(m->additional.size(), 1u);
  EXPECT_EQ(std::get<TXT>(m->additional[0].data).txt, (std::vector<std::string>{"abcdefghi", ""}));
  auto packed = Pack(*m);
  ASSERT_TRUE(packed) << packed.error().Text();
  EXPECT_EQ(*packed, wire);
}

// A reply with TC set may stop before its counts are met (servers cut it to fit a datagram): it is
// read as far as whole records go, so that the client sees the flag and retries over TCP. Bytes
// that are wrong rather than missing are refused all the same.
TEST(MsgUnpack, TruncatedReplyKeepsWholeRecords) {
  Msg r;
  r.header = {.id = 5, .response = true, .truncated = true};
  r.questions = {{"a.example.", kTypeA, kClassINET}};
  for (int i = 1; i <= 3; ++i)
    r.answers.push_back(
        {"a.example.", kTypeA, kClassINET, 60, A{netip::AddrFrom4({192, 0, 2, uint8_t(i)})}});
  Bytes full = *Pack(r);
  // The question ends at 12 + 11 + 4 = 27. Each answer points at the question name and takes 2 +
  // 10 + 4 = 16 bytes, so the first row keeps 27 + 16 + 7 = 50 bytes and only one whole answer.
  size_t question_end = 12 + 11 + 4, record = 2 + 10 + 4;
  struct Case {
    const char* what;
    size_t keep;
    size_t questions, answers;
  } cases[] = {
      {"cut inside the second answer", question_end + record + 7, 1, 1},
      {"cut between answers", question_end + 2 * record, 1, 2},
      {"cut inside the question", 12 + 5, 0, 0},
      {"only the header", 12, 0, 0},
  };
  for (const auto& c : cases) {
    Bytes cut(full.begin(), full.begin() + c.keep);
    auto m = Unpack(cut);
    ASSERT_TRUE(m) << c.what << ": " << m.error().Text();
    EXPECT_TRUE(m->header.truncated) << c.what;
    EXPECT_EQ(m->questions.size(), c.questions) << c.what;
    EXPECT_EQ(m->answers.size(), c.answers) << c.what;
    // TC is bit 0x02 of the third header byte. Clearing it alone shows that the flag decides
    // whether a missing tail is accepted.
    cut[2] &= ~0x02;  // the same bytes without TC
    EXPECT_FALSE(Unpack(cut)) << c.what;
  }
  // Damage that is not a missing tail: a forward pointer, a short A rdata, trailing bytes.
  Bytes bad_pointer = full;
  // Changes the first answer's pointer from offset 12 to 255. The message is 27 + 3 * 16 = 75
  // bytes long, so the target lies ahead of the pointer. TC stays set in all three damaged
  // messages.
  bad_pointer[question_end + 1] = 0xFF;
  Bytes short_a = Cat({Bytes(full.begin(), full.begin() + question_end),
                       {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 3, 192, 0, 2}});
  Bytes trailing = Cat({full, {0}});
  for (const Bytes& b : {bad_pointer, short_a, trailing}) {
    auto m = Unpack(b);
    ASSERT_FALSE(m);
    EXPECT_TRUE(Is(m.error(), ErrMalformed()));
  }
}

TEST(MsgPack, RefusesWhatCannotBeWritten) {
  auto q = [](std::string name) {
    Msg m;
    m.questions = {{std::move(name), kTypeA, kClassINET}};
    return m;
  };
  // The record type and the data are passed separately so that a row can make them disagree, such
  // as type A with CNAME data.
  auto rr = [](uint16_t type, Rdata data) {
    Msg m;
    m.answers = {{"x.", type, kClassINET, 60, std::move(data)}};
    return m;
  };
  std::string l63(63, 'a'), l64(64, 'a');
  // The port key, 3, stands before the alpn key, 1. The writer refuses this order and does not
  // sort it, just as the reader refuses it.
  SVCB unordered{1, ".", {{kSvcPort, {1, 187}}, SvcAlpnParam({"h2"})}};
  SVCB short_hint{1, ".", {{kSvcIpv4Hint, {1, 2, 3}}}};
  Msg big_rcode;
  // The header has four bits for the rcode, so 15 is the largest value that fits.
  big_rcode.header.rcode = 16;
  Msg too_long;
  // Each TXT record needs at least 2 + 10 + 256 = 268 bytes even with its owner compressed, and
  // 260 of them take 69680, above the limit of 65535.
  too_long.answers.assign(260, {"x.", kTypeTXT, kClassINET, 60, TXT{{std::string(255, 't')}}});
  struct Case {
    const char* what;
    Msg m;
  } cases[] = {
      {"name without its final dot", q("example.com")},
      {"empty name", q("")},
      {"empty label", q("a..b.")},
      {"label of 64 bytes", q(l64 + ".")},
      {"name of 256 bytes", q(l63 + "." + l63 + "." + l63 + "." + l63 + ".")},
      {"escape above 255", q("\\256.")},
      {"escape cut short", q("a\\0")},
      {"A record with an IPv6 address", rr(kTypeA, A{netip::MustParseAddr("2001:db8::1")})},
      {"A record without an address", rr(kTypeA, A{})},
      {"rdata of another type", rr(kTypeA, CNAME{"y."})},
      {"TXT string of 256 bytes", rr(kTypeTXT, TXT{{std::string(256, 't')}})},
      {"SVCB keys out of order", rr(kTypeHTTPS, unordered)},
      {"SVCB ipv4hint of 3 bytes", rr(kTypeSVCB, short_hint)},
      {"rcode above 15", big_rcode},
      {"message longer than 65535 bytes", too_long},
  };
  for (const auto& c : cases) {
    // The byte 9 stands for data the caller already had in the buffer. AppendPack must neither
    // remove it nor leave part of a message behind it.
    Bytes out = {9};
    EXPECT_FALSE(AppendPack(c.m, out)) << c.what;
    EXPECT_EQ(out, Bytes{9}) << c.what << ": a failed pack leaves the buffer as it was";
  }
  // Longest legal forms are written.
  EXPECT_TRUE(Pack(q(l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b') + ".")));
  // An IPv4-mapped address counts as IPv4 for an A record, unlike the plain IPv6 address refused
  // above.
  EXPECT_TRUE(Pack(rr(kTypeA, A{netip::MustParseAddr("::ffff:192.0.2.1")})));
}

TEST(MsgClientSubnet, WireFormCutsToThePrefix) {
  // The data is family (2 bytes), source prefix, scope prefix, then only as many address bytes as
  // the prefix needs, rounded up. A /20 keeps three bytes and clears the low four bits of the
  // third, so 100 becomes 96; a /0 keeps none. In family 2 a mapped IPv4 address is treated as its
  // 16-byte form, whose first four bytes are zero.
  struct Case {
    ClientSubnet ecs;
    Bytes data;
  } cases[] = {
      {{1, 24, 0, netip::MustParseAddr("198.51.100.77")}, {0, 1, 24, 0, 198, 51, 100}},
      {{1, 20, 0, netip::MustParseAddr("198.51.100.77")}, {0, 1, 20, 0, 198, 51, 96}},
      {{1, 32, 0, netip::MustParseAddr("192.0.2.1")}, {0, 1, 32, 0, 192, 0, 2, 1}},
      {{1, 0, 0, netip::MustParseAddr("192.0.2.1")}, {0, 1, 0, 0}},
      {{2, 56, 0, netip::MustParseAddr("2001:db8:1234:56ff::1")},
       {0, 2, 56, 0, 0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56}},
      {{2, 32, 24, netip::MustParseAddr("::ffff:192.0.2.1")}, {0, 2, 32, 24, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto o = ClientSubnetOption(c.ecs);
    ASSERT_TRUE(o) << c.ecs.address.String();
    EXPECT_EQ(o->code, kEdnsClientSubnet);
    EXPECT_EQ(o->data, c.data) << c.ecs.address.String();
    auto back = ParseClientSubnet(*o);
    ASSERT_TRUE(back);
    // The address is left out of the comparison because the host bits given in the row do not
    // survive the trip.
    EXPECT_EQ(back->family, c.ecs.family);
    EXPECT_EQ(back->source_prefix, c.ecs.source_prefix);
    EXPECT_EQ(back->scope_prefix, c.ecs.scope_prefix);
  }
  // Refused in turn: a prefix above the 32 bits of IPv4, an IPv6 address under family 1, and an
  // unknown family.
  EXPECT_FALSE(ClientSubnetOption({1, 33, 0, netip::MustParseAddr("192.0.2.1")}));
  EXPECT_FALSE(ClientSubnetOption({1, 24, 0, netip::MustParseAddr("2001:db8::1")}));
  EXPECT_FALSE(ClientSubnetOption({3, 8, 0, netip::MustParseAddr("192.0.2.1")}));
  // The address must have exactly the length its prefix implies: /24 with two bytes is too short,
  // and /8 with two bytes is too long. The other rows have a cut head, an unknown family and a
  // prefix of 33.
  for (Bytes bad : {Bytes{0, 1, 24}, Bytes{0, 3, 8, 0, 1}, Bytes{0, 1, 33, 0, 1, 2, 3, 4, 5},
                    Bytes{0, 1, 24, 0, 1, 2}, Bytes{0, 1, 8, 0, 1, 2}}) {
    EXPECT_FALSE(ParseClientSubnet({kEdnsClientSubnet, bad}));
  }
}

TEST(MsgOps, ReplyQuestionAndTexts) {
  Msg req;
  req.header = {
      .id = 77, .opcode = kOpcodeQuery, .recursion_desired = true, .checking_disabled = true};
  req.questions = {{"a.", kTypeA, kClassINET}, {"b.", kTypeAAAA, kClassINET}};
  Msg rep;
  // Set before SetReply to show what it overwrites: the rcode goes back to success, while the
  // authoritative flag stays. Of the two questions in the request, only the first is taken over.
  rep.header.rcode = kRcodeServerFailure;
  rep.header.authoritative = true;
  rep.SetReply(req);
  EXPECT_EQ(rep.header.id, 77);
  EXPECT_TRUE(rep.header.response);
  EXPECT_TRUE(rep.header.recursion_desired);
  EXPECT_TRUE(rep.header.checking_disabled);
  EXPECT_TRUE(rep.header.authoritative);
  EXPECT_EQ(rep.header.rcode, kRcodeSuccess);
  EXPECT_EQ(rep.questions, std::vector<Question>{req.questions[0]});

  req.header.opcode = 4;  // NOTIFY: flags of a query are not copied
  Msg notify;
  notify.SetReply(req);
  EXPECT_EQ(notify.header.opcode, 4);
  EXPECT_FALSE(notify.header.recursion_desired);

  Msg q;
  q.SetQuestion("example.com.", kTypeHTTPS);
  EXPECT_TRUE(q.header.recursion_desired);
  EXPECT_EQ(q.questions.at(0).String(), "example.com. IN HTTPS");
  // Types and classes without a name are printed as TYPE and CLASS with their number, so the text
  // keeps the value.
  EXPECT_EQ((Question{"x.", 65280, 7}).String(), "x. CLASS7 TYPE65280");
  EXPECT_EQ(RcodeString(kRcodeRefused), "REFUSED");
  EXPECT_EQ(RcodeString(kRcodeServerFailure), "SERVFAIL");
  EXPECT_TRUE(IsKnownType(kTypeHTTPS));
  EXPECT_TRUE(IsKnownType(35));  // NAPTR: named though kept as raw rdata
  EXPECT_FALSE(IsKnownType(kTypeANY));
  EXPECT_FALSE(IsKnownType(70));
  // Ids come from a random source, not a counter.
  std::set<uint16_t> ids;
  // Among 64 random 16-bit values about 2016 / 65536 = 0.03 equal pairs are expected, so asking
  // for more than 48 distinct ids leaves ample room for chance.
  for (int i = 0; i < 64; ++i) ids.insert(RandomId());
  EXPECT_GT(ids.size(), 48u);
}

}  // namespace
}  // namespace orvane::dns
