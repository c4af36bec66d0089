/*
 * Compares the readers' answers with those of mmdblookup, a separate program reading the same
 * generated files, for each supported layout. Other tests damage a record, replace the database
 * file while a reader is held, and reload while threads look addresses up. The fixture class gives
 * each test its own home and a Databases built on that home's paths, so a file renamed to
 * Country.mmdb there is what IP() opens after a reload.
 */
#include "component/mmdb/mmdb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/netip/netip.h"
#include "component/mmdb/mmdbtest.h"
#include "component/trie/text.h"

namespace orvane::component::mmdb {
namespace {

namespace fs = std::filesystem;

// Gives the address in the form the readers take: 4 bytes for IPv4 and 16 for IPv6, in network
// order.
std::vector<uint8_t> Bytes(const char* ip) {
  auto a = netip::MustParseAddr(ip);
  auto s = a.AsSlice();
  return {s.begin(), s.end()};
}

class MmdbTest : public ::testing::Test {
 protected:
  // Must stay declared before dbs_, which is initialised from its paths.
  geodata::geotest::ScratchHome home_;
  Databases dbs_{home_.Paths()};
  // The path depends only on the layout, so asking for the same layout twice in one test writes
  // the same file again.
  std::string Fixture(const std::string& layout) {
    std::string p = (home_.Dir() / ("fixture-" + layout + ".mmdb")).string();
    mmdbtest::Make(p, layout);
    return p;
  }
};

// Both families are covered, along with an IPv4-mapped address, which tests the 16-byte form of an
// IPv4 one.
const char* kIPs[] = {"1.0.0.1", "2.0.0.1", "2400:cb00::1", "::ffff:1.0.0.1", "9.9.9.9", "5.5.5.5"};

TEST_F(MmdbTest, CountryKindsAgreeWithMmdblookup) {
  struct Case {
    const char* layout;
    uint8_t kind;
    const char* path;  // where mmdblookup finds the code
  } cases[] = {{"country", 0, "country iso_code"}, {"sing", 1, ""}, {"orvane", 2, ""}};
  for (const auto& c : cases) {
    std::string file = Fixture(c.layout);
    auto r = Reader::Open(file);
    ASSERT_TRUE(r) << r.error().Text();
    IPReader reader = NewIPReader(*r);
    EXPECT_EQ(reader.kind, c.kind) << c.layout;
    for (const char* ip : kIPs) {
      auto want = mmdbtest::Lookup(file, ip, c.path);
      // mmdblookup prints the text as stored, while the reader lowers the case for kind 0 only, so
      // only that expectation is lowered.
      if (c.kind == 0) {
        for (auto& w : want) w = trie::ToLower(w);
      }
      auto got = reader.LookupCode(Bytes(ip));
      EXPECT_EQ(got, want) << c.layout << " " << ip;
    }
  }
  // Spot checks of the fixtures themselves, so an empty answer on both sides cannot pass alone.
  EXPECT_EQ(NewIPReader(*Reader::Open(Fixture("country"))).LookupCode(Bytes("1.0.0.1")),
            std::vector<std::string>{"cn"});
  // Upper case is expected because kind 1 returns the stored text unchanged.
  EXPECT_EQ(NewIPReader(*Reader::Open(Fixture("sing"))).LookupCode(Bytes("1.0.0.1")),
            std::vector<std::string>{"CN"});
  EXPECT_EQ(NewIPReader(*Reader::Open(Fixture("orvane"))).LookupCode(Bytes("1.0.0.1")),
            (std::vector<std::string>{"cn", "ads"}));
}

// A damaged record whose decoding fails part-way through a list: the answer is empty and the
// part of the list the library built is freed (LeakSanitizer sees it otherwise). The damage is one
// byte of the country fixture, found by the mmdb_reader fuzz target.
TEST_F(MmdbTest, AListThatFailsToDecodeIsFreed) {
  std::string file = Fixture("country");
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(bytes.size(), 314u);
  // The offset holds only for the exact bytes the fixture writer produces. If its output changes,
  // the test stops here and does not damage some other byte unnoticed.
  ASSERT_EQ(bytes[314], '\x35');
  bytes[314] = '\x32';
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  auto r = Reader::Open(file);
  ASSERT_TRUE(r) << r.error().Text();
  // Kind 2 is forced, as NewIPReader would choose kind 0 for this file and read a single path.
  // Kind 2 makes LookupCode decode the whole record as a list, which is the step that has to fail.
  IPReader as_list{*r, 2};
  for (const char* ip : {"1.0.0.1", "8.8.8.8", "127.0.0.1", "255.255.255.255", "2001:db8::",
                         "2408::", "::"}) {
    EXPECT_TRUE(as_list.LookupCode(Bytes(ip)).empty()) << ip;
  }
}

TEST_F(MmdbTest, AsnLayoutsAgreeWithMmdblookup) {
  for (const char* layout : {"asn", "dbip"}) {
    std::string file = Fixture(layout);
    ASNReader reader{*Reader::Open(file)};
    for (const char* ip : kIPs) {
      auto num = mmdbtest::Lookup(file, ip, "autonomous_system_number");
      auto org = mmdbtest::Lookup(file, ip, "autonomous_system_organization");
      auto [n, o] = reader.LookupASN(Bytes(ip));
      // A missing number is expected as "0", because the reader formats a uint64_t that starts at
      // zero.
      EXPECT_EQ(n, num.empty() ? "0" : num[0]) << layout << " " << ip;
      EXPECT_EQ(o, org.empty() ? "" : org[0]) << layout << " " << ip;
    }
    EXPECT_EQ(reader.LookupASN(Bytes("1.0.0.1")).first, "13335");
  }
  std::string file = Fixture("ipinfo");
  ASNReader reader{*Reader::Open(file)};
  for (const char* ip : kIPs) {
    auto asn = mmdbtest::Lookup(file, ip, "asn");
    auto name = mmdbtest::Lookup(file, ip, "name");
    auto [n, o] = reader.LookupASN(Bytes(ip));
    // Repeats the reader's rule: the two-character prefix is dropped, and a text shorter than that
    // gives an empty number.
    std::string want = asn.empty() || asn[0].size() < 2 ? "" : asn[0].substr(2);
    EXPECT_EQ(n, want) << ip;
    EXPECT_EQ(o, name.empty() ? "" : name[0]) << ip;
  }
  EXPECT_EQ(reader.LookupASN(Bytes("1.0.0.1")),
            (std::pair<std::string, std::string>{"13335", "Cloudflare, Inc."}));
  // A type the reader doesn't know gives two empty strings without a lookup, even for an address
  // the other layouts have a record for.
  ASNReader other{*Reader::Open(Fixture("other"))};
  EXPECT_EQ(other.LookupASN(Bytes("1.0.0.1")), (std::pair<std::string, std::string>{}));
}

TEST_F(MmdbTest, UnopenableDatabaseAnswersEmptyAndReloads) {
  EXPECT_FALSE(Verify((home_.Dir() / "missing.mmdb").string()));
  geodata::geotest::WriteFile(home_.Dir() / "Country.mmdb", "not a database");
  EXPECT_FALSE(Verify((home_.Dir() / "Country.mmdb").string()));
  // Clears the opened flag, so that the next IP() tries the file just written.
  dbs_.ReloadIP();
  // The process goes on: no reader, empty answers.
  IPReader broken = dbs_.IP();
  EXPECT_EQ(broken.reader, nullptr);
  EXPECT_TRUE(broken.LookupCode(Bytes("1.0.0.1")).empty());

  // A good file replaced in place (written beside and renamed), then a reload.
  std::string good = Fixture("country");
  fs::rename(good, home_.Dir() / "Country.mmdb");
  EXPECT_TRUE(Verify((home_.Dir() / "Country.mmdb").string()));
  // The failed open above left the slot marked as opened, so a good file at the same path goes
  // unnoticed until ReloadIP.
  EXPECT_EQ(dbs_.IP().reader, nullptr);  // not reopened before the reload
  dbs_.ReloadIP();
  IPReader first = dbs_.IP();
  ASSERT_NE(first.reader, nullptr);
  EXPECT_EQ(first.LookupCode(Bytes("1.0.0.1")), std::vector<std::string>{"cn"});
  // Comparing pointers shows that the second call reused the open reader and did not open the file
  // again.
  EXPECT_EQ(dbs_.IP().reader, first.reader);  // shared

  // The next database replaces the file; a holder of the old reader keeps using it.
  std::string next = Fixture("sing");
  // Renaming puts a different file at the path and leaves the old one's contents alone, so the
  // pages first has mapped stay valid. Overwriting the file in place would change them under it.
  fs::rename(next, home_.Dir() / "Country.mmdb");
  dbs_.ReloadIP();
  IPReader second = dbs_.IP();
  EXPECT_NE(second.reader, first.reader);
  EXPECT_EQ(second.kind, 1);
  EXPECT_EQ(second.LookupCode(Bytes("1.0.0.1")), std::vector<std::string>{"CN"});
  EXPECT_EQ(first.LookupCode(Bytes("1.0.0.1")), std::vector<std::string>{"cn"});
}

// Each lookup thread holds its own reference through r, so a reload that makes the slot drop a
// reader can't close it in the middle of a lookup. Each answer must be right whichever reader the
// thread got.
TEST_F(MmdbTest, LookupsDuringReloads) {
  std::string good = Fixture("country");
  fs::rename(good, home_.Dir() / "Country.mmdb");
  dbs_.ReloadIP();
  std::atomic<bool> stop{false};
  std::thread reloader([&] {
    for (int i = 0; i < 50; ++i) {
      dbs_.ReloadIP();
      std::this_thread::yield();
    }
    // Ends the lookup threads, which otherwise loop without limit, once the reloads are done.
    stop = true;
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      while (!stop) {
        IPReader r = dbs_.IP();
        EXPECT_EQ(r.LookupCode(Bytes("1.0.0.1")), std::vector<std::string>{"cn"});
      }
    });
  }
  reloader.join();
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace orvane::component::mmdb
