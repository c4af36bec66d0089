// The stream parsers: the TLS record layer and ClientHello, HTTP/1 and HTTP/2 with prior
// knowledge, and the check of sniffed names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto/crypto_testing.h"
#include "component/sniffer/sniffer.h"
#include "component/sniffer/sniffer_testing.h"
#include "transport/quic/protect/vectors_testing.h"

namespace orvane::component::sniffer {
namespace {

using namespace testing;
using crypto::testutil::Hex;

// The span borrows the string's bytes without copying, so the string must outlive it. The tables
// below keep their data in a local array for that reason.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The example ClientHello of the published QUIC packets, as a real client wrote it.
std::vector<uint8_t> PublishedHello() {
  auto frame = Hex(transport::quic::protect::testvec::kClientCrypto);
  return std::vector<uint8_t>(frame.begin() + 4, frame.end());  // CRYPTO type, offset, length
}

// Folds the three outcomes into one string, so that a table row can state a host, a byte count or
// an error text. The order matters: success is tested first, then a nonzero need, and a need of 0
// means that the answer is final and the error text applies.
std::string Describe(const SniffResult& r) {
  if (r.Ok()) return "host " + r.host;
  if (r.need) return "need " + std::to_string(r.need);
  return r.err.Text();
}

TEST(TLSSniffer, ReadsTheServerNameOfWholeAndSplitHellos) {
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    std::string want;
  };
  // The name comes after 3000 bytes of padding, so with 512-byte fragments at least six records
  // must be joined before it can be read.
  auto long_hello = ClientHello({Padding(3000), Sni("Long.Example.test")});
  // The two error texts tell apart where parsing ended. A well-formed hello that carries no usable
  // server name gives "not TLS header", while a broken message or a name ending in a dot gives
  // "not client hello". In the oversized row 0x4001 is 16385, one byte over the 16384 limit, and
  // the server hello row fails on its first byte, 2 instead of 1.
  const Case cases[] = {
      {"published hello, one record", Records(PublishedHello()), "host example.com"},
      {"hello over three records", Records(ClientHello({Sni("a.example.test")}), 40),
       "host a.example.test"},
      {"name late in a long hello over many records", Records(long_hello, 512),
       "host Long.Example.test"},
      {"upper case kept", Records(ClientHello({Sni("WWW.Example.TEST")})), "host WWW.Example.TEST"},
      {"empty name is a name", Records(ClientHello({Sni("")})), "host "},
      {"name with a final dot", Records(ClientHello({Sni("example.test.")})), "not client hello"},
      {"no extensions", Records(ClientHello({}, true)), "not client hello"},
      {"extensions without a server name", Records(ClientHello({Padding(8)})), "not TLS header"},
      {"server name entry of another type", Records(ClientHello({Sni("x.test", 7)})),
       "not TLS header"},
      {"application data record", {23, 3, 3, 0, 5, 1, 2, 3, 4, 5}, "not TLS header"},
      {"SSL 2 style version", {22, 2, 0, 0, 5, 1, 0, 0, 1, 0}, "not TLS header"},
      {"empty record", {22, 3, 1, 0, 0}, "not client hello"},
      {"record longer than allowed", {22, 3, 1, 0x40, 0x01, 1}, "not TLS header"},
      {"server hello", Records({2, 0, 0, 2, 3, 3}), "not client hello"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(SniffTLS(c.stream)), c.want) << c.name;
  }
}

// Every prefix of a hello asks for more bytes than it has and never more than the whole stream,
// so the dispatcher waits for exactly the bytes that can change the answer.
TEST(TLSSniffer, EveryPrefixAsksForMoreUpToTheWhole) {
  // 16384 keeps the hello in one record, while 100 and 7 split it. With 7, the 39 bytes up to the
  // session id length are already spread over six records, so needs that cross record headers get
  // exercised.
  for (size_t fragment : {size_t{16384}, size_t{100}, size_t{7}}) {
    auto stream = Records(ClientHello({Padding(300), Sni("prefix.example.test")}), fragment);
    // Starts at the empty prefix and stops one byte short of the whole, since the complete stream
    // has a final answer and is checked after the loop.
    for (size_t n = 0; n < stream.size(); ++n) {
      auto r = SniffTLS(std::span<const uint8_t>(stream).first(n));
      // A final error carries need 0, so this also catches a parser that gives up on a prefix.
      // ASSERT stops at the first bad prefix rather than reporting hundreds of them.
      ASSERT_GT(r.need, static_cast<int64_t>(n))
          << "fragment " << fragment << " prefix " << n << ": " << Describe(r);
      ASSERT_LE(r.need, static_cast<int64_t>(stream.size()));
    }
    EXPECT_EQ(Describe(SniffTLS(stream)), "host prefix.example.test");
  }
}

TEST(TLSSniffer, NeedsFollowTheRecordLayer) {
  auto hs = ClientHello({Sni("two.example.test")});
  auto stream = Records(hs, 60);
  const size_t first_record_end = 5 + 60;
  // Inside the first record: what the message needs (39 bytes of it, 15 present), within the
  // record.
  EXPECT_EQ(SniffTLS(std::span<const uint8_t>(stream).first(20)).need, 20 + (39 - 15));
  // 50 stream bytes hold 45 message bytes. The message wants at least 15 more, but just 15 are
  // left in this record, so the need is capped at 50 + 15 = 65.
  EXPECT_EQ(SniffTLS(std::span<const uint8_t>(stream).first(50)).need, 65);
  // The first record complete: the next record's header.
  EXPECT_EQ(SniffTLS(std::span<const uint8_t>(stream).first(first_record_end)).need,
            static_cast<int64_t>(first_record_end + 5));
  // A need counts only up to what the message needs: a lone handshake header asks for the
  // fixed part of a ClientHello.
  EXPECT_EQ(ReadClientHello(std::span<const uint8_t>(hs).first(4)).need, 39);
  // Even the message type is missing here, so one byte is asked for.
  EXPECT_EQ(ReadClientHello({}).need, 1);
}

TEST(HTTPSniffer, HTTP1RequestsAndTheirHosts) {
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  };
  // Unlike the TLS parser, which keeps the case, these answers are lower-cased and lose their port
  // and trailing dots. Input without a line end asks for one byte more than it has: "GET /
  // HTTP/1.1" is 14 bytes long and needs 15.
  const Case cases[] = {
      {"host header", "GET / HTTP/1.1\r\nHost: www.example.test\r\n\r\n", "host www.example.test"},
      {"host header with port, any case", "get /x HTTP/1.1\r\nhOST: WWW.Example.Test:8080\r\n\r\n",
       "host www.example.test"},
      {"absolute target wins over Host",
       "GET http://user:pw@Proxy.Example.TEST:81/a?b HTTP/1.1\r\nHost: other.test\r\n\r\n",
       "host proxy.example.test"},
      {"bracketed IPv6 host", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "host is ip"},
      {"IPv4 host", "GET / HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n", "host is ip"},
      {"host with trailing dots", "GET / HTTP/1.1\r\nHost: a.test..\r\n\r\n", "host a.test"},
      {"no Host line", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n",
       "not enough information for making a decision"},
      {"no Host line yet", "GET / HTTP/1.1\r\nAccept: */*\r\n",
       "need " + std::to_string(std::string("GET / HTTP/1.1\r\nAccept: */*\r\n").size() + 1)},
      {"two letters of GET", "GE", "need 3"},
      {"three letters of nothing", "XYZ", "not an HTTP"},
      {"unknown method", "FETCH / HTTP/1.1\r\n\r\n", "not an HTTP"},
      {"request line without end", "GET / HTTP/1.1", "need 15"},
      {"short request line", "GET / HTTP\r\n\r\n", "not enough information for making a decision"},
      {"CONNECT authority", "CONNECT tunnel.example.test:443 HTTP/1.1\r\n\r\n",
       "host tunnel.example.test"},
      {"first 12 bytes of the HTTP/2 preface", "PRI * HTTP/2", "need 13"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(SniffHTTP(Bytes(c.data))), c.want) << c.name;
  }
}

