// An h2mux server from an independent HTTP/2 implementation, for tests (header only): the
// python3-h2 script testdata/h2mux_server.py run as a child process.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvane::transport::mux::h2muxtest {

// Debian's python3, where python3-h2 is installed.
constexpr const char* kPython = "/usr/bin/python3";

// The python server as a child: its port, and its stdin (closing it stops the server).
class H2Server {
 public:
  H2Server() {
    const char* src = std::getenv("VELORA_SOURCE_DIR");
    const std::string script = std::string(src ? src : ".") +
                               "/core/Orvane/transport/mux/testdata/h2mux_server.py";
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl(kPython, kPython, script.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    if (f && fscanf(f, "%d", &port_) != 1) port_ = 0;
    if (f) fclose(f);
  }
  ~H2Server() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

inline bool HaveH2() {
  return std::system((std::string(kPython) + " -c 'import h2' >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace orvane::transport::mux::h2muxtest
