// A tiny blocking HTTP client and core-script fixtures for the helper's tests and benchmarks.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "platform/pipe/helper_token.h"

namespace velora::helper::helper_test {

namespace beast = boost::beast;
namespace http = beast::http;

struct Reply {
  int status = 0;
  std::string body;
  http::fields headers;
  std::string Header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
};

struct Call {
  http::verb verb = http::verb::get;
  std::string target;
  std::string body;
  std::string content_type = "application/json";
  std::string host;  // empty: 127.0.0.1:<port>
  // The caller's token: by default the one that the helper on the port wrote for the user who
  // owns the socket; an empty text sends none.
  std::optional<std::string> token;
};

// Sends the call on a new connection; with `fd` (an unconnected IPv4 or IPv6 TCP socket, taken
// over) the connection is made from that socket, and so belongs to whoever created it.
inline Reply Send(uint16_t port, const Call& call, int fd = -1, bool v6 = false) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  if (fd >= 0) sock.assign(v6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), fd);
  if (v6) {
    sock.connect({boost::asio::ip::make_address_v6("::ffff:127.0.0.1"), port});
  } else {
    sock.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
  }
  http::request<http::string_body> req{call.verb, call.target, 11};
  req.set(http::field::host, call.host.empty() ? "127.0.0.1:" + std::to_string(port) : call.host);
  std::string token;
  if (call.token) {
    token = *call.token;
  } else {
    // A socket belongs to the user who made it.
    struct stat st {};
    if (::fstat(sock.native_handle(), &st) == 0) token = platform::ReadHelperToken(port, st.st_uid);
  }
  if (!token.empty()) req.set(platform::kHelperTokenHeader, token);
  if (!call.content_type.empty() && call.verb == http::verb::post) {
    req.set(http::field::content_type, call.content_type);
  }
  req.body() = call.body;
  req.prepare_payload();
  http::write(sock, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  Reply r;
  r.status = static_cast<int>(res.result_int());
  r.body = res.body();
  r.headers = res.base();
  return r;
}

// Runs `make` in a child process that has become uid and gid (no supplementary groups) and
// returns the descriptor it made, handed back over a socket pair; -1 when that failed. A socket
// made so is owned by that user, whoever holds it later.
inline int MakeFdAs(uid_t uid, gid_t gid, const std::function<int()>& make) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(sv[0]);
    // Raw calls: they change this one thread, which is all the child has.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
      ::_exit(1);
    }
    int fd = make();
    if (fd < 0) ::_exit(2);
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    ::_exit(::sendmsg(sv[1], &msg, 0) == 1 ? 0 : 3);
  }
  ::close(sv[1]);
  int got = -1;
  if (pid > 0) {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    if (::recvmsg(sv[0], &msg, MSG_CMSG_CLOEXEC) == 1) {
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      if (c && c->cmsg_type == SCM_RIGHTS) std::memcpy(&got, CMSG_DATA(c), sizeof(int));
    }
    ::waitpid(pid, nullptr, 0);
  }
  ::close(sv[0]);
  return got;
}

// An unconnected TCP socket owned by uid.
inline int TcpSocketAs(uid_t uid, gid_t gid, bool v6 = false) {
  return MakeFdAs(uid, gid, [v6] { return ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0); });
}

inline std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  char* made = ::mkdtemp(tmpl.data());
  return made ? std::filesystem::path(made) : std::filesystem::path();
}

inline void write_executable(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), 0755);
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace velora::helper::helper_test
