/*
 * Exercises the desktop backends against real tools and real files inside a temporary directory.
 * The fixture redirects the XDG directories and the settings storage there, and the tests then
 * read the results back through gsettings, gio or the files themselves. Small shell scripts take
 * the place of the settings tool where the order of calls or a failure matters. The remaining
 * tests cover quoting, scheme validation, the Windows registration strings and the lock across
 * processes.
 */
#include "platform/desktop/desktop.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/spawn/spawn.h"

namespace velora::platform::desktop {
namespace {

// A scratch home: XDG directories and the keyfile GSettings backend point into it, so the tests
// touch neither the machine's desktop settings nor a D-Bus session.
class ScratchDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velora-desktop-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // The two directories are only named here; creating them is left to the code under test or to
    // the test itself.
    config_ = root_ / "config";
    data_ = root_ / "data";
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // A file that cannot be opened reads as an empty string, so a test that needs to tell the two
  // apart checks for existence.
  static std::string Read(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static std::string Run(std::vector<std::string> args) {
    auto r = RunProgram(args);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string. The fallbacks below keep a failed run from reading an empty
    // result.
    EXPECT_TRUE(r) << args[0];
    EXPECT_EQ(r ? r->code : -1, 0) << args[1];
    return r ? r->output : "";
  }
  static std::string Get(const std::string& schema, const std::string& key) {
    return Run({"gsettings", "get", schema, key});
  }
  fs::path root_, config_, data_;
};

using SystemProxyTest = ScratchDesktop;

TEST_F(SystemProxyTest, SetAndClearedThroughGSettings) {
  auto proxy = NewGSettingsSystemProxy();
  // Patterns as a user may type them, quote and backslash included, keep their order.
  std::vector<std::string> bypass = {"localhost", "*.local", "172.2*", "it's", "a\\b"};
  auto r = proxy->StartProxy(7890, bypass);
  ASSERT_TRUE(r) << r.error().Text();
  // Two levels are checked: the result says that the tool could be run, the value inside that it
  // accepted each setting.
  EXPECT_TRUE(*r);
  EXPECT_EQ(Get("org.gnome.system.proxy", "mode"), "'manual'");
  for (const char* child : {"http", "https", "socks"}) {
    std::string schema = std::string("org.gnome.system.proxy.") + child;
    EXPECT_EQ(Get(schema, "host"), "'127.0.0.1'") << child;
    EXPECT_EQ(Get(schema, "port"), "7890") << child;
  }
  // The output is GVariant text. A string with an apostrophe is printed in double quotes, and the
  // single backslash of the last pattern is printed as two.
  EXPECT_EQ(Get("org.gnome.system.proxy", "ignore-hosts"),
            R"(['localhost', '*.local', '172.2*', "it's", 'a\\b'])");

  r = proxy->StopProxy();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(Get("org.gnome.system.proxy", "mode"), "'none'");

  // An empty bypass list is written as an empty list, not refused.
  ASSERT_TRUE(proxy->StartProxy(1080, {}).value());
  // An empty list has no element to show its type, so GVariant prints the type in front.
  EXPECT_EQ(Get("org.gnome.system.proxy", "ignore-hosts"), "@as []");
}

TEST_F(SystemProxyTest, ModeIsWrittenLastAndBadPortsWriteNothing) {
  // A stand-in tool that logs every call and passes it on to the real one.
  fs::path log = root_ / "calls.log";
  fs::path tool = root_ / "gsettings-logged";
  {
    // The block closes the stream before the script is run; Linux refuses to execute a file that
    // is still open for writing.
    std::ofstream f(tool);
    // The arguments are "set", schema, key and value, so $2 and $3 log the schema and the key.
    // exec hands the real tool's exit code back to the caller.
    f << "#!/bin/sh\necho \"$2 $3\" >> '" << log.string() << "'\nexec gsettings \"$@\"\n";
  }
  fs::permissions(tool, fs::perms::owner_all);
  auto proxy = NewGSettingsSystemProxy(tool.string());

  // The values lie just outside the range 1 to 65535, plus a negative one. They answer false and
  // are not errors.
  for (int port : {0, -1, 65536}) {
    auto r = proxy->StartProxy(port, {"localhost"});
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << port;
  }
  // The script creates the log on its first call, so a missing log proves that the tool was never
  // started.
  EXPECT_FALSE(fs::exists(log)) << "a refused port reached the settings";

  ASSERT_TRUE(proxy->StartProxy(65535, {"localhost"}).value());
  ASSERT_TRUE(proxy->StopProxy().value());
  // Eight lines come from StartProxy, with the mode last, and the ninth from StopProxy, which
  // writes the mode alone.
  EXPECT_EQ(Read(log),
            "org.gnome.system.proxy.http host\n"
            "org.gnome.system.proxy.http port\n"
            "org.gnome.system.proxy.https host\n"
            "org.gnome.system.proxy.https port\n"
            "org.gnome.system.proxy.socks host\n"
            "org.gnome.system.proxy.socks port\n"
            "org.gnome.system.proxy ignore-hosts\n"
            "org.gnome.system.proxy mode\n"
            "org.gnome.system.proxy mode\n");
}

TEST_F(SystemProxyTest, AFailingToolAnswersFalseAndAMissingOneFails) {
  fs::path tool = root_ / "gsettings-refuses";
  {
    std::ofstream f(tool);
    f << "#!/bin/sh\nexit 1\n";
  }
  fs::permissions(tool, fs::perms::owner_all);
  auto refused = NewGSettingsSystemProxy(tool.string())->StartProxy(7890, {});
  // The tool ran and exited with 1, so there is a result to look into; with the missing tool below
  // there is none.
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_FALSE(NewGSettingsSystemProxy((root_ / "no-such-tool").string())->StopProxy());
}

using AutoLaunchTest = ScratchDesktop;

TEST_F(AutoLaunchTest, EnableDisableAndEntriesTheUserTurnedOff) {
  // The space in the path makes the quoting of the Exec line matter.
  fs::path exe = "/opt/velora app/Velora";
  auto al = NewXdgAutoLaunch(config_, "Velora", exe);
  fs::path entry = config_ / "autostart" / "Velora.desktop";
  EXPECT_FALSE(al->IsEnable());
  ASSERT_TRUE(al->Enable());
  EXPECT_TRUE(al->IsEnable());
  EXPECT_NE(Read(entry).find("Exec=\"/opt/velora app/Velora\"\n"), std::string::npos);

  struct Case {
    const char* extra;
    bool on;
  } cases[] = {
      {"Hidden=true\n", false},
      {"X-GNOME-Autostart-enabled=false\n", false},
      {"Hidden=false\n", true},
  };
  for (const auto& c : cases) {
    // Enabling rewrites the whole entry, which removes the line appended by the previous case.
    ASSERT_TRUE(al->Enable());
    // The temporary stream is closed at the end of the statement, so the line is on file before
    // IsEnable reads it. The added autostart key follows the "true" that Enable wrote and wins as
    // the later one.
    std::ofstream(entry, std::ios::app) << c.extra;
    EXPECT_EQ(al->IsEnable(), c.on) << c.extra;
  }

  // A moved executable: the old entry reads as off, and turning it on writes the new path.
  auto moved = NewXdgAutoLaunch(config_, "Velora", "/usr/bin/Velora");
  ASSERT_TRUE(al->Enable());
  EXPECT_FALSE(moved->IsEnable());
  moved->UpdateStatus(true);
  EXPECT_TRUE(moved->IsEnable());
  // Both objects use the same entry file because they share the name, so writing the new path
  // turns the old one off.
  EXPECT_FALSE(al->IsEnable());

  ASSERT_TRUE(moved->Disable());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(moved->IsEnable());
  EXPECT_TRUE(moved->Disable()) << "removing an absent entry is not a failure";
}

TEST(AutoLaunchStatus, WritesOnlyWhenTheWantedStateDiffers) {
  FakeAutoLaunch al;
  // Already off, so nothing is written. Of the two calls below, only the first finds a difference,
  // which makes one write in total.
  al.UpdateStatus(false);
  EXPECT_EQ(al.writes, 0);
  al.UpdateStatus(true);
  al.UpdateStatus(true);
  EXPECT_EQ(al.writes, 1);
  EXPECT_TRUE(al.enabled);
}

TEST(StartupApproval, FirstByteBitZeroMeansTurnedOff) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes inside the values; a plain C string would end at the first
  // one. 0x02 has bit zero clear and allows the start, 0x03 and 0x01 have it set and do not.
  struct Case {
    std::optional<std::string> value;
    bool allows;
  } cases[] = {
      {std::nullopt, true},
      {""s, true},
      {"\x03"s, true},  // shorter than two bytes
      {"\x02\0\0\0\0\0\0\0\0\0\0\0"s, true},
      {"\x03\0\0\0\0\0\0\0\0\0\0\0"s, false},
      {"\x01\0"s, false},
  };
  for (const auto& c : cases) {
    // 99 marks the case without a value in a failure message, as opposed to the size 0 of an empty
    // one.
    EXPECT_EQ(StartupApprovalAllows(c.value), c.allows) << (c.value ? c.value->size() : 99);
  }
}

using UrlSchemeTest = ScratchDesktop;

TEST_F(UrlSchemeTest, RegisteredSchemesResolveThroughTheDesktopsOwnLookup) {
  // The desktop ignores a handler whose program does not exist, so both are real files.
  fs::path exe = root_ / "opt dir" / "Velora", moved_exe = root_ / "lib" / "Velora";
  for (const auto& p : {exe, moved_exe}) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  auto schemes = NewXdgUrlSchemes(data_, config_, "velora", exe);
  // An unrelated default the user set must survive.
  fs::create_directories(config_);
  // A second group follows the defaults on purpose: the new lines have to go in before its header,
  // not at the end of the file.
  std::ofstream(config_ / "mimeapps.list")
      << "[Default Applications]\ntext/html=browser.desktop\n[Added Associations]\n";
  for (const char* s : {"brannoc", "orvane", "pondel"}) {
    ASSERT_TRUE(schemes->Register(s)) << s;
  }
  std::string list = Read(config_ / "mimeapps.list");
  EXPECT_NE(list.find("text/html=browser.desktop"), std::string::npos);
  EXPECT_NE(list.find("[Added Associations]"), std::string::npos);
  for (const char* s : {"brannoc", "orvane", "pondel"}) {
    std::string mime = std::string("x-scheme-handler/") + s;
    // gio reads the same files every desktop reads.
    std::string out = Run({"gio", "mime", mime});
    EXPECT_NE(out.find(std::string("velora-") + s + ".desktop"), std::string::npos) << out;
    std::string entry = Read(data_ / "applications" / (std::string("velora-") + s + ".desktop"));
    EXPECT_NE(entry.find("Exec=" + DesktopExec(exe, "%u") + "\n"), std::string::npos) << entry;
  }

  // Registering again from a moved executable rewrites the commands and keeps one default line.
  auto moved = NewXdgUrlSchemes(data_, config_, "velora", moved_exe);
  ASSERT_TRUE(moved->Register("brannoc"));
  EXPECT_NE(Read(data_ / "applications" / "velora-brannoc.desktop").find(moved_exe.string()),
            std::string::npos);
  EXPECT_NE(Run({"gio", "mime", "x-scheme-handler/brannoc"}).find("velora-brannoc.desktop"),
            std::string::npos);
  list = Read(config_ / "mimeapps.list");
  // The first and the last occurrence are the same, so the line is there once; the gio lookup
  // above has already shown that it is there.
  EXPECT_EQ(list.find("x-scheme-handler/brannoc="), list.rfind("x-scheme-handler/brannoc="));
}

TEST(UrlScheme, HostileSchemesAndPathsCannotEscape) {
  // Covers an empty name, a leading digit, and characters that would break out of a file name, a
  // line or a semicolon-separated list.
  for (const char* bad : {"", "1abc", "a b", "a/b", "../x", "a\nb", "a;b"}) {
    EXPECT_FALSE(ValidScheme(bad)) << bad;
  }
  EXPECT_TRUE(ValidScheme("web+velora.v2"));
  auto schemes = NewXdgUrlSchemes("/nonexistent", "/nonexistent", "velora", "/x");
  // Refused by validation, before any path is built from the scheme.
  EXPECT_FALSE(schemes->Register("../../etc/passwd"));

  // Two layers of escaping add up. Quoting for Exec puts a backslash before a dollar sign,
  // backquote, double quote or backslash, and the entry file then doubles every backslash. So $
  // becomes \\$ and one backslash becomes four. A percent sign is doubled to keep it from reading
  // as a field code, and a line break becomes a backslash and an n.
  struct Case {
    const char* exe;
    const char* exec;
  } cases[] = {
      {"/usr/bin/velora", R"("/usr/bin/velora" %u)"},
      {"/a b/$HOME`x`", R"("/a b/\\$HOME\\`x\\`" %u)"},
      {"/q\"uote\\", R"("/q\\"uote\\\\" %u)"},
      {"/100%/v", R"("/100%%/v" %u)"},
      {"/line\nbreak", R"("/line\nbreak" %u)"},
  };
  for (const auto& c : cases) EXPECT_EQ(DesktopExec(c.exe, "%u"), c.exec) << c.exe;

  // The program path is quoted because of its space, and so is %1, which Windows replaces with the
  // opened URL.
  ProtocolRegistrationPlan plan{"pondel", "C:\\Program Files\\Velora\\Velora.exe"};
  EXPECT_EQ(plan.KeyPath(), "Software\\Classes\\pondel");
  EXPECT_EQ(plan.OpenCommand(), "\"C:\\Program Files\\Velora\\Velora.exe\" \"%1\"");
}

using InstanceLockTest = ScratchDesktop;

TEST_F(InstanceLockTest, OneHolderAndAFreshStartAfterACrash) {
  fs::path file = root_ / "Pondel.lock";
  {
    // The end of this block destroys the first holder and closes its descriptor; without that the
    // child below would be refused.
    InstanceLock first;
    ASSERT_TRUE(first.Acquire(file));
    InstanceLock second;
    EXPECT_FALSE(second.Acquire(file));
    EXPECT_FALSE(second.Held());
  }
  // A holder that dies without letting go leaves the file behind but not the lock.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // _exit skips destructors, so the kernel alone releases the lock. It also keeps the child from
    // running the rest of the test program.
    InstanceLock l;
    ::_exit(l.Acquire(file) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Zero says that the child really held the lock, without which the last Acquire would prove
  // nothing.
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(file));
  InstanceLock after;
  EXPECT_TRUE(after.Acquire(file));

  InstanceLock nowhere;
  // Opening creates the file but not its directory, so a missing parent is an error.
  EXPECT_FALSE(nowhere.Acquire(root_ / "missing-dir" / "x.lock"));
}

}  // namespace
}  // namespace velora::platform::desktop