// HTTP/2 frames with a header block that literal fields without indexing encode.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  // The frame header is nine bytes: a 24-bit payload length, type, flags and a 32-bit stream id,
  // big-endian. The casts keep the low byte of each shifted value.
  f.push_back(static_cast<char>(payload.size() >> 16));
  f.push_back(static_cast<char>(payload.size() >> 8));
  f.push_back(static_cast<char>(payload.size()));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  f.push_back(static_cast<char>(stream >> 24));
  f.push_back(static_cast<char>(stream >> 16));
  f.push_back(static_cast<char>(stream >> 8));
  f.push_back(static_cast<char>(stream));
  f.append(payload);
  return f;
}
std::string Literal(std::string_view name, std::string_view value) {
  std::string s;
  s.push_back(0);  // literal without indexing, new name
  // HPACK string lengths have a 7-bit prefix under the Huffman flag, so this one-byte form holds
  // for strings of up to 126 bytes; 127 would announce continuation bytes.
  s.push_back(static_cast<char>(name.size()));
  s.append(name);
  s.push_back(static_cast<char>(value.size()));
  s.append(value);
  return s;
}

TEST(HTTPSniffer, HTTP2PriorKnowledge) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string settings = Frame(4, 0, 0, std::string(6, '\0'));
  // The explicit length is needed because the string starts with NUL bytes, which would otherwise
  // end it at once.
  const std::string window = Frame(8, 0, 0, std::string("\0\0\0\1", 4));
  // 0x82 and 0x87 are indexed fields of the static table, ":method: GET" and ":scheme: https". The
  // block names two different hosts, so the expected answer also shows that ":authority" wins over
  // "host".
  const std::string block = std::string("\x82\x87", 2) +
                            Literal(":authority", "H2.Example.Test:443") +
                            Literal("host", "other.test");
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  };
  // In the padded row the flags are END_HEADERS, PADDED and PRIORITY. The payload then starts with
  // the pad length 2, four bytes of stream dependency and one of weight, and ends with the two
  // padding bytes "xx". The preface is 24 bytes long, so alone it needs 33, the end of the next
  // frame header.
  const Case cases[] = {
      {"settings then headers", preface + settings + Frame(1, 4, 1, block), "host h2.example.test"},
      {"settings, window update, headers", preface + settings + window + Frame(1, 4, 1, block),
       "host h2.example.test"},
      {"host field alone", preface + settings + Frame(1, 4, 1, "\x82" + Literal("host", "h.test")),
       "host h.test"},
      {"window update first", preface + window + settings + Frame(1, 4, 1, block),
       "not enough information for making a decision"},
      {"headers on stream 0", preface + settings + Frame(1, 4, 0, block),
       "not enough information for making a decision"},
      {"block without a name", preface + settings + Frame(1, 4, 1, "\x82\x87"),
       "not enough information for making a decision"},
      {"padded and prioritised headers",
       preface + settings +
           Frame(1, 0x4 | 0x8 | 0x20, 3, std::string("\x02\0\0\0\0\x10", 6) + block + "xx"),
       "host h2.example.test"},
      {"name in a continuation",
       preface + settings + Frame(1, 0, 1, "\x82") + Frame(9, 4, 1, Literal("host", "c.test")),
       "host c.test"},
      {"preface only", preface, "need 33"},
      {"half a settings frame", preface + settings.substr(0, 12),
       "need " + std::to_string(preface.size() + settings.size())},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(SniffHTTP(Bytes(c.data))), c.want) << c.name;
  }
  // A header block cut in the middle asks for more; once whole it answers.
  std::string whole = preface + settings + Frame(1, 4, 1, block);
  // The last literal, "host", takes 17 bytes, so cutting 20 also removes the final three bytes of
  // the ":authority" value.
  auto cut = SniffHTTP(Bytes(std::string_view(whole).substr(0, whole.size() - 20)));
  EXPECT_GT(cut.need, static_cast<int64_t>(whole.size() - 20)) << Describe(cut);
}

