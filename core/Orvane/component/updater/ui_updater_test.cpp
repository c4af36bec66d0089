// The dashboard installer against a loopback HTTP server, with archives written by the test.
#include "component/updater/ui_updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "component/updater/archive.h"
#include "component/updater/updater_testing.h"

namespace orvane::component::updater {
namespace {

using namespace testing;  // NOLINT
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Files = std::map<std::string, std::string>;

// Wires an updater to the local server, a fresh home folder and one lock, so a test can make
// several updaters that exclude each other. loop_ is declared after server_ and is therefore torn
// down first, while the server still runs.
class UIUpdaterTest : public ::testing::Test {
 protected:
  // The archive limit is 1 << 20 = 1048576 bytes, which the oversized case can pass cheaply;
  // limits keeps its default unless a test sets it. The values go in by position and have to
  // follow the order of the fields in Deps.
  UIUpdater::Deps Deps() { return {loop_.Get(), home_.Path(), 1 << 20, lock_}; }
  UIUpdater Make(const std::string& ui, const std::string& name, const std::string& path = "/ui") {
    return UIUpdater(Deps(), ui, server_.Url(path), name);
  }
  std::string Home(const std::string& p) { return home_.Path() + "/" + p; }

  TempDir home_;
  TestServer server_;
  FetchLoop loop_;
  LogRecorder log_;
  std::shared_ptr<std::mutex> lock_ = std::make_shared<std::mutex>();
};

TEST_F(UIUpdaterTest, FolderSettings) {
  struct Case {
    std::string ui, name, path;
    bool automatic;
  };
  // Either setting alone turns the automatic download on. With no folder given, "ui" in the home
  // directory is the base, and the name is appended to it: "dash" gives ui/dash. An absolute
  // folder outside home is taken as it stands.
  const Case cases[] = {
      {"", "", Home("ui"), false},         {"", "dash", Home("ui/dash"), true},
      {"web", "", Home("web"), true},      {"/srv/dash", "", "/srv/dash", true},
      {"web", "v2", Home("web/v2"), true},
  };
  for (const auto& c : cases) {
    auto u = Make(c.ui, c.name);
    EXPECT_EQ(u.Path(), c.path) << c.ui << "|" << c.name;
    EXPECT_EQ(u.AutoDownload(), c.automatic) << c.ui << "|" << c.name;
  }
  // Without a dashboard setting the automatic path does nothing, but a request still installs.
  server_.Set("/ui", {200, MakeArchive(true, {{Entry::kFile, "index.html", "hi"}})});
  auto plain = Make("", "");
  plain.AutoDownloadUI();
  EXPECT_EQ(server_.Requests().size(), 0u);
  ASSERT_TRUE(plain.DownloadUI());
  EXPECT_EQ(Tree(Home("ui")), (Files{{"index.html", "hi"}}));
}

TEST_F(UIUpdaterTest, InstallsZipAndTarGzReplacingTheOldContent) {
  for (bool zip : {true, false}) {
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    // old.js is written again in both rounds; its absence from the tree below shows that the
    // folder was replaced, not merged with.
    WriteFile(Home("dash/old.js"), "old");
    // One top folder that wraps everything, links that are never created, an absolute name
    // that lands under the folder.
    std::vector<Entry> entries = {
        {Entry::kDir, "dist/", "", 0755},
        {Entry::kFile, "dist/index.html", "<html>"},
        {Entry::kDir, "dist/assets/", "", 0755},
        {Entry::kFile, "dist/assets/app.js", "js", 0600},
        {Entry::kSymlink, "dist/passwd", "/etc/passwd"},
        {Entry::kFile, "/dist/abs.txt", "abs"},
    };
    // Zip has no hard links.
    if (!zip) entries.push_back({Entry::kHardlink, "dist/hard", "dist/index.html"});
    server_.Set("/ui", {200, MakeArchive(zip, entries)});
    auto u = Make("dash", "");
    ASSERT_TRUE(u.DownloadUI());
    // The shared top folder dist/ is gone, so dist/index.html lands as index.html, and the
    // absolute /dist/abs.txt counts as lying in that same folder. No link entry shows up.
    EXPECT_EQ(Tree(Home("dash")), (Files{{"index.html", "<html>"},
                                         {"assets/", ""},
                                         {"assets/app.js", "js"},
                                         {"abs.txt", "abs"}}));
    // The owner-only mode of the entry has to survive unpacking and the rename. The other entries
    // use 0644 or 0755 and would not tell a kept mode from a usual default.
    EXPECT_EQ(fs::status(Home("dash/assets/app.js")).permissions() & fs::perms::all,
              fs::perms(0600));
    EXPECT_FALSE(fs::exists(u.TempFolder()));
  }
}

TEST_F(UIUpdaterTest, AutomaticDownloadOnlyIntoAMissingOrEmptyFolder) {
  server_.Set("/ui", {200, MakeArchive(false, {{Entry::kFile, "index.html", "new"}})});
  WriteFile(Home("filled/index.html"), "mine");
  Make("filled", "").AutoDownloadUI();
  // The folder is looked at before the request: one file in it means no traffic at all.
  EXPECT_EQ(server_.Requests().size(), 0u);
  EXPECT_EQ(ReadFile(Home("filled/index.html")), "mine");

  fs::create_directories(Home("empty"));
  log_.Sync();
  Make("empty", "").AutoDownloadUI();
  EXPECT_EQ(ReadFile(Home("empty/index.html")), "new");
  auto lines = log_.Sync();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "External UI downloading ..."), lines.end());

