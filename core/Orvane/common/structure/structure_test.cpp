/*
 * Checks how decoders fill C++ records from JSON objects by the field tables that the records
 * return from StructureFields. A table ties a member to a name and a tag text; a decoder reads the
 * tag section it was created for, such as proxy, provider or group, and takes the key and its
 * options from there. Most tests parse a literal with Obj, decode it and compare both the joined
 * problem text and the members left behind, because decoding goes on after a failure. The number
 * readers and records read from YAML files have tests of their own.
 */
#include "common/structure/structure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/yamljson/yamljson.h"

namespace orvane::structure {
namespace {

namespace json = boost::json;

// A text-readable value, like an address prefix.
struct Prefix {
  // The decoder names the type by this text when it reports a refusal, as in "cannot parse
  // 'prefix' as netip.Prefix".
  static constexpr std::string_view kStructureName = "netip.Prefix";
  std::string text;
  Status UnmarshalText(std::string_view s) {
    // The check comes before the assignment, so a refused text leaves the old one in place. The
    // message ends up as the tail of the decoder's own problem text.
    if (s.find('/') == std::string_view::npos) return Fail(gofmt::Sprintf("no '/' in %q", s));
    text = std::string(s);
    return Ok();
  }
};

// Serves in two roles: embedded in Options, where its proxy keys are read as if they were Options'
// own, and squashed in Squashed, where the group decoder finds no tag on its fields and falls back
// to the names "Interface" and "RoutingMark".
struct Basic {
  std::string interface_name;
  int routing_mark = 0;
  static const Fields& StructureFields() {
    static const Fields f = {
        Field<&Basic::interface_name>("Interface", R"(proxy:"interface-name,omitempty")"),
        Field<&Basic::routing_mark>("RoutingMark", R"(proxy:"routing-mark,omitempty")"),
    };
    return f;
  }
};

// An optional nested record. Its sni lacks omitempty, so an empty "tls" object is reported as
// "'tls' has unset fields: sni", while a missing alpn is accepted.
struct TLS {
  std::string sni;
  std::vector<std::string> alpn;
  static const Fields& StructureFields() {
    static const Fields f = {
        Field<&TLS::sni>("SNI", R"(proxy:"sni")"),
        Field<&TLS::alpn>("ALPN", R"(proxy:"alpn,omitempty")"),
    };
    return f;
  }
};

// One member for each kind of target the decoder handles. Under the proxy tag only server and port
// lack omitempty, so an input needs just those two to decode without an unset problem.
struct Options {
  Basic basic;
  std::string server;
  int port = 0;
  bool skip_cert_verify = false;
  bool udp = false;
  // The narrow integers are here to show what happens at a width's limit: a JSON number wraps, but
  // a number written as text is refused when out of range.
  uint8_t small = 0;
  int8_t tiny = 0;
  uint16_t u16 = 0;
  uint64_t big = 0;
  int64_t wide = 0;
  float ratio = 0;
  std::string text;
  std::vector<std::string> alpn;
  std::vector<uint8_t> key;
  std::vector<int> ports;
  // The default entry is not empty on purpose: it shows that decoding adds keys to an existing map
  // instead of replacing it.
  std::map<std::string, std::string> headers = {{"User-Agent", "velora"}};
  std::optional<TLS> tls;
  std::optional<Prefix> prefix;
  json::value extra;
  std::string internal = "kept";
  static const Fields& StructureFields() {
    // Built on the first call and shared afterwards. The order matters to the tests: problems are
    // joined in table order, not in the order of the input's keys.
    static const Fields f = {
        Embed<&Options::basic>("BasicOption"),
        Field<&Options::server>("Server", R"(proxy:"server" provider:"server")"),
        Field<&Options::port>("Port", R"(proxy:"port" provider:"port")"),
        Field<&Options::skip_cert_verify>(
            "SkipCertVerify", R"(proxy:"skip-cert-verify,omitempty" provider:"skip-cert-verify")"),
        Field<&Options::udp>("UDP", R"(proxy:"udp,omitempty")"),
        Field<&Options::small>("Small", R"(proxy:"small,omitempty")"),
        Field<&Options::tiny>("Tiny", R"(proxy:"tiny,omitempty")"),
        Field<&Options::u16>("U16", R"(proxy:"u16,omitempty")"),
        Field<&Options::big>("Big", R"(proxy:"big,omitempty")"),
        Field<&Options::wide>("Wide", R"(proxy:"wide,omitempty")"),
        Field<&Options::ratio>("Ratio", R"(proxy:"ratio,omitempty")"),
        Field<&Options::text>("Text", R"(proxy:"text,omitempty")"),
        Field<&Options::alpn>("ALPN", R"(proxy:"alpn,omitempty")"),
        Field<&Options::key>("Key", R"(proxy:"key,omitempty")"),
        Field<&Options::ports>("Ports", R"(proxy:"ports,omitempty")"),
        Field<&Options::headers>("Headers", R"(proxy:"headers,omitempty")"),
        Field<&Options::tls>("TLS", R"(proxy:"tls,omitempty")"),
        Field<&Options::prefix>("Prefix", R"(proxy:"prefix,omitempty")"),
        Field<&Options::extra>("Extra", R"(proxy:"extra,omitempty")"),
        Internal<&Options::internal>("internal", R"(proxy:"internal,omitempty")"),
    };
    return f;
  }
};

// The same key has different rules per tag: skip-cert-verify may be missing for the proxy decoder,
// but is required by the provider decoder, whose tag has no omitempty.
struct Minimal {
  std::string server;
  int port = 0;
  bool skip_cert_verify = false;
  static const Fields& StructureFields() {
    static const Fields f = {
        Field<&Minimal::server>("Server", R"(proxy:"server" provider:"server")"),
        Field<&Minimal::port>("Port", R"(proxy:"port" provider:"port")"),
        Field<&Minimal::skip_cert_verify>(
            "SkipCertVerify", R"(proxy:"skip-cert-verify,omitempty" provider:"skip-cert-verify")"),
    };
    return f;
  }
};

// Malformed JSON throws from parse, so a mistyped literal shows up as an exception in the test and
// not as a decoder problem.
json::object Obj(std::string_view text) { return json::parse(text).as_object(); }

// Reads the proxy tag too, but without the conversions between kinds that NewTagDecoder("proxy")
// makes: the text "443" fills an int there and is refused here.
Decoder Strict() { return Decoder(DecoderSettings{"proxy", false, &DefaultKeyRewriter}); }

// Turns success into a visible marker, so that one string comparison covers both outcomes and a
// mismatch prints the whole problem text.
std::string Problem(const Status& st) { return st ? "<ok>" : st.error().Text(); }

// The texts are compared whole, so punctuation, order and spelling all count, including spellings
// such as "filed" and "recive". Changing a message in the decoder means changing it here.
TEST(DecoderTest, ProblemsCarryTheExactTexts) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view want;
    bool strict = false;
  };
  const std::string base = R"("server":"a","port":1,)";
  // Unset fields are sorted by key: the table lists server before port, yet the text says "port,
  // server". They close the problems of their own record, so for a nested record they follow
  // "tls.alpn[1]" under the name 'tls', and for the outer one they come last under an empty name.
  const Case cases[] = {
      {"required fields missing", "{}", "'' has unset fields: port, server"},
      {"bad integer text", R"({"server":"a","port":"44x"})",
       R"(cannot parse 'port' as int: strconv.ParseInt: parsing "44x": invalid syntax)"},
      {"integer text out of range", R"({"server":"a","port":1,"tiny":"128"})",
       R"(cannot parse 'tiny' as int: strconv.ParseInt: parsing "128": value out of range)"},
      {"sign on unsigned text", R"({"server":"a","port":1,"u16":"-1"})",
       R"(cannot parse 'u16' as int: strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"bad float text", R"({"server":"a","port":1,"ratio":"fast"})",
       R"(cannot parse 'ratio' as int: strconv.ParseFloat: parsing "fast": invalid syntax)"},
      {"text never becomes bool", R"({"server":"a","port":1,"udp":"true"})",
       "'udp' expected type 'bool', got unconvertible type 'string'"},
      {"float never becomes bool", R"({"server":"a","port":1,"udp":1.0})",
       "'udp' expected type 'bool', got unconvertible type 'float64'"},
      {"bool never becomes text", R"({"server":true,"port":1})",
       "'server' expected type 'string', got unconvertible type 'bool'"},
      {"list into a scalar", R"({"server":"a","port":[1]})",
       "'port' expected type 'int', got unconvertible type '[]interface {}'"},
      {"single text into a list", R"({"server":"a","port":1,"alpn":"h2"})",
       "'alpn' is not a slice"},
      {"scalar into a map", R"({"server":"a","port":1,"headers":"x"})",
       "'headers' expected a map, got 'string'"},
      {"list into a record", R"({"server":"a","port":1,"tls":[]})",
       "'tls' expected a map, got 'slice'"},
      {"absent map value", R"({"server":"a","port":1,"headers":{"Host":null}})",
       "filed headers[Host] invalid"},
      {"nested names", R"({"server":"a","port":1,"tls":{"alpn":[1,{}]}})",
       "'tls.alpn[1]' expected type 'string', got unconvertible type 'map[string]interface {}',"
       "'tls' has unset fields: sni"},
      {"nested unset", R"({"server":"a","port":1,"tls":{}})", "'tls' has unset fields: sni"},
      {"text-readable refusal", R"({"server":"a","port":1,"prefix":"10.0.0.1"})",
       R"(cannot parse 'prefix' as netip.Prefix: no '/' in "10.0.0.1")"},
      {"problems joined, unset last", R"({"port":"x","udp":"y"})",
       R"(cannot parse 'port' as int: strconv.ParseInt: parsing "x": invalid syntax,)"
       R"('udp' expected type 'bool', got unconvertible type 'string',)"
       "'' has unset fields: server"},
      {"strict: text into int", R"({"server":"a","port":"443"})",
       "'port' expected type 'int', got unconvertible type 'string'", true},
      {"strict: number into text", R"({"server":8080,"port":1})",
       "'server' expected type 'string', got unconvertible type 'int'", true},
      {"strict: null element", R"({"server":"a","port":1,"ports":[1,null,3]})",
       "'ports[1]' can not be null", true},
  };
  for (const auto& c : cases) {
    // A fresh record for each row keeps values decoded by one case from hiding a failure in the
    // next.
    Options opt;
    auto st = c.strict ? Strict().Decode(Obj(c.input), &opt)
                       : NewTagDecoder("proxy").Decode(Obj(c.input), &opt);
    EXPECT_EQ(Problem(st), c.want) << c.name;
  }
  // A typed null pointer, so that the call still knows the record type. The decoder must report it
  // as a problem and not write through it.
  Options* none = nullptr;
  EXPECT_EQ(Problem(NewTagDecoder("proxy").Decode(Obj("{}"), none)),
            "decode must recive a ptr struct");
}

