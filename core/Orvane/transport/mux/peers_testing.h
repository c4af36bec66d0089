// Servers from independent implementations for tests (header only), run as child processes: the
// python3-h2 h2mux server (testdata/h2mux_server.py) and the Go smux/yamux server
// (testdata/goserver, built with Debian's Go libraries when they are installed).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace orvane::transport::mux::peertest {

// Debian's python3, where python3-h2 is installed.
constexpr const char* kPython = "/usr/bin/python3";

// A test server as a child process that prints its port first; closing its stdin stops it.
class ChildServer {
 public:
  explicit ChildServer(std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    if (f && fscanf(f, "%d", &port_) != 1) port_ = 0;
    if (f) fclose(f);
  }
  ~ChildServer() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// The source tree (tests run from it, or are told where it is).
inline std::string SourceDir() {
  const char* src = std::getenv("VELORA_SOURCE_DIR");
  return src ? src : ".";
}

// The python3-h2 server.
class H2Server : public ChildServer {
 public:
  H2Server()
      : ChildServer({kPython, SourceDir() + "/core/Orvane/transport/mux/testdata/h2mux_server.py"}) {}
};

inline bool HaveH2() {
  return std::system((std::string(kPython) + " -c 'import h2' >/dev/null 2>&1").c_str()) == 0;
}

// Builds the Go server into dir; its path, or "" when Go or its smux/yamux libraries are missing.
inline std::string BuildGoServer(const std::string& dir) {
  const std::string out = dir + "/muxserver";
  const std::string cmd = "cd " + dir + " && GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE=" +
                          dir + "/cache GOFLAGS= go build -o " + out + " " + SourceDir() +
                          "/core/Orvane/transport/mux/testdata/goserver/main.go >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0 ? out : std::string();
}

}  // namespace orvane::transport::mux::peertest
