// SSH servers for tests: Debian's sshd and dropbear run from a temporary directory on a loopback
// port with their own host keys, the test's user keys in their authorized keys and a known
// password for root. Each runs in a private mount namespace of its own (unshare) where /etc is a
// private copy holding the test's password file, and the home directory and sshd's
// privilege-separation directory are the test directory's: nothing of the system's configuration
// is touched, and nothing the system changes meanwhile reaches the server.
#pragma once

#include <signal.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/peers.h"

namespace velora::e2e {

inline constexpr char kSshPassword[] = "velora-ssh-pass";
inline constexpr char kSshKeyPassphrase[] = "velora key phrase";

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The first line of a file without its line break.
inline std::string FirstLine(const std::string& path) {
  std::string s = ReadAll(path);
  return s.substr(0, s.find('\n'));
}

// Host keys (one per type) and user keys made once per server, under dir.
class SshServer {
 public:
  enum class Kind { kOpenSSH, kDropbear };

  explicit SshServer(Kind k) : kind_(k) {}
  ~SshServer() { Stop(); }

  static bool Available(Kind k) {
    return HaveProgram("unshare") && HaveProgram("setpriv") && HaveProgram("ssh-keygen") &&
           (k == Kind::kOpenSSH ? HaveProgram("/usr/sbin/sshd")
                                : HaveProgram("/usr/sbin/dropbear") && HaveProgram("dropbearkey"));
  }

  // User keys: id_ed25519, id_rsa (PEM), id_ecdsa, id_enc (OpenSSH format, encrypted),
  // id_enc_pem (PEM RSA, encrypted); all in the authorized keys.
  bool Prepare() {
    const std::string d = dir.path.string();
    std::string s = "set -e; cd " + d + "; mkdir -p home/.ssh run/sshd etc;"
        "ssh-keygen -q -t ed25519 -N '' -C u1 -f id_ed25519;"
        "ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -C u2 -f id_rsa;"
        "ssh-keygen -q -t ecdsa -b 384 -N '' -C u3 -f id_ecdsa;"
        "ssh-keygen -q -t ed25519 -a 8 -N '" + std::string(kSshKeyPassphrase) + "' -C u4 -f id_enc;"
        "ssh-keygen -q -t rsa -b 2048 -m PEM -N '" + std::string(kSshKeyPassphrase) +
        "' -C u5 -f id_enc_pem;"
        "cat id_ed25519.pub id_rsa.pub id_ecdsa.pub id_enc.pub id_enc_pem.pub > home/.ssh/authorized_keys;"
        "cp home/.ssh/authorized_keys authorized_keys; chmod 700 home home/.ssh;"
        "chmod 600 home/.ssh/authorized_keys;"
        "cp /etc/shadow shadow; sed -i \"s|^root:[^:]*:|root:$(openssl passwd -6 -salt vlrsalt1 '" +
        std::string(kSshPassword) + "'):|\" shadow;";
    if (kind_ == Kind::kOpenSSH) {
      s += "for t in ed25519 rsa ecdsa; do ssh-keygen -q -t $t -N '' -f host_$t; done;";
    } else {
      s += "dropbearkey -t ed25519 -f host_ed25519 >/dev/null 2>&1;"
           "dropbearkey -t rsa -s 2048 -f host_rsa >/dev/null 2>&1;"
           "dropbearkey -t ecdsa -s 256 -f host_ecdsa >/dev/null 2>&1;"
           "for t in ed25519 rsa ecdsa; do dropbearkey -y -f host_$t | grep -E '^(ssh-|ecdsa-)' > host_$t.pub; done;";
    }
    return Sh(s) == 0;
  }

  // The host key of a type ("ed25519", "rsa", "ecdsa") in authorized-keys form.
  std::string HostKey(const std::string& type) const {
    std::string l = FirstLine(dir / ("host_" + type + ".pub"));
    // type and base64 only
    std::istringstream in(l);
    std::string a, b;
    in >> a >> b;
    return a + " " + b;
  }