// JSON numbers that do not fit are reduced to the member's width without a problem, and numbers in
// text may carry a base prefix or underscores, so "0x1bb" gives 443.
TEST(DecoderTest, LenientConversions) {
  Options opt;
  auto st = NewTagDecoder("proxy").Decode(Obj(R"({
      "server": 8080, "port": "0x1bb", "udp": 1, "small": 300, "tiny": 200, "u16": -1,
      "big": -2.0, "wide": 1e300, "ratio": "1_000.5", "text": 1.5,
      "ports": [1, null, "3"], "extra": {"any": [1, "two"]}})"),
                                          &opt);
  ASSERT_TRUE(st) << Problem(st);
  EXPECT_EQ(opt.server, "8080");
  EXPECT_EQ(opt.port, 443);
  EXPECT_TRUE(opt.udp);
  // 300 - 256 = 44, the low eight bits.
  EXPECT_EQ(opt.small, 44);
  // 200 does not fit in a signed byte, so it becomes 200 - 256 = -56.
  EXPECT_EQ(opt.tiny, -56);
  EXPECT_EQ(opt.u16, 65535);
  EXPECT_EQ(opt.big, static_cast<uint64_t>(-2));  // negative floats wrap like signed ones
  EXPECT_EQ(opt.wide, std::numeric_limits<int64_t>::min());  // out of range, no undefined result
  EXPECT_FLOAT_EQ(opt.ratio, 1000.5f);
  EXPECT_EQ(opt.text, "1.5E+00");
  // In this mode a null element keeps its place as zero, so later elements do not shift; the
  // strict decoder refuses it with "can not be null". The text "3" is parsed.
  EXPECT_EQ(opt.ports, (std::vector<int>{1, 0, 3}));
  EXPECT_EQ(json::serialize(opt.extra), R"({"any":[1,"two"]})");

  // A JSON number with a fraction part is a float and is written with an exponent, even when
  // whole: 100.0 becomes "1E+02". Integers keep their plain digits, up to the largest unsigned
  // 64-bit value.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"100.0", "1E+02"},
           {"0.25", "2.5E-01"},
           {"-7", "-7"},
           {"18446744073709551615", "18446744073709551615"}}) {
    Options o;
    ASSERT_TRUE(
        NewTagDecoder("proxy").Decode(Obj(R"({"server":"a","port":1,"text":)" + in + "}"), &o));
    EXPECT_EQ(o.text, want) << in;
  }
}

