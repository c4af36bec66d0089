// Debian's openvpn as a server (a black box) in a network namespace of the test's own, reached
// from a second namespace over a veth pair; the test thread moves into that second namespace so
// that everything it starts (the engine, curl) is born there. Certificates and keys are made by
// the openssl program and `openvpn --genkey`. Needs root.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/peers.h"

namespace velora::e2e {

// A file that cannot be opened gives an empty string, so the wait loop in StartServer can poll the
// log from the start and simply find nothing yet.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A test asks SkipReason first, then calls Setup once, and only then starts servers, because both
// starters rely on the namespaces and files that Setup makes. The server processes run inside
// srv_, while the thread that called Setup stays in cli_ until the destructor runs.
class OpenVPNNet {
 public:
  // Has to equal the address Setup gives to s0, since the server configuration binds to it.
  static constexpr const char* kServerAddr = "10.202.0.2";
  static constexpr const char* kTunnelServer = "10.8.0.1";

  // An empty string means that the test can run.
  static std::string SkipReason() {
    if (geteuid() != 0) return "needs root for network namespaces and /dev/net/tun";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
    if (!HaveProgram("openvpn") && access("/usr/sbin/openvpn", X_OK) != 0) return "openvpn missing";
    if (!HaveProgram("ip") || !HaveProgram("openssl")) return "ip(8) or openssl missing";
    // Being root is not enough in some containers, so a namespace is really created and deleted.
    // The pid keeps parallel test processes from using the same name.
    const std::string probe = "vo-probe-" + std::to_string(getpid());
    if (Sh("ip netns add " + probe + " >/dev/null 2>&1 && ip netns del " + probe) != 0)
      return "cannot create network namespaces";
    return "";
  }

  // Makes the namespaces, the PKI and the keys; moves the calling thread into the client side.
  bool Setup() {
    // The names depend on the pid alone, so one process can hold one such network at a time.
    const std::string id = std::to_string(getpid());
    cli_ = "vo-cli-" + id;
    srv_ = "vo-srv-" + id;
    // Both names are already stored here, so the destructor also cleans up after a Setup that
    // fails partway.
    for (const auto& ns : {cli_, srv_})
      if (Sh("ip netns add " + ns) != 0) return false;
    for (const auto& c :
         {"ip -n " + cli_ + " link add c0 type veth peer name s0 netns " + srv_,
          "ip -n " + cli_ + " link set lo up", "ip -n " + srv_ + " link set lo up",
          "ip -n " + cli_ + " addr add 10.202.0.1/24 dev c0",
          "ip -n " + srv_ + " addr add 10.202.0.2/24 dev s0", "ip -n " + cli_ + " link set c0 up",
          "ip -n " + srv_ + " link set s0 up"}) {
      if (Sh(c) != 0) return false;
    }
    const std::string p = dir.path.string();
    // The shell function mk takes a file name, a common name and the extension lines, and signs
    // the result with the CA made just before. The noeku certificate has no extended key usage and
    // clientonly has clientAuth, so a test can present a server certificate of the wrong kind. The
    // v2 client key is wrapped with v2s.key, hence the order. The script check.sh succeeds only
    // for a file whose first two lines are alice and secret.
    const std::string pki =
        "set -e; cd " + p + "; "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
        "-out ca.crt -days 2 -subj /CN=velora-test-ca -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null; "
        "mk() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $1.key "
        "-out $1.csr -subj /CN=$2 2>/dev/null; printf \"$3\" > $1.ext; "
        "openssl x509 -req -in $1.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out $1.crt -days 2 "
        "-extfile $1.ext 2>/dev/null; }; "
        "mk server vpn.test 'keyUsage=digitalSignature\\nextendedKeyUsage=serverAuth\\n"
        "subjectAltName=DNS:vpn.test\\n'; "
        "mk noeku vpn.test 'keyUsage=digitalSignature\\nsubjectAltName=DNS:vpn.test\\n'; "
        "mk clientonly vpn.test 'keyUsage=digitalSignature\\nextendedKeyUsage=clientAuth\\n'; "
        "mk client client1 'keyUsage=digitalSignature\\nextendedKeyUsage=clientAuth\\n'; "
        "openvpn --genkey secret ta.key >/dev/null; "
        "openvpn --genkey tls-crypt-v2-server v2s.key >/dev/null; "
        "openvpn --genkey tls-crypt-v2-client v2c.key --tls-crypt-v2 v2s.key >/dev/null; "
        "printf '#!/bin/sh\\n[ \"$(head -1 $1)\" = alice ] && [ \"$(sed -n 2p $1)\" = secret ]\\n' "
        "> check.sh; chmod +x check.sh";
    if (Sh(pki) != 0) return false;
    int fd = open(("/run/netns/" + cli_).c_str(), O_RDONLY);
    if (fd < 0) return false;
    // Must be opened before setns, while this path still names the namespace to return to.
    home_ns_ = open("/proc/self/ns/net", O_RDONLY);
    // Only the calling thread moves. Threads and processes it starts later inherit the namespace,
    // but threads that already run stay where they are, so Setup comes before the engine is
    // started.
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
  }