TEST(SniffHost, ValidNames) {
  struct Case {
    std::string host;
    bool valid;
  };
  // A single final dot is accepted after a name but not alone. IP addresses and all-digit names
  // are refused, and a label may have 63 characters but not 64.
  const Case cases[] = {
      {"example.test", true},
      {"a_b.example-x.test", true},
      {"x.", true},
      {".", false},
      {"", false},
      {"1.2.3.4", false},
      {"123", false},
      {"a..b", false},
      {"-a.test", false},
      {"a-.test", false},
      {"a.-b.test", false},
      {"a b.test", false},
      {"::1", false},
      {std::string(63, 'a') + ".test", true},
      {std::string(64, 'a') + ".test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidSniffHost(c.host), c.valid) << "[" << c.host << "]";
  // 253 characters pass; 254 only with a final dot.
  const std::string l63(63, 'a');
  // Three labels of 63, three dots and one label of 61 make 189 + 3 + 61 = 253. The last label has
  // room to grow, so adding "a" breaks the total length and not the label limit.
  const std::string name = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
  ASSERT_EQ(name.size(), 253u);
  EXPECT_TRUE(IsValidSniffHost(name));
  EXPECT_FALSE(IsValidSniffHost(name + "a"));
  EXPECT_TRUE(IsValidSniffHost(name + "."));
}

}  // namespace
}  // namespace orvane::component::sniffer