TEST(DecoderTest, KeyLookupExactThenFoldedWithRewriting) {
  // The proxy decoder reads "_" as "-"; the provider decoder does not.
  Minimal opt;
  // Two lookups are at work: "PORT" matches port by case folding, and "skip_cert_verify" matches
  // skip-cert-verify only after its underscores are read as dashes.
  ASSERT_TRUE(NewTagDecoder("proxy").Decode(
      Obj(R"({"server":"a","PORT":2,"skip_cert_verify":true})"), &opt));
  EXPECT_TRUE(opt.skip_cert_verify);
  EXPECT_EQ(opt.port, 2);
  Minimal prov;
  EXPECT_EQ(Problem(NewTagDecoder("provider")
                        .Decode(Obj(R"({"server":"a","PORT":2,"skip_cert_verify":true})"), &prov)),
            "'' has unset fields: skip-cert-verify");
  // Case folding works without the rewriting, and the unset problem of another field does not undo
  // this value.
  EXPECT_EQ(prov.port, 2);
  EXPECT_FALSE(prov.skip_cert_verify);

  // The exact key wins over a folded one, wherever it stands.
  Minimal exact;
  // The folded key stands first and holds the opposite value, so taking the first match would give
  // false.
  ASSERT_TRUE(NewTagDecoder("proxy").Decode(
      Obj(R"({"server":"a","port":1,"Skip-Cert-Verify":false,"skip-cert-verify":true})"), &exact));
  EXPECT_TRUE(exact.skip_cert_verify);

  // Folding must reach beyond ASCII: the capital and small U with umlaut have to compare equal.
  EXPECT_TRUE(EqualFold("ÜBER-Straße", "über-straße"));
  EXPECT_FALSE(EqualFold("port", "ports"));
}

