// The engine self-updater against a loopback release host, with packages signed by the test.
#include "component/updater/core_updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "component/updater/updater_testing.h"

namespace orvane::component::updater {
namespace {

using namespace testing;  // NOLINT
using ::testing::HasSubstr;
using ::testing::StartsWith;

// An Ed25519 key pair made for the test run.
class Signer {
 public:
  // Key generation allocates key_, which the object then owns; the context is needed only while
  // generating.
  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~Signer() { EVP_PKEY_free(key_); }
  // Gives the raw 32 bytes that Options::signing_key expects, not an encoded key file.
  std::string PublicKey() const {
    std::string out(32, '\0');
    size_t n = out.size();
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(out.data()), &n);
    return out;
  }
  // Signs the whole message in one call with a null digest, the counterpart of VerifyEd25519, and
  // returns the raw 64 bytes a ".sig" address has to serve.
  std::string Sign(const std::string& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    std::string sig(64, '\0');
    size_t n = sig.size();
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

constexpr const char* kAsset = "orvane-linux-amd64-v1";

// Each test gets its own folder, loopback server, key pair and log recorder. exe_ is built from
// dir_, so dir_ has to stay declared before it.
class CoreUpdaterTest : public ::testing::Test {
 public:
  CoreUpdaterTest() {
    // The mode set next, 0751, differs from the 0700 of the packaged entries and the 0755 of the
    // saved package, so a test can tell where the final mode came from.
    WriteFile(exe_, "old engine");
    ::chmod(exe_.c_str(), 0751);
  }
  // Options that accept packages signed by signer_; a test that wants a refusal changes the
  // returned copy.
  CoreUpdater::Options Opts(std::string version = "1.10.0") {
    CoreUpdater::Options o;
    o.fetch = loop_.Get();
    o.release_base = server_.Url("/release/");
    o.alpha_base = server_.Url("/alpha/");
    o.version = std::move(version);
    o.asset_base = kAsset;
    o.signing_key = signer_.PublicKey();
    return o;
  }
  // Publishes version v on the release channel with this package, signed unless told otherwise.
  void Publish(const std::string& v, const std::string& package, bool sign = true) {
    // The line feed is added so that each published version also runs through the updater's
    // trimming.
    server_.Set("/release/version.txt", {200, v + "\n"});
    const std::string path = std::string("/release/") + kAsset + "-" + v + ".zip";
    server_.Set(path, {200, package});
    // With sign false nothing is set at the ".sig" address, and a signature set there earlier
    // stays.
    if (sign) server_.Set(path + ".sig", {200, signer_.Sign(package)});
  }
  std::string Exe(const std::string& content) {
    // The entry carries the name UpdateLocked looks for after unpacking, so the package can be
    // installed once it is signed.
    return MakeArchive(true, {{Entry::kFile, std::string(kAsset) + ".exe", content, 0700}});
  }
  // The executable untouched, no backup, no update folder.
  void ExpectUntouched() {
    EXPECT_EQ(ReadFile(exe_), "old engine");
    EXPECT_FALSE(fs::exists(dir_.File("orvane-backup/VeloraCore")));
    EXPECT_FALSE(fs::exists(dir_.File("orvane-update")));
  }

  TempDir dir_;
  std::string exe_ = dir_.File("VeloraCore");
  TestServer server_;
  FetchLoop loop_;
  Signer signer_;
  LogRecorder log_;
};

TEST_F(CoreUpdaterTest, ChannelChoice) {
  struct Case {
    const char* channel;
    const char* version;
    const char* base;
  };
  // The rows cover a channel in mixed case, a named channel winning over the version, and the
  // prefix test at its edge: "alph" is one letter short and falls to release, "alpha" alone is
  // enough.
  const Case cases[] = {
      {"Alpha", "1.10.0", "/alpha/"},  {"", "alpha-4d2c", "/alpha/"},
      {"", "1.10.0", "/release/"},     {"RELEASE", "alpha-4d2c", "/release/"},
      {"beta", "1.10.0", "/release/"}, {"", "alph", "/release/"},
      {"beta", "alpha", "/alpha/"},
  };
  for (const auto& c : cases) {
    CoreUpdater u(Opts(c.version));
    EXPECT_EQ(u.ChannelBase(c.channel), server_.Url(c.base)) << c.channel << "|" << c.version;
  }
  // The choice is the address asked for the version file.
  server_.Set("/alpha/version.txt", {200, "alpha-4d2c\n"});
  // Equal versions end the update right after the version request, so the address asked shows the
  // choice without any package being published.
  auto st = CoreUpdater(Opts("alpha-4d2c")).Update(exe_, "", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "update error: already using latest version alpha-4d2c");
  EXPECT_EQ(server_.Count("/alpha/version.txt"), 1u);
}

TEST_F(CoreUpdaterTest, VersionFileAndForce) {
  Publish("1.10.0", Exe("same version, forced"));
  // Replaces the version text set by Publish. All three line feeds have to go for it to equal
  // "1.10.0"; the package stays published for the forced run below.
  server_.Set("/release/version.txt", {200, "1.10.0\n\n\n"});
  auto st = CoreUpdater(Opts()).Update(exe_, "release", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "update error: already using latest version 1.10.0");
  EXPECT_EQ(server_.Requests().size(), 1u) << "no download";

  // The versions are still equal here, so only force lets the update go on to the package.
  ASSERT_TRUE(CoreUpdater(Opts()).Update(exe_, "release", true));
  EXPECT_EQ(ReadFile(exe_), "same version, forced");

  // A carriage return stays part of the version, so it differs.
  server_.Set("/release/version.txt", {200, "1.10.0\r\n"});
  // The version is now "1.10.0" plus a carriage return, so the run gets past the comparison and
  // fails in a later step; which one is left open.
  st = CoreUpdater(Opts()).Update(exe_, "release", false);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), ::testing::Not(HasSubstr("already using")));

