// Running real peer programs from tests: free loopback ports, child processes, certificates.
//
// A port found free by binding port 0 and closing is only free at that moment: another process can
// take it before the peer binds it, and connecting to the port would then reach that process. So a
// peer counts as started only once the peer process itself holds the listening socket
// (StartPeer), and it is started again on new ports when it does not.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testsupport/ports_testing.h"
#include "common/testsupport/wait_testing.h"

namespace velora::e2e {

// Writes a peer's configuration or a fixture file, replacing what was there.
inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// What a shell command prints on its standard output (empty when it could not be run).
inline std::string ShellOutput(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// What a shell command prints on its standard output (its errors dropped), without trailing
// blanks and newlines; its wait status in *rc.
inline std::string ShellTrimmed(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  FILE* f = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  const int st = pclose(f);
  if (rc) *rc = st;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

inline bool HaveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Why a test that runs a TUN adapter between network namespaces it makes cannot run here ("" when
// it can): root, /dev/net/tun, each of `programs`, nginx, and a namespace that can be made.
inline std::string TunNamespaceSkipReason(std::initializer_list<const char*> programs) {
  if (geteuid() != 0) return "needs root for network namespaces and /dev/net/tun";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  for (const char* p : programs)
    if (!HaveProgram(p)) return std::string(p) + " missing";
  if (!HaveProgram("nginx") && !std::filesystem::exists("/usr/sbin/nginx")) return "nginx missing";
  const std::string probe = "velora-ns-probe-" + std::to_string(getpid());
  if (std::system(("ip netns add " + probe + " >/dev/null 2>&1 && ip netns del " + probe).c_str()) != 0)
    return "cannot create network namespaces";
  return "";
}

// Sets an environment variable for the life of the guard and puts back what was there before
// (or unsets it), however the test leaves the scope: an early ASSERT must not leave it to the
// tests that run after it in the same process.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Loopback ports held against every other test process (common/testsupport/ports_testing.h).
using orvane::testsupport::FreePort;
using orvane::testsupport::Listen;

// The bounded wait for a condition another process makes true (common/testsupport/wait_testing.h).
using orvane::testsupport::WaitUntil;

// Whether process pid holds a listening TCP socket (or a bound UDP socket, udp) on port, any
// address, as seen in the process's own network namespace.
inline bool HoldsPort(int pid, int port, bool udp) {
  std::set<std::string> inodes;
  const std::string proc = "/proc/" + std::to_string(pid);
  for (const char* table : udp ? std::vector<const char*>{"udp", "udp6"}
                               : std::vector<const char*>{"tcp", "tcp6"}) {
    std::ifstream f(proc + "/net/" + table);
    std::string line;
    std::getline(f, line);  // column titles
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      if (state != (udp ? "07" : "0A")) continue;  // unconnected datagram socket; LISTEN
      inodes.insert("socket:[" + inode + "]");
    }
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    std::error_code rec;
    auto target = std::filesystem::read_symlink(fd.path(), rec);
    if (!rec && inodes.count(target.string())) return true;
  }
  return false;
}

// A child process killed (SIGTERM, then SIGKILL) when the handle goes away, with every process it
// started (it leads a process group of its own): a forking peer's children would otherwise stay
// behind, holding their sockets.
class Child {
 public:
  Child() = default;
  explicit Child(std::vector<std::string> argv, const std::string& log = "/dev/null") {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      FILE* f = std::fopen(log.c_str(), "w");
      if (f) {
        dup2(fileno(f), 1);
        dup2(fileno(f), 2);
      }
      // The test's own sockets stay with the test: a peer holding them would keep their ports
      // busy and would seem to listen where it does not.
      ::close_range(3, ~0U, 0);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    if (pid_ > 0) setpgid(pid_, pid_);  // also here, so a Stop right after the fork finds the group
  }
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept {
    Stop();
    pid_ = o.pid_;
    o.pid_ = -1;
    return *this;
  }
  ~Child() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      siginfo_t ended{};
      if (waitid(P_PID, pid_t(pid_), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid_) {
        ::kill(-pid_, SIGKILL);  // what the leader left behind, before its number is given back
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int pid() const { return pid_; }
  // Whether the process is still running (an ended one is reaped).
  bool Running() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, nullptr, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
  }

 private:
  int pid_ = -1;
};

// Waits until the child holds every port (true), or has ended or `limit` passed (false).
inline bool WaitListening(Child& c, const std::vector<int>& ports,
                          const std::vector<Listen>& kinds = {},
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (c.Running() && std::chrono::steady_clock::now() < end) {
    bool all = true;
    for (size_t i = 0; i < ports.size() && all; ++i) {
      Listen kind = i < kinds.size() ? kinds[i] : Listen::kTcp;
      all = (kind == Listen::kUdp || HoldsPort(c.pid(), ports[i], false)) &&
            (kind == Listen::kTcp || HoldsPort(c.pid(), ports[i], true));
    }
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polls another process
  }
  return false;
}

// Starts a peer with start(ports) on fresh free ports, one per entry of kinds, until the peer
// itself holds them all; *ports gets the ports. An empty Child (pid -1) after `attempts` tries.
inline Child StartPeer(const std::vector<Listen>& kinds,
                       const std::function<Child(const std::vector<int>&)>& start,
                       std::vector<int>* ports, int attempts = 5) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::vector<int> p;
    for (Listen k : kinds) p.push_back(FreePort(k));
    Child c = start(p);
    if (WaitListening(c, p, kinds)) {
      *ports = p;
      return c;
    }
  }
  return Child();
}

// The same for a peer on one TCP port.
inline Child StartPeer(const std::function<Child(int)>& start, int* port, int attempts = 5) {
  std::vector<int> ports;
  Child c = StartPeer(
      {Listen::kTcp}, [&](const std::vector<int>& p) { return start(p[0]); }, &ports, attempts);
  *port = ports.empty() ? 0 : ports[0];
  return c;
}

// A static web server (python3's http.server) serving dir on loopback; *port gets its port.
inline Child StartWebServer(const std::filesystem::path& dir, int* port) {
  return StartPeer(
      [&](int p) {
        return Child({"python3", "-m", "http.server", std::to_string(p), "--bind", "127.0.0.1",
                      "--directory", dir.string()});
      },
      port);
}

// An HTTP/1.1 origin (python3's http.server) on loopback that answers every POST with its own
// body; it honours "Expect: 100-continue". work is where its script is written; *port gets its
// port.
inline Child StartPostEcho(const std::filesystem::path& work, int* port) {
  WriteFile((work / "post_echo.py").string(), R"(import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)");
  return StartPeer(
      [&](int p) {
        return Child({"python3", (work / "post_echo.py").string(), std::to_string(p)});
      },
      port);
}

inline int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// dnsmasq in the network namespace `ns` (one the test made), answering on `listen` port 53 over
// UDP and TCP from its own records only: each record is "name,address[,address]", kept by
// clients for 300 s; no upstream, no hosts file. Every query is logged to `log`. Waits until it
// answers the first record's name (dig); an empty Child when it does not.
inline Child StartDnsmasq(const std::string& ns, const std::string& listen,
                          const std::vector<std::string>& records, const std::string& log) {
  const std::string prog = std::filesystem::exists("/usr/sbin/dnsmasq") ? "/usr/sbin/dnsmasq" : "dnsmasq";
  std::vector<std::string> argv = {"ip", "netns", "exec", ns, prog, "--keep-in-foreground",
                                   "--no-resolv", "--no-hosts", "--bind-interfaces",
                                   "--listen-address=" + listen, "--port=53", "--local-ttl=300",
                                   "--log-queries", "--log-facility=" + log, "--pid-file=" + log + ".pid",
                                   "--user=root"};
  for (const auto& r : records) argv.push_back("--host-record=" + r);
  Child c(argv, log + ".out");
  const std::string name = records.empty() ? "" : records[0].substr(0, records[0].find(','));
  for (int i = 0; i < 50 && c.Running(); ++i) {
    if (!ShellTrimmed("ip netns exec " + ns + " dig +short +time=1 +tries=1 @" + listen + " " + name).empty())
      return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Child();
}

// How many lines of the file at `path` hold `needle`.
inline int CountLines(const std::string& path, const std::string& needle) {
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

// A temporary directory removed at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/velora-e2e-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& f) const { return (path / f).string(); }
};

// A CA, an intermediate, and leaves signed by the intermediate (made with the openssl program):
// leaf (localhost, 127.0.0.1), misnamed (other.example), client (client auth).
inline bool MakeCerts(const TempDir& d) {
  std::string p = d.path.string();
  std::string s =
      "set -e; cd " + p + "; "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 "
      "-subj /CN=TestRoot -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null; "
      "openssl req -newkey rsa:2048 -nodes -keyout int.key -out int.csr -subj /CN=TestInter "
      "2>/dev/null; "
      "printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=critical,keyCertSign,cRLSign\\n' > int.ext; "
      "openssl x509 -req -in int.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out int.pem "
      "-days 3650 -extfile int.ext 2>/dev/null; "
      "mk() { openssl req -newkey rsa:2048 -nodes -keyout $1.key -out $1.csr -subj /CN=$1 "
      "2>/dev/null; printf \"subjectAltName=$2\\nextendedKeyUsage=$3\\n\" > $1.ext; "
      "openssl x509 -req -in $1.csr -CA int.pem -CAkey int.key -CAcreateserial -out $1.pem "
      "-days 365 -extfile $1.ext 2>/dev/null; cat $1.pem int.pem > $1.chain.pem; }; "
      "mk leaf DNS:localhost,IP:127.0.0.1 serverAuth; "
      "mk misnamed DNS:other.example serverAuth; "
      "mk client DNS:client serverAuth,clientAuth; ";
  return Sh(s) == 0;
}

inline std::string CertFingerprint(const std::string& pem_path) {
  std::string cmd = "openssl x509 -in " + pem_path + " -outform DER | sha256sum | cut -d' ' -f1";
  FILE* f = popen(cmd.c_str(), "r");
  char buf[128] = {};
  if (f) {
    if (!fgets(buf, sizeof buf, f)) buf[0] = 0;
    pclose(f);
  }
  std::string s(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace velora::e2e