  // An empty address fails on the automatic path with the log line only.
  UIUpdater none(Deps(), "none", "", "");
  none.AutoDownloadUI();
  lines = log_.Sync();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Error downloading UI: can't download file: Get \"\": unsupported protocol "
                      "scheme \"\""),
            lines.end());
}

// Archives that try to write outside the folder, damaged or oversized downloads: refused, the
// dashboard untouched, the temporary folder gone, nothing written anywhere else.
TEST_F(UIUpdaterTest, BadArchivesNeverTouchTheDashboard) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // a prefix of the error text
  };
  // The 50000 equal bytes pack into a short gzip stream. Half of it keeps the leading bytes that
  // mark gzip, so the damage lies inside the stream.
  std::string full = MakeArchive(false, {{Entry::kFile, "index.html", std::string(50000, 'x')}});
  // The paths in the errors show where a name would land. The unpack folder lies directly in the
  // home directory, so ../evil and x/../../evil both mean home/evil, while a/../../../evil climbs
  // one level more, to beside the home directory. The oversized body is 2 << 20 = 2097152 bytes
  // against the limit of 1048576.
  const Case cases[] = {
      {"zip dotdot",
       MakeArchive(true, {{Entry::kFile, "ok.txt", "ok"}, {Entry::kFile, "../evil", "x"}}),
       "can't extract compressed file: invalid file path: " + home_.Path() + "/evil"},
      {"tar dotdot", MakeArchive(false, {{Entry::kFile, "a/../../../evil", "x"}}),
       "can't extract compressed file: invalid file path: "},
      {"zip deep dotdot", MakeArchive(true, {{Entry::kFile, "x/../../evil", "x"}}),
       "can't extract compressed file: invalid file path: " + home_.Path() + "/evil"},
      {"three bytes", "PK\x03", "can't extract compressed file: unknown or unsupported file type"},
      {"truncated tar.gz", full.substr(0, full.size() / 2), "can't extract compressed file: "},
      {"oversized", std::string(2 << 20, 'x'),
       "can't download file: Get \"" + server_.Url("/bad") +
           "\": http: response body too large (limit 1048576 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Home("dash/index.html"), "current");
    server_.Set("/bad", {200, c.body});
    auto u = Make("dash", "", "/bad");
    auto st = u.DownloadUI();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), ::testing::StartsWith(c.error));
    EXPECT_EQ(Tree(Home("dash")), (Files{{"index.html", "current"}}));
    EXPECT_FALSE(fs::exists(u.TempFolder()));
    EXPECT_FALSE(fs::exists(Home("evil")));
    EXPECT_FALSE(fs::exists(fs::path(home_.Path()).parent_path() / "evil"));
  }
}