  // The missing executable is reported by the first stat, ahead of any request.
  st = CoreUpdater(Opts()).Update(dir_.File("nope"), "", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "check currentExePath \"" + dir_.File("nope") + "\": stat " +
                                   dir_.File("nope") + ": No such file or directory");
}

TEST_F(CoreUpdaterTest, ReplacesTheExecutableAndKeepsABackup) {
  // The entry's folder parts are dropped: only its last element names the file.
  Publish("1.11.0", MakeArchive(true, {{Entry::kFile, std::string("../../bin/") + kAsset + ".exe",
                                        "new engine", 0700}}));
  log_.Sync();
  ASSERT_TRUE(CoreUpdater(Opts()).Update(exe_, "", false));
  EXPECT_EQ(ReadFile(exe_), "new engine");
  // The package entry says 0700, so 0751 can only have been taken from the old executable.
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, fs::perms(0751))
      << "the running executable's mode";
  EXPECT_EQ(ReadFile(dir_.File("orvane-backup/VeloraCore")), "old engine");
  EXPECT_FALSE(fs::exists(dir_.File("orvane-update")));
  EXPECT_FALSE(fs::exists(dir_.File("bin")));
  auto lines = log_.Sync();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "current version 1.10.0, latest version 1.11.0"),
            lines.end());
  // The finishing line is written after the update folder is removed, which makes it the last one.
  EXPECT_EQ(lines.back(), "updater: finished");
}

