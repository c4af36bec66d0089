/*
 * Connects the application to a Linux desktop: system proxy, start at login, URL scheme handlers
 * and a single-instance lock. The factories near the end build the three backends and return them
 * behind the interfaces of desktop.h. The autostart and URL scheme backends keep their state in
 * files under the XDG directories and replace those files through one shared atomic writer. The
 * proxy backend keeps no state of its own and runs the settings tool once for each value. The lock
 * is simply an open descriptor, held from a successful Acquire until the object is destroyed.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/desktop/desktop.h"
#include "platform/spawn/spawn.h"

namespace velora::platform::desktop {

namespace {

orvane::Error Errno(int e) {
  return orvane::Error::FromCode(std::error_code(e, std::generic_category()));
}

fs::path HomeDir() {
  const char* h = std::getenv("HOME");
  return h && *h ? fs::path(h) : fs::path("/");
}

// Unset, empty and relative values all end in the fallback: XDG_CONFIG_HOME=conf counts for
// nothing, /srv/conf is taken as it stands.
fs::path FromEnv(const char* var, const fs::path& fallback) {
  const char* v = std::getenv(var);
  // The base-directory rules ignore a relative path.
  if (v && *v && fs::path(v).is_absolute()) return v;
  return fallback;
}

// nullopt means the file could not be opened; a file that exists but is empty gives an empty
// string.
std::optional<std::string> ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Written beside the target and renamed over it, so a reader never sees half a file.
orvane::Status WriteFileAtomic(const fs::path& p, const std::string& text) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return orvane::Fail(orvane::Error::FromCode(ec));
  fs::path tmp = p;
  // The temporary name is in the target's own directory because rename cannot cross filesystems.
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return orvane::Fail(Errno(errno));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    // Interrupted before a byte was written, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The code is saved before close and unlink can overwrite errno. A write that returns 0
      // reports no reason, so EIO is used when errno is 0 and the failure never carries the code
      // for success.
      int e = errno ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return orvane::Fail(Errno(e));
    }
    // A write may take only part of the text; the next round goes on from the new offset.
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return orvane::Fail(Errno(e));
  }
  // The data was synced before this point, so after a crash the target name does not lead to
  // contents that never reached the disk. When the rename fails, the old target is still intact.
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return orvane::Fail(Errno(e));
  }
  return orvane::Ok();
}

// The lines of a desktop-entry file's main group as key → raw value (later keys win).
std::vector<std::pair<std::string, std::string>> DesktopEntryKeys(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  bool in_main = false;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Another group's header switches this off again, so an Exec line of an additional action
      // group is not mistaken for the main one.
      in_main = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main) continue;
    // The split is at the first equals sign, so "Exec=run a=b" gives the key "Exec" and the value
    // "run a=b".
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// The scan does not stop at a match; that is how the last of several equal keys wins. An absent
// key gives nullopt, which compares unequal to every string.
std::optional<std::string> Lookup(const std::vector<std::pair<std::string, std::string>>& keys,
                                  std::string_view key) {
  std::optional<std::string> v;
  for (const auto& [k, val] : keys) {
    if (k == key) v = val;
  }
  return v;
}

// ---- gsettings ----

class GSettingsSystemProxy final : public SystemProxy {
 public:
  explicit GSettingsSystemProxy(std::string tool) : tool_(std::move(tool)) {}

  // An error means the tool could not be run; false means the port is out of range or the tool
  // exited with a nonzero code. The first failure ends the sequence: values already written stay,
  // but the mode has not been touched.
  orvane::Result<bool> StartProxy(int port, const std::vector<std::string>& bypass) override {
    if (port < 1 || port > 65535) return false;
    const std::string p = std::to_string(port);
    // The mixed port speaks HTTP, HTTPS (CONNECT) and SOCKS; the mode is switched last, so no
    // application sees a manual proxy with half its values written.
    for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https",
                               "org.gnome.system.proxy.socks"}) {
      // The inner quotes belong to the value, since gsettings parses its argument as GVariant
      // text; the port is a bare number for the same reason.
      auto r = Set(schema, "host", "'127.0.0.1'");
      if (!r || !*r) return r;
      r = Set(schema, "port", p);
      if (!r || !*r) return r;
    }
    auto r = Set(kSchema, "ignore-hosts", GVariantStringList(bypass));
    if (!r || !*r) return r;
    return Set(kSchema, "mode", "'manual'");
  }

  // Only the mode changes. Hosts, ports and the ignore list keep their last values.
  orvane::Result<bool> StopProxy() override { return Set(kSchema, "mode", "'none'"); }

 private:
  static constexpr const char* kSchema = "org.gnome.system.proxy";

  orvane::Result<bool> Set(const char* schema, const char* key, const std::string& value) {
    auto r = RunProgram({tool_, "set", schema, key, value});
    if (!r) return orvane::Fail(r.error());
    return r->code == 0;
  }

  std::string tool_;
};

// ---- autostart ----

class XdgAutoLaunch final : public AutoLaunch {
 public:
  XdgAutoLaunch(fs::path config_home, std::string name, fs::path exe)
      : file_(config_home / "autostart" / (name + ".desktop")),
        name_(std::move(name)),
        exec_(DesktopExec(exe)) {}

  bool IsEnable() override {
    auto text = ReadFile(file_);
    if (!text) return false;
    auto keys = DesktopEntryKeys(*text);
    // The command must match exactly, so an entry left by an executable at another path reads as
    // not enabled.
    if (Lookup(keys, "Exec") != exec_) return false;
    if (Lookup(keys, "Hidden") == "true") return false;
    if (Lookup(keys, "X-GNOME-Autostart-enabled") == "false") return false;
    return true;
  }

  // The file is replaced as a whole, which also drops a Hidden or disabling line added since the
  // last write.
  bool Enable() override {
    std::string text = "[Desktop Entry]\nType=Application\nName=" + name_ + "\nExec=" + exec_ +
                       "\nX-GNOME-Autostart-enabled=true\n";
    return static_cast<bool>(WriteFileAtomic(file_, text));
  }

  bool Disable() override {
    std::error_code ec;
    // Removing a file that is not there sets no error, so Disable succeeds when nothing was
    // enabled.
    fs::remove(file_, ec);
    return !ec;
  }

 private:
  // Must stay declared before name_: members are initialised in this order, and the constructor
  // builds the path from its name argument before moving that argument away.
  fs::path file_;
  std::string name_;
  std::string exec_;
};

// ---- URL schemes ----

class XdgUrlSchemes final : public UrlSchemes {
 public:
  XdgUrlSchemes(fs::path data_home, fs::path config_home, std::string app_id, fs::path exe)
      : data_home_(std::move(data_home)),
        config_home_(std::move(config_home)),
        app_id_(std::move(app_id)),
        exe_(std::move(exe)) {}

  orvane::Status Register(std::string_view scheme) override {
    // Checked first, because the scheme becomes part of a file name and of lines in two files.
    if (!ValidScheme(scheme)) {
      return orvane::Fail(orvane::Errorf("invalid url scheme: %s", std::string(scheme)));
    }
    const std::string mime = "x-scheme-handler/" + std::string(scheme);
    const std::string desktop = app_id_ + "-" + std::string(scheme) + ".desktop";
    std::string entry = "[Desktop Entry]\nType=Application\nName=" + app_id_ +
                        "\nExec=" + DesktopExec(exe_, "%u") + "\nMimeType=" + mime +
                        ";\nNoDisplay=true\nTerminal=false\n";
    // The entry is written before it is made the default, so mimeapps.list is not pointed at an
    // entry that failed to be written.
    if (auto st = WriteFileAtomic(data_home_ / "applications" / desktop, entry); !st) return st;
    return SetDefault(mime, desktop);
  }

 private:
  // Rewrites the one line of the mime type in [Default Applications], keeping every other line.
  orvane::Status SetDefault(const std::string& mime, const std::string& desktop) {
    const fs::path list = config_home_ / "mimeapps.list";
    // A missing list counts as empty and ends up as one header and one line.
    std::string old = ReadFile(list).value_or("");
    std::istringstream in(old);
    std::string line, out;
    bool in_defaults = false, written = false, saw_defaults = false;
    while (std::getline(in, line)) {
      std::string bare = line;
      if (!bare.empty() && bare.back() == '\r') bare.pop_back();
      if (!bare.empty() && bare[0] == '[') {
        // The defaults group ends here without a line for this type, so the line goes in ahead of
        // the next header; appended at the end of the file it would fall into another group.
        if (in_defaults && !written) {
          out += mime + "=" + desktop + "\n";
          written = true;
        }
        in_defaults = bare == "[Default Applications]";
        saw_defaults |= in_defaults;
      } else if (in_defaults && bare.rfind(mime + "=", 0) == 0) {
        // The first match is replaced and further duplicates are dropped.
        if (!written) out += mime + "=" + desktop + "\n";
        written = true;
        continue;
      }
      out += line + "\n";
    }
    // Reached without a line written only if the group is absent or is the last one in the file.
    // In the second case the appended line still lands inside it.
    if (!written) {
      if (!saw_defaults) out += "[Default Applications]\n";
      out += mime + "=" + desktop + "\n";
    }
    return WriteFileAtomic(list, out);
  }

  fs::path data_home_, config_home_;
  std::string app_id_;
  fs::path exe_;
};

}  // namespace

fs::path XdgConfigHome() { return FromEnv("XDG_CONFIG_HOME", HomeDir() / ".config"); }
fs::path XdgDataHome() { return FromEnv("XDG_DATA_HOME", HomeDir() / ".local" / "share"); }

std::unique_ptr<SystemProxy> NewGSettingsSystemProxy(std::string gsettings) {
  return std::make_unique<GSettingsSystemProxy>(std::move(gsettings));
}

std::unique_ptr<AutoLaunch> NewXdgAutoLaunch(fs::path config_home, std::string name,
                                             fs::path exe) {
  return std::make_unique<XdgAutoLaunch>(std::move(config_home), std::move(name), std::move(exe));
}

std::unique_ptr<UrlSchemes> NewXdgUrlSchemes(fs::path data_home, fs::path config_home,
                                             std::string app_id, fs::path exe) {
  return std::make_unique<XdgUrlSchemes>(std::move(data_home), std::move(config_home),
                                         std::move(app_id), std::move(exe));
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

orvane::Status InstanceLock::Acquire(const fs::path& path) {
  // A second call on a holder succeeds without looking at the path.
  if (fd_ >= 0) return orvane::Ok();
  // O_CLOEXEC keeps a started program from inheriting the descriptor, which would hold the lock
  // beyond the life of this process.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return orvane::Fail(Errno(errno));
  // flock belongs to the open file: a second open in this same process is refused too, and the
  // kernel drops the lock with the last descriptor when the process ends, however it ends.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    return orvane::Fail(Errno(e));
  }
  // Stored only once the lock is won, so a failed attempt leaves the object not held and Acquire
  // can be called again.
  fd_ = fd;
  return orvane::Ok();
}

}  // namespace velora::platform::desktop