// A link entry followed by a file "through" it: the link is never made, so the file lands in a
// real folder inside the dashboard, and nothing appears where the link pointed.
TEST_F(UIUpdaterTest, LinksNeverLeadOutside) {
  TempDir outside;
  WriteFile(outside.File("secret"), "keep");
  for (bool zip : {true, false}) {
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    std::vector<Entry> entries = {
        {Entry::kSymlink, "link", outside.Path()},
        {Entry::kFile, "link/evil", "x"},
        {Entry::kSymlink, "up", ".."},
        {Entry::kFile, "up/evil2", "y"},
    };
    if (!zip) entries.push_back({Entry::kHardlink, "hard", outside.File("secret")});
    server_.Set("/ui", {200, MakeArchive(zip, entries)});
    ASSERT_TRUE(Make("dash", "").DownloadUI());
    // link and up appear as folders, not as the "->" text by which Tree would show a link. Had up
    // been made as a link to "..", evil2 would sit in the home directory.
    EXPECT_EQ(Tree(Home("dash")),
              (Files{{"link/", ""}, {"link/evil", "x"}, {"up/", ""}, {"up/evil2", "y"}}));
    EXPECT_EQ(Tree(outside.Path()), (Files{{"secret", "keep"}}));
    EXPECT_FALSE(fs::exists(Home("evil2")));
  }
}

// Dashboard folders that lead elsewhere: a link to another folder, a link on the way, the home
// directory itself or a folder holding it, a file in the way. Each is refused before anything is
// written, and every file around stays as it was.
TEST_F(UIUpdaterTest, FoldersThatLeadElsewhereAreRefused) {
  server_.Set("/ui", {200, MakeArchive(true, {{Entry::kFile, "index.html", "new"}})});
  TempDir outside;
  WriteFile(outside.File("important.txt"), "keep");
  WriteFile(outside.File("sub/inner.txt"), "keep too");
  WriteFile(Home("victim/important.txt"), "mine");
  WriteFile(Home("config.yaml"), "mode: rule");
  fs::create_directory_symlink(Home("victim"), Home("victimlink"));
  fs::create_directory_symlink(outside.Path(), Home("outlink"));
  WriteFile(Home("plain.txt"), "a file");
  struct Case {
    std::string ui, name;
    std::string error;  // a part of the error text
  };
  // A link is refused wherever it leads, even to another folder inside home, and also when it is
  // only a parent of the dashboard folder or comes before the optional name. Home is refused as
  // ".", as its full path with a trailing slash, and by way of its parent.
  const Case cases[] = {
      {"victimlink", "", "victimlink is a symbolic link"},
      {"outlink", "", "outlink is a symbolic link"},
      {"outlink/dash", "", "outlink is a symbolic link"},
      {"victimlink", "v2", "victimlink is a symbolic link"},
      {".", "", "is the home directory or holds it"},
      {home_.Path() + "/", "", "is the home directory or holds it"},
      {fs::path(home_.Path()).parent_path().string(), "", "is the home directory or holds it"},
      {"plain.txt/dash", "", "plain.txt is not a folder"},
  };
  // Taken after the links are made: Tree records a link as "->" and its target, so a link that was
  // removed or replaced by a folder would show as a difference.
  const auto home_before = Tree(home_.Path());
  const auto outside_before = Tree(outside.Path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ui + "|" + c.name);
    auto st = Make(c.ui, c.name).DownloadUI();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), HasSubstr(c.error));
    EXPECT_EQ(Tree(home_.Path()), home_before);
    EXPECT_EQ(Tree(outside.Path()), outside_before);
  }
}