  // Starts the server on port (0: a free one); false when it does not come up.
  bool Start(int on_port = 0) {
    const std::string d = dir.path.string();
    auto start = [&](int p) {
      std::string server;
      if (kind_ == Kind::kOpenSSH) {
        std::ofstream(d + "/sshd_config")
            << "Port " << p << "\nListenAddress 127.0.0.1\nHostKey " << d << "/host_ed25519\n"
            << "HostKey " << d << "/host_rsa\nHostKey " << d << "/host_ecdsa\n"
            << "AuthorizedKeysFile " << d << "/authorized_keys\nUsePAM no\nStrictModes no\n"
            << "PasswordAuthentication yes\nPermitRootLogin yes\nPidFile none\n"
            << "AllowTcpForwarding yes\nLogLevel VERBOSE\nMaxStartups 200\nMaxSessions 200\n"
            << sshd_extra;
        server = "exec setpriv --pdeathsig KILL /usr/sbin/sshd -D -e -f " + d + "/sshd_config";
      } else {
        server = "exec setpriv --pdeathsig KILL /usr/sbin/dropbear -F -E -p 127.0.0.1:" + std::to_string(p) + " -r " + d +
                 "/host_ed25519 -r " + d + "/host_rsa -r " + d + "/host_ecdsa -P " + d +
                 "/dropbear.pid";
      }
      // The namespace's /etc is a copy on a tmpfs of its own with the test's shadow, bound over
      // /etc as a whole: a mount on /etc/shadow itself would be dropped (the kernel detaches a
      // mount whose mount point another namespace removes) by the rename over /etc/shadow of any
      // useradd or userdel on the host, a test of users running beside this one, and the
      // server would read root's real password from then on. The copy may meet the lock files
      // such a useradd makes and removes; the files the servers read are replaced by renames
      // and are always there.
      const std::string etc = d + "/etc";
      const std::string inner = "mount -t tmpfs -o mode=0755 velora-etc " + etc + " && { cp -a /etc/. " +
                                etc + "/ 2>/dev/null || true; } && cp " + d + "/shadow " + etc +
                                "/shadow && mount --bind " + etc + " /etc && mount --bind " + d +
                                "/run /run && mount --bind " + d + "/home /root && " + server;
      return Child({"unshare", "--mount", "--propagation", "private", "sh", "-c", inner},
                   d + "/server.log");
    };
    if (on_port == 0) {
      child_ = StartPeer(start, &port);
      return port != 0;
    }
    for (int i = 0; i < 50; ++i) {
      child_ = start(on_port);
      if (WaitListening(child_, {on_port}, {}, std::chrono::seconds(3))) {
        port = on_port;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Ends the server and every connection it serves (sshd's connection processes leave its
  // process group, so they are found as its descendants).
  void Stop() {
    if (child_.pid() <= 0) return;
    std::vector<int> tree = {child_.pid()};
    for (size_t i = 0; i < tree.size(); ++i) {
      for (int c : Children(tree[i])) tree.push_back(c);
    }
    for (size_t i = 1; i < tree.size(); ++i) ::kill(tree[i], SIGKILL);
    child_.Stop();
  }

  // How many times the log holds text.
  int LogCount(const std::string& text) const {
    const std::string log = ReadAll(dir / "server.log");
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  std::string Log() const { return ReadAll(dir / "server.log"); }

  TempDir dir;
  int port = 0;
  // More sshd_config lines (sshd only).
  std::string sshd_extra;

 private:
  static std::vector<int> Children(int pid) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      const std::string stat = ReadAll(e.path().string() + "/stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream in(stat.substr(close + 1));
      std::string state;
      int ppid = 0;
      in >> state >> ppid;
      if (ppid == pid) out.push_back(std::stoi(name));
    }
    return out;
  }

  Kind kind_;
  Child child_;
};

}  // namespace velora::e2e