  // Must run on the thread that called Setup, because setns brings back only the thread that calls
  // it. The thread leaves the client namespace before the names are deleted.
  ~OpenVPNNet() {
    server_ = Child();
    web_ = Child();
    if (home_ns_ >= 0) {
      (void)setns(home_ns_, CLONE_NEWNET);
      close(home_ns_);
    }
    for (const auto& ns : {cli_, srv_})
      if (!ns.empty()) Sh("ip netns del " + ns + " >/dev/null 2>&1");
  }

  std::string File(const std::string& name) const { return ReadAll(dir / name); }
  // The prefix covers one command: in "a | b" the shell would run b outside the server's
  // namespace.
  std::string InServer(const std::string& cmd) const { return "ip netns exec " + srv_ + " " + cmd; }
  const std::string& ServerNS() const { return srv_; }
  const std::string& ClientNS() const { return cli_; }

  // Starts the server with proto "udp" or "tcp" and the extra configuration lines; waits until
  // its tunnel device is up. The server certificate is `cert` (server, noeku, clientonly).
  bool StartServer(const std::string& proto, const std::string& extra, int port = 1194,
                   const std::string& cert = "server") {
    server_ = Child();
    const std::string p = dir.path.string();
    std::ofstream conf(p + "/server.conf");
    // Any proto other than "tcp" gives udp. The extra lines come last, after the fixed ones.
    conf << "dev tun\nproto " << (proto == "tcp" ? "tcp-server" : "udp") << "\nlocal "
         << kServerAddr << "\nport " << port << "\ntopology subnet\n"
         << "server 10.8.0.0 255.255.255.0\n"
         << "ca " << p << "/ca.crt\ncert " << p << "/" << cert << ".crt\nkey " << p << "/" << cert
         << ".key\ndh none\nverb 4\nscript-security 2\n"
         << "push \"dhcp-option DNS 10.8.0.1\"\n"
         << extra << "\n";
    // Flushes the text to disk before openvpn reads it.
    conf.close();
    (void)Sh("ip -n " + srv_ + " link del tun0 >/dev/null 2>&1");
    // A log left from an earlier start already holds the line awaited below and would report
    // success too soon.
    std::filesystem::remove(p + "/server.log");
    server_ = Child({"ip", "netns", "exec", srv_, "openvpn", "--config", p + "/server.conf", "--dev",
                     "tun0"},
                    p + "/server.log");
    // Up to 100 checks, 100 ms apart, give the server about ten seconds; a process that exits
    // early, for example over a bad option, ends the wait at once.
    for (int i = 0; i < 100; ++i) {
      if (ReadAll(p + "/server.log").find("Initialization Sequence Completed") != std::string::npos)
        return true;
      if (!server_.Running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string ServerLog() const { return ReadAll(dir / "server.log"); }
  // The ip program replaces itself with the command it runs, so this is the pid of openvpn and can
  // be signalled directly.
  pid_t ServerPid() const { return server_.pid(); }
  size_t ServerLogCount(const std::string& needle) const {
    const std::string log = ServerLog();
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

  // nginx on the server's tunnel address, answering "/hello".
  bool StartWeb(const std::string& body) {
    const std::string d = dir.path.string();
    std::ofstream conf(d + "/nginx.conf");
    // The body lands inside a quoted nginx string, so it must not contain a double quote or a
    // dollar sign. All temporary paths point into dir, and with no daemon or master there is a
    // single process to hold.
    conf << "daemon off; master_process off; worker_processes 1; pid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/nginx-error.log;\nevents { worker_connections 1024; }\n"
         << "http {\n access_log off;\n client_body_temp_path " << d << "/body; proxy_temp_path "
         << d << "/proxy;\n fastcgi_temp_path " << d << "/fcgi; uwsgi_temp_path " << d
         << "/uwsgi;\n scgi_temp_path " << d << "/scgi;\n server {\n  listen 8080;\n  root " << d
         << ";\n  location = /hello { return 200 \"" << body << "\"; }\n }\n}\n";
    conf.close();
    web_ = Child({"ip", "netns", "exec", srv_, "nginx", "-c", d + "/nginx.conf", "-p", d},
                 d + "/nginx.out");
    for (int i = 0; i < 50; ++i) {
      // The listen line names no address, so loopback inside the namespace answers even while no
      // tunnel is up.
      if (ShellOutput(InServer("curl -s http://127.0.0.1:8080/hello")) == body) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  TempDir dir;

 private:
  std::string cli_, srv_;
  int home_ns_ = -1;
  Child server_, web_;
};

}  // namespace velora::e2e