// Archives past the unpacking limits fail with a clear error as soon as they get there; the old
// dashboard stays and nothing of the new one is left.
TEST_F(UIUpdaterTest, UnpackingIsBoundedInBytesAndEntries) {
  std::vector<Entry> many;
  // Twelve entries against a limit of ten, with only twelve bytes between them. The folders below
  // carry no bytes at all, so they fail only because folders count as entries too.
  for (int i = 0; i < 12; ++i) many.push_back({Entry::kFile, "f" + std::to_string(i), "x"});
  std::vector<Entry> dirs;
  for (int i = 0; i < 12; ++i) dirs.push_back({Entry::kDir, "d" + std::to_string(i) + "/", "", 0755});
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // Zeros pack so well that 200000 of them stay far below the download limit; what fails is the
  // unpacked size. The two files of 60000 bytes are each under 100000 but make 120000 together, so
  // the byte count has to run over the whole archive.
  const Case cases[] = {
      {"zip bomb", MakeArchive(true, {{Entry::kFile, "index.html", std::string(200000, '\0')}}),
       "can't extract compressed file: archive unpacks to more than 100000 bytes"},
      {"tar bomb", MakeArchive(false, {{Entry::kFile, "index.html", std::string(200000, '\0')}}),
       "can't extract compressed file: archive unpacks to more than 100000 bytes"},
      {"many small files", MakeArchive(true, {{Entry::kFile, "a", std::string(60000, 'a')},
                                              {Entry::kFile, "b", std::string(60000, 'b')}}),
       "can't extract compressed file: archive unpacks to more than 100000 bytes"},
      {"many entries", MakeArchive(false, many),
       "can't extract compressed file: archive holds more than 10 entries"},
      {"many folders", MakeArchive(true, dirs),
       "can't extract compressed file: archive holds more than 10 entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Home("dash/index.html"), "current");
    server_.Set("/ui", {200, c.body});
    auto d = Deps();
    d.limits = {.max_bytes = 100000, .max_entries = 10};
    UIUpdater u(d, "dash", server_.Url("/ui"), "");
    auto st = u.DownloadUI();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_EQ(Tree(Home("dash")), (Files{{"index.html", "current"}}));
    EXPECT_FALSE(fs::exists(u.TempFolder()));
  }
  // Just inside the limits it installs.
  server_.Set("/ui", {200, MakeArchive(true, {{Entry::kFile, "index.html", std::string(100000, 'y')}})});
  auto d = Deps();
  // Both limits are inclusive: exactly 100000 bytes in exactly one entry still pass.
  d.limits = {.max_bytes = 100000, .max_entries = 1};
  ASSERT_TRUE(UIUpdater(d, "dash", server_.Url("/ui"), "").DownloadUI());
  EXPECT_EQ(ReadFile(Home("dash/index.html")).size(), 100000u);
}

TEST_F(UIUpdaterTest, DownloadsAreExclusiveAcrossUpdaters) {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  // The hook runs on the server's connection thread and parks there, which keeps the first
  // download in progress while the test looks at the lock. It is called again for the second
  // download, but release is true by then and the wait ends at once.
  server_.Set("/ui", {200, MakeArchive(true, {{Entry::kFile, "index.html", "a"}}), {}, [&] {
                        std::unique_lock lk(mu);
                        held = true;
                        cv.notify_all();
                        cv.wait(lk, [&] { return release; });
                      }});
  auto first = Make("dash", "");
  auto second = Make("other", "");  // a newer configuration's updater, same lock
  std::thread t([&] { EXPECT_TRUE(first.DownloadUI()); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return held; });
  }
  EXPECT_FALSE(lock_->try_lock()) << "the download holds the shared lock";
  {
    // release has to be set before the join, or the held answer would keep t, and with it the
    // test, waiting.
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  t.join();
  ASSERT_TRUE(second.DownloadUI());
  EXPECT_EQ(ReadFile(Home("other/index.html")), "a");
}

TEST(ArchivePaths, EntriesJoinUnderTheFolder) {
  struct Case {
    const char* name;
    const char* joined;
    bool inside;
  };
  // The join is lexical: a leading slash is dropped and ".." is worked out as text, so a/../b
  // stays inside as /t/b while a/../../x ends at /x. "./" is the folder itself and counts as
  // inside.
  const Case cases[] = {
      {"a/b", "/t/a/b", true},    {"/etc/passwd", "/t/etc/passwd", true},
      {"a/../b", "/t/b", true},   {"../x", "/x", false},
      {"a/../../x", "/x", false}, {"./", "/t", true},
      {"..", "/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinEntry("/t", c.name), c.joined) << c.name;
    EXPECT_EQ(InDest(JoinEntry("/t", c.name), "/t"), c.inside) << c.name;
  }
  EXPECT_EQ(DetectCompression("PK\x03\x04rest"), CompressionType::kZip);
  // The explicit length 4 keeps the final zero byte, at which a plain C string would end. The next
  // line gives three bytes, which are too few to decide.
  EXPECT_EQ(DetectCompression(std::string_view("\x1f\x8b\x08\x00", 4)), CompressionType::kTarGz);
  EXPECT_EQ(DetectCompression("\x1f\x8b\x08"), CompressionType::kUnknown);
}

}  // namespace
}  // namespace orvane::component::updater