TEST(DecoderTest, PresenceDefaultsAndWhatSurvivesAFailure) {
  Options opt;
  // Neither value is a default of the record, so the checks below can tell a kept value from a
  // reset one.
  opt.port = 7;
  opt.alpn = {"h2"};
  // A present key with an absent value keeps the default and is not unset.
  auto st = NewTagDecoder("proxy").Decode(
      Obj(R"({"server":"a","port":null,"internal":"x","headers":{"Host":null,"Accept":"*/*"},
             "alpn":["http/1.1",[]],"udp":true})"),
      &opt);
  EXPECT_EQ(Problem(st),
            "'alpn[1]' expected type 'string', got unconvertible type '[]interface {}',"
            "filed headers[Host] invalid");
  EXPECT_EQ(opt.port, 7);
  EXPECT_EQ(opt.internal, "kept");                      // matched but never written
  EXPECT_EQ(opt.alpn, std::vector<std::string>{"h2"});  // a failed list keeps its old value
  EXPECT_TRUE(opt.udp);  // fields after the failing one are still decoded
  // Maps differ from lists here: the null entry for Host is reported, but the valid Accept entry
  // is still stored next to the default one.
  EXPECT_EQ(opt.headers,
            (std::map<std::string, std::string>{{"User-Agent", "velora"}, {"Accept", "*/*"}}));
}

TEST(DecoderTest, BytesFromBase64) {
  Options opt;
  ASSERT_TRUE(
      NewTagDecoder("proxy").Decode(Obj(R"({"server":"a","port":1,"key":"dmVs\r\nb3Jh"})"), &opt));
  // The JSON escapes put a real line break inside the base64 text, and the reader skips it.
  EXPECT_EQ(std::string(opt.key.begin(), opt.key.end()), "velora");
  auto st = Strict().Decode(Obj(R"({"server":"a","port":1,"key":"dm$s"})"), &opt);
  // The position counts from zero: in "dm$s" the bad character has index 2.
  EXPECT_EQ(Problem(st), "try decode 'key' by base64 error: illegal base64 data at input byte 2");
  ASSERT_FALSE(st.error().Unwrap().empty());  // the reader's error stays attached
  EXPECT_EQ(st.error().Unwrap().front().Text(), "illegal base64 data at input byte 2");
}

// Covers the squash and remain options. The int marked squash is a deliberate misuse that must be
// reported, and rest collects the keys that no field has claimed.
struct Squashed {
  Basic basic;
  int not_record = 0;
  std::optional<TLS> tls;
  std::string name;
  json::object rest;
  static const Fields& StructureFields() {
    static const Fields f = {
        Field<&Squashed::basic>("Basic", R"(group:",squash")"),
        Field<&Squashed::not_record>("Count", R"(group:"count,squash")"),
        Field<&Squashed::tls>("TLS", R"(group:",squash")"),
        Field<&Squashed::name>("Name", R"(group:"name")"),
        Field<&Squashed::rest>("Rest", R"(group:",remain")"),
    };
    return f;
  }
};

TEST(DecoderTest, FlattenedAndRemainderFields) {
  Squashed s;
  s.tls.emplace();  // an existing optional record is flattened too
  auto st = NewTagDecoder("group").Decode(
      Obj(R"({"name":"g","interface-name":"eth0","sni":"x.org","url":"http://t","n":1})"), &s);
  // Basic's and TLS's fields have no "group" tag: they are required under their own names,
  // and found by the case-folded lookup (SNI matches sni).
  EXPECT_EQ(Problem(st),
            "Count: unsupported type for squash: int,'' has unset fields: ALPN, Interface, "
            "RoutingMark");
  // The misuse of Count stops neither the fields after it nor the remainder.
  EXPECT_EQ(s.name, "g");
  // "interface-name" does not fold to "Interface", the name this field has under the group tag, so
  // the key lands in rest instead.
  EXPECT_EQ(s.basic.interface_name, "");
  EXPECT_EQ(s.tls->sni, "x.org");
  // Claimed keys, name and sni, are left out; the others keep their input order.
  EXPECT_EQ(json::serialize(s.rest), R"({"interface-name":"eth0","url":"http://t","n":1})");

  // Without a remainder field, unknown keys are ignored.
  Options opt;
  EXPECT_TRUE(NewTagDecoder("proxy").Decode(
      Obj(R"({"server":"a","port":1,"unknown":1,"interface_name":"eth1"})"), &opt));
  EXPECT_EQ(opt.basic.interface_name, "eth1");
}

// An empty want means that the text must be refused. A leading 0 selects octal, so "017" is 15 and
// "08" is invalid, and an underscore may stand only between digits or after a base prefix.
TEST(DecoderTest, NumberReaders) {
  struct Case {
    std::string_view text;
    unsigned bits;
    std::optional<int64_t> want;
  };
  for (const auto& c : std::vector<Case>{{"0b101", 64, 5},
                                         {"0o17", 64, 15},
                                         {"017", 64, 15},
                                         {"0x_1F", 64, 31},
                                         {"1_000", 64, 1000},
                                         {"-128", 8, -128},
                                         {"+5", 16, 5},
                                         {"_1", 64, {}},
                                         {"1__0", 64, {}},
                                         {"0x", 64, {}},
                                         {"", 64, {}},
                                         {"128", 8, {}},
                                         {"08", 64, {}},
                                         {"9223372036854775808", 64, {}}}) {
    // The bit count sets the range: with 8 bits "-128" is the lowest value accepted and "128" is
    // one too many.
    auto v = ParseInt(c.text, c.bits);
    if (c.want) {
      ASSERT_TRUE(v) << c.text << ": " << v.error().Text();
      EXPECT_EQ(*v, *c.want) << c.text;
    } else {
      EXPECT_FALSE(v) << c.text;
    }
  }
  EXPECT_EQ(ParseUint("18446744073709551615", 64).value(), ~uint64_t{0});
  EXPECT_EQ(ParseUint("18446744073709551616", 64).error().Text(),
            R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)");
  // Hexadecimal 1.8 is 1.5, and p1 doubles it to 3. The same digits without a p exponent are
  // refused below.
  EXPECT_DOUBLE_EQ(ParseFloat("0x1.8p1", 64).value(), 3.0);
  EXPECT_DOUBLE_EQ(ParseFloat("-1e-3", 64).value(), -0.001);
  EXPECT_TRUE(std::isinf(ParseFloat("-Infinity", 64).value()));
  EXPECT_TRUE(std::isnan(ParseFloat("nan", 64).value()));
  EXPECT_FALSE(ParseFloat("1e40", 32));  // beyond float32
  EXPECT_TRUE(ParseFloat("1e40", 64));
  EXPECT_FALSE(ParseFloat("0x1.8", 64));
  EXPECT_FALSE(ParseFloat(".", 64));
}

// The same records decode from real configuration files.
std::string Fixture(std::string_view name) {
  // CTest names the source tree; __FILE__ is relative under the compiler cache's base folder.
  const char* root = std::getenv("VELORA_SOURCE_DIR");
  auto path = std::filesystem::path(root ? root : ".") / "tests/fixtures/config" / std::string(name);
  // A file that cannot be opened is not reported here; the result is an empty string, and the
  // caller's checks on the document are the first to notice.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DecoderTest, DecodesProxiesFromYamlFiles) {
  auto doc = yamljson::Parse(Fixture("proxies.yaml"));
  ASSERT_TRUE(doc) << doc.error().Text();
  const auto& proxies = doc->at("proxies").as_array();
  // Must stop the test on a mismatch, because the checks below index all three entries.
  ASSERT_EQ(proxies.size(), 3u);
  std::vector<std::string> problems;
  std::vector<Options> decoded;
  for (const auto& p : proxies) {
    Options opt;
    auto st = NewTagDecoder("proxy").Decode(p, &opt);
    // The problems are collected first, so one bad entry does not keep the others from being
    // decoded and checked.
    problems.push_back(Problem(st));
    decoded.push_back(std::move(opt));
  }
  EXPECT_EQ(problems[0], "<ok>");
  EXPECT_EQ(decoded[0].server, "ss.example.org");
  EXPECT_EQ(decoded[0].port, 8388);
  EXPECT_TRUE(decoded[0].udp);
  EXPECT_TRUE(decoded[0].skip_cert_verify);            // written skip_cert_verify in the file
  EXPECT_EQ(decoded[0].basic.interface_name, "eth0");  // from the merged anchor
  ASSERT_TRUE(decoded[0].tls);
  EXPECT_EQ(decoded[0].tls->alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(decoded[0].text, "on");  // a text, not a boolean
  EXPECT_EQ(problems[1], "<ok>");
  EXPECT_EQ(decoded[1].port, 443);  // written "0x1bb"
  EXPECT_EQ(problems[2],
            R"(cannot parse 'port' as int: strconv.ParseInt: parsing "44x": invalid syntax,)"
            "'' has unset fields: server");

  // A repeated key is an error of the YAML parser, so no record is decoded. The text gives the
  // positions of both the second and the first definition.
  auto dup = yamljson::Parse(Fixture("duplicate-key.yaml"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(),
            R"(yaml: line 5, column 5: mapping key "port" already defined at line 4, column 5)");
}

}  // namespace
}  // namespace orvane::structure
