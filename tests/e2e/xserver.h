// A private X server for a test (Xvfb, its display number read back through -displayfd), with a
// window manager on request. Tests that need a real display start one, so they never touch the
// machine's own session.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace velora::xtest {

class XServer {
 public:
  explicit XServer(bool windowManager = false, const char* screen = "1280x800x24") {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::string fd = std::to_string(fds[1]);
    xvfb_ = Spawn({"Xvfb", "-displayfd", fd, "-nolisten", "tcp", "-screen", "0", screen}, {},
                  fds[1]);
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    std::string num;
    while (::poll(&p, 1, 20000) > 0) {
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      num += c;
    }
    ::close(fds[0]);
    if (num.empty()) return;
    display_ = ":" + num;
    if (windowManager && !StartWindowManager()) display_.clear();
  }
  ~XServer() {
    for (pid_t pid : {wm_, xvfb_}) {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // Empty when the server (or its window manager) could not be started.
  const std::string& Display() const { return display_; }

 private:
  static pid_t Spawn(const std::vector<std::string>& args, const std::string& display,
                     int keep_fd = -1) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    (void)keep_fd;
    if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }

  // Starts openbox and waits until it manages windows: a probe window is mapped and must show up
  // in the window manager's client list (root-window properties it sets during start-up come
  // before it manages windows, and a window mapped in between may never be managed).
  bool StartWindowManager() {
    wm_ = Spawn({"openbox", "--sm-disable"}, display_);
    xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return false;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const char* name = "_NET_CLIENT_LIST";
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    xcb_window_t probe = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    bool managed = false;
    for (int i = 0; atom && i < 400 && !managed; ++i) {
      // Mapped again while unmanaged: a map request made before the manager took over is lost.
      if (i % 20 == 0) xcb_map_window(c, probe);
      xcb_flush(c);
      auto* r = xcb_get_property_reply(
          c, xcb_get_property(c, 0, screen->root, atom->atom, XCB_ATOM_WINDOW, 0, 1024), nullptr);
      if (r) {
        auto* ids = static_cast<xcb_window_t*>(xcb_get_property_value(r));
        int n = xcb_get_property_value_length(r) / 4;
        for (int k = 0; k < n; ++k) managed |= ids[k] == probe;
      }
      free(r);
      if (!managed) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    free(atom);
    xcb_destroy_window(c, probe);
    xcb_flush(c);
    xcb_disconnect(c);
    return managed;
  }

  pid_t xvfb_ = -1, wm_ = -1;
  std::string display_;
};

}  // namespace velora::xtest