// Whatever fails before the swap leaves the executable as it was and the update folder gone.
TEST_F(CoreUpdaterTest, FailuresLeaveTheExecutableInPlace) {
  // setup prepares the server and may change the options. error is only the start of the expected
  // text, since some texts end in a path or in the unpacker's own words.
  struct Case {
    const char* name;
    std::function<void(CoreUpdaterTest&, CoreUpdater::Options&)> setup;
    std::string error;
  };
  // Exactly 33554432 bytes, the smallest refused size. Two cases capture it by reference, so it
  // has to outlive the table.
  const std::string big(kMaxPackageSize, 'z');
  const Case cases[] = {
      {"unsigned",
       [](CoreUpdaterTest& t, CoreUpdater::Options&) { t.Publish("1.11.0", t.Exe("evil"), false); },
       "verifying: the package signature does not verify"},
      {"signed by another key",
       [](CoreUpdaterTest& t, CoreUpdater::Options&) {
         // Publishing unsigned first leaves the ".sig" address free for a well-formed signature
         // over the same bytes by a key the updater was not given.
         t.Publish("1.11.0", t.Exe("evil"), false);
         Signer other;
         t.server_.Set(std::string("/release/") + kAsset + "-1.11.0.zip.sig",
                       {200, other.Sign(t.Exe("evil"))});
       },
       "verifying: the package signature does not verify"},
      {"no signing key",
       [](CoreUpdaterTest& t, CoreUpdater::Options& o) {
         // Package and signature are both valid, which leaves the cleared key as the only reason
         // to refuse.
         t.Publish("1.11.0", t.Exe("new"));
         o.signing_key.clear();
       },
       "verifying: no update signing key is set, refusing to install an unverified package"},
      {"package of exactly the limit",
       [&big](CoreUpdaterTest& t, CoreUpdater::Options&) { t.Publish("1.11.0", big); },
       "downloading: attempted to read more than 33554432 bytes"},
      {"package over the limit",
       [&big](CoreUpdaterTest& t, CoreUpdater::Options&) { t.Publish("1.11.0", big + "z"); },
       "downloading: attempted to read more than 33554432 bytes"},
      {"first entry is a directory",
       [](CoreUpdaterTest& t, CoreUpdater::Options&) {
         // The right executable follows as the second entry, yet the update fails, because only
         // the first entry is unpacked.
         t.Publish("1.11.0",
                   MakeArchive(true, {{Entry::kDir, "bin/", "", 0755},
                                      {Entry::kFile, std::string(kAsset) + ".exe", "x"}}));
       },
       "unpacking: .zip unpack failed: the target file is a directory"},
      {"first entry named otherwise",
       [](CoreUpdaterTest& t, CoreUpdater::Options&) {
         // Unpacking succeeds here; the failure comes when the executable is read under its
         // expected name, before the running one is moved.
         t.Publish("1.11.0", MakeArchive(true, {{Entry::kFile, "README", "x"}}));
       },
       "replacing: open "},
      {"entry named ..",
       [](CoreUpdaterTest& t, CoreUpdater::Options&) {
         // The last element of "a/.." is "..", which would name the parent folder instead of a
         // file.
         t.Publish("1.11.0", MakeArchive(true, {{Entry::kFile, "a/..", "x"}}));
       },
       "unpacking: .zip unpack failed: invalid file path: .."},
      {"truncated package",
       [](CoreUpdaterTest& t, CoreUpdater::Options&) {
         // The package is cut in half before it is signed, so the signature holds and the failure
         // is the unpacker's.
         std::string p = t.Exe(std::string(100000, 'e'));
         p.resize(p.size() / 2);
         t.Publish("1.11.0", p);
       },
       "unpacking: .zip unpack failed: "},
      {"no package",
       [](CoreUpdaterTest& t, CoreUpdater::Options&) {
         // Version 1.12.0 is used because the cases above have already published a 1.11.0 package
         // on this shared server. An answer without a package is not an error to fetch, so the run
         // ends at the signature step.
         t.server_.Set("/release/version.txt", {200, "1.12.0\n"});
       },
       "verifying: the package signature does not verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh options for each case, or the cleared signing key would carry over to the cases after
    // it.
    auto o = Opts();
    c.setup(*this, o);
    auto st = CoreUpdater(o).Update(exe_, "release", false);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), StartsWith(c.error));
    ExpectUntouched();
  }
}

TEST_F(CoreUpdaterTest, ALeftoverUpdateFolderFailsOnceAndIsRemoved) {
  Publish("1.11.0", Exe("new engine"));
  // Stands in the way of the updater's mkdir, as a folder left by an interrupted run would.
  fs::create_directories(dir_.File("orvane-update"));
  CoreUpdater u(Opts());
  auto st = u.Update(exe_, "", false);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("downloading: mkdir error: mkdir "));
  ExpectUntouched();
  // The same object succeeds now, since the failed call removed the folder on its way out.
  ASSERT_TRUE(u.Update(exe_, "", false));
  EXPECT_EQ(ReadFile(exe_), "new engine");
}

TEST(CoreUpdaterSignature, Ed25519Checks) {
  Signer s;
  // One good signature is checked as it is, then with one letter of the data changed, with the
  // signature a byte short and with the key a byte short.
  const std::string sig = s.Sign("package");
  EXPECT_TRUE(VerifyEd25519(s.PublicKey(), "package", sig));
  EXPECT_FALSE(VerifyEd25519(s.PublicKey(), "packagE", sig));
  EXPECT_FALSE(VerifyEd25519(s.PublicKey(), "package", sig.substr(0, 63)));
  EXPECT_FALSE(VerifyEd25519(s.PublicKey().substr(1), "package", sig));
  EXPECT_FALSE(VerifyEd25519(std::string(32, '\0'), "package", sig));
}

}  // namespace
}  // namespace orvane::component::updater
