#include "tests/e2e/seams/seams.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace velora::seams {

bool ReadHttpHead(int fd, std::string& head) {
  char buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    head.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {

void Replace(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// A socket of the type bound to 127.0.0.1:port (0: any free port); -1 when the bind failed.
int BindLoopback(int type, int port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  if (type == SOCK_STREAM) ::listen(fd, 128);
  return fd;
}

int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Wakes a thread blocked in accept or recv on the descriptor.
void Wake(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void Join(std::thread& t) {
  if (t.joinable()) t.join();
}

std::vector<std::string> ForwardedLogs(testing::CoreDriver& core) {
  std::vector<std::string> out;
  for (const auto& batch : core.Batches())
    for (const auto& e : batch) {
      const auto& o = e.as_object();
      if (o.at("type") != json::value("log")) continue;
      out.emplace_back(o.at("data").as_object().at("Payload").as_string());
    }
  return out;
}

}  // namespace

// --- Fixture -------------------------------------------------------------------------------------

Fixture::Fixture() : mixed(e2e::FreePort(e2e::Listen::kTcpAndUdp)) {}

Fixture::~Fixture() = default;

std::string Fixture::Apply(const std::string& profile, json::object setup_args,
                           Listeners listeners) {
  std::string text = profile;
  Replace(text, "{mixed}", std::to_string(mixed));
  Replace(text, "{home}", home.path.string());
  e2e::WriteFile(home / "config.yaml", text);
  EXPECT_EQ(Result("startLog"), json::value(true));
  EXPECT_EQ(Result("initBrannoc", json::object{{"home-dir", home.path.string()}}),
            json::value(true));
  json::value setup = Result("setupConfig", json::value(std::move(setup_args)));
  std::string answer = setup.is_string() ? std::string(setup.as_string()) : json::serialize(setup);
  if (listeners == Listeners::kStart) {
    EXPECT_EQ(Result("startListener"), json::value(true));
    return answer;
  }
  auto started = Call("startListener");
  EXPECT_TRUE(started.contains("error")) << json::serialize(started);
  if (started.contains("error")) answer += "; " + json::serialize(started.at("error"));
  return answer;
}

json::object Fixture::Call(const std::string& method, const std::optional<json::value>& args) {
  return core.Invoke(method, args);
}

json::value Fixture::Result(const std::string& method, const std::optional<json::value>& args) {
  auto answer = Call(method, args);
  EXPECT_TRUE(answer.contains("result")) << method << ": " << json::serialize(answer);
  return answer.contains("result") ? answer.at("result") : json::value();
}

std::vector<std::string> Fixture::Logs() { return ForwardedLogs(core); }

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds step) {
  return e2e::WaitUntil(done, limit, step);
}

bool Fixture::WaitLog(const std::string& needle, std::chrono::milliseconds limit) {
  return WaitUntil(
      [&] {
        for (const auto& line : Logs())
          if (line.find(needle) != std::string::npos) return true;
        return false;
      },
      limit);
}

size_t Fixture::CountLog(const std::string& needle) {
  // The core forwards its lines in order: once the line of this forceGc has arrived, every line
  // logged before it has too.
  const std::string gc = "[APP] request force GC";
  auto count_gc = [&] {
    auto lines = Logs();
    return std::count(lines.begin(), lines.end(), gc);
  };
  const auto before = count_gc();
  Result("forceGc");
  (void)WaitUntil([&] { return count_gc() > before; });
  size_t n = 0;
  for (const auto& line : Logs())
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

// --- AcceptLoop ----------------------------------------------------------------------------------

void AcceptLoop::Start(int listen_fd, Accepted accepted) {
  listen_fd_ = listen_fd;
  accept_ = std::thread([this, accepted = std::move(accepted)] {
    while (!stop_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop_) return;
        continue;
      }
      auto work = accepted(fd);
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      workers_.emplace_back(std::move(work));
    }
  });
}

AcceptLoop::~AcceptLoop() {
  stop_ = true;
  Wake(listen_fd_);
  Join(accept_);
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) Wake(fd);
  }
  for (auto& w : workers_) Join(w);
  for (int fd : fds_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void AcceptLoop::Adopt(int fd) {
  std::lock_guard lock(mu_);
  fds_.push_back(fd);
}

// --- RecordingServer -----------------------------------------------------------------------------

RecordingServer::Rule RecordingServer::Http(const std::string& body, const std::string& status,
                                            const std::string& extra_headers) {
  Rule r;
  r.reply = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
  return r;
}

RecordingServer::RecordingServer(Rule rule) : rule_(std::move(rule)) {
  int listen_fd = BindLoopback(SOCK_STREAM, 0);
  port_ = PortOf(listen_fd);
  loop_.Start(listen_fd, [this](int fd) -> std::function<void()> {
    std::lock_guard lock(mu_);
    received_.emplace_back();
    return [this, fd, i = received_.size() - 1] { Serve(fd, i); };
  });
}

RecordingServer::~RecordingServer() = default;

void RecordingServer::Serve(int fd, size_t index) {
  bool replied = false;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    {
      std::lock_guard lock(mu_);
      received_[index].append(buf, static_cast<size_t>(n));
    }
    if (rule_.echo) {
      if (!WriteAll(fd, std::string_view(buf, static_cast<size_t>(n)))) break;
    } else if (!rule_.reply.empty() && !replied) {
      replied = true;
      WriteAll(fd, rule_.reply);
      if (rule_.close_after_reply) {
        ::shutdown(fd, SHUT_WR);
      }
    }
  }
  ::shutdown(fd, SHUT_RDWR);
}

std::string RecordingServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> RecordingServer::Received() {
  std::lock_guard lock(mu_);
  return received_;
}

int RecordingServer::Connections() {
  std::lock_guard lock(mu_);
  return static_cast<int>(received_.size());
}

bool RecordingServer::WaitConnections(int n, std::chrono::milliseconds limit) {
  return WaitUntil([&] { return Connections() >= n; }, limit, 10ms);
}

// --- FakeDns -------------------------------------------------------------------------------------

FakeDns::FakeDns(std::string default_a, std::map<std::string, std::string> table)
    : default_a_(std::move(default_a)), table_(std::move(table)) {
  int tcp_fd = -1;
  for (int attempt = 0; attempt < 50 && udp_fd_ < 0; ++attempt) {
    tcp_fd = BindLoopback(SOCK_STREAM, 0);
    port_ = PortOf(tcp_fd);
    udp_fd_ = BindLoopback(SOCK_DGRAM, port_);
    if (udp_fd_ < 0) ::close(tcp_fd);
  }
  udp_ = std::thread([this] {
    char buf[4096];
    while (!stop_) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(udp_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) {
        if (stop_) return;
        continue;
      }
      std::string answer = Answer(std::string(buf, static_cast<size_t>(n)));
      if (!answer.empty())
        ::sendto(udp_fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  tcp_.Start(
      tcp_fd, [this](int fd) -> std::function<void()> { return [this, fd] { ServeTcp(fd); }; });
}

FakeDns::~FakeDns() {
  stop_ = true;
  Wake(udp_fd_);
  Join(udp_);
  ::close(udp_fd_);
}

void FakeDns::ServeTcp(int fd) {
  std::string in;
  char buf[4096];
  for (;;) {
    while (in.size() >= 2) {
      size_t len = (static_cast<uint8_t>(in[0]) << 8) | static_cast<uint8_t>(in[1]);
      if (in.size() < 2 + len) break;
      std::string answer = Answer(in.substr(2, len));
      in.erase(0, 2 + len);
      if (answer.empty()) continue;
      std::string framed;
      framed.push_back(static_cast<char>(answer.size() >> 8));
      framed.push_back(static_cast<char>(answer.size() & 0xff));
      framed += answer;
      if (!WriteAll(fd, framed)) return;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
  }
}

std::string FakeDns::Answer(const std::string& q) {
  if (q.size() < 12) return "";
  size_t pos = 12;
  std::string name;
  while (pos < q.size()) {
    size_t len = static_cast<uint8_t>(q[pos]);
    if (len == 0 || len > 63 || pos + 1 + len > q.size()) break;
    if (!name.empty()) name.push_back('.');
    for (size_t i = 0; i < len; ++i)
      name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(q[pos + 1 + i]))));
    pos += 1 + len;
  }
  if (pos + 5 > q.size() || q[pos] != 0) return "";
  const size_t question_end = pos + 5;
  const int qtype = (static_cast<uint8_t>(q[pos + 1]) << 8) | static_cast<uint8_t>(q[pos + 2]);
  const char* type_name = qtype == 1 ? "A" : qtype == 28 ? "AAAA" : "OTHER";
  std::string address;
  {
    std::lock_guard lock(mu_);
    queries_.push_back(name + "/" + type_name);
    auto it = table_.find(name);
    address = it != table_.end() ? it->second : default_a_;
  }
  in_addr ip{};
  const bool answer_a = qtype == 1 && ::inet_pton(AF_INET, address.c_str(), &ip) == 1;
  std::string out = q.substr(0, 2);
  out += std::string("\x81\x80", 2);  // a response, recursion desired and available, no error
  out += std::string("\x00\x01", 2);
  out += answer_a ? std::string("\x00\x01", 2) : std::string("\x00\x00", 2);
  out += std::string(4, '\0');
  out += q.substr(12, question_end - 12);
  if (answer_a) {
    out += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
    out.append(reinterpret_cast<const char*>(&ip), 4);
  }
  return out;
}

std::string FakeDns::Udp() const { return "udp://127.0.0.1:" + std::to_string(port_); }
std::string FakeDns::Tcp() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> FakeDns::Queries() {
  std::lock_guard lock(mu_);
  return queries_;
}

bool FakeDns::Asked(const std::string& name) {
  for (const auto& q : Queries())
    if (q.substr(0, q.find('/')) == name) return true;
  return false;
}

// --- FakeConnectProxy ----------------------------------------------------------------------------

FakeConnectProxy::FakeConnectProxy() {
  int listen_fd = BindLoopback(SOCK_STREAM, 0);
  port_ = PortOf(listen_fd);
  loop_.Start(
      listen_fd, [this](int fd) -> std::function<void()> { return [this, fd] { Serve(fd); }; });
}

FakeConnectProxy::~FakeConnectProxy() = default;

void FakeConnectProxy::Serve(int fd) {
  std::string head;
  char buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || head.size() > 65536) return;
    head.append(buf, static_cast<size_t>(n));
  }
  const size_t end = head.find("\r\n\r\n") + 4;
  std::string rest = head.substr(end);
  std::string line = head.substr(0, head.find("\r\n"));
  if (line.rfind("CONNECT ", 0) != 0) {
    WriteAll(fd, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  std::string target = line.substr(8, line.find(' ', 8) - 8);
  {
    std::lock_guard lock(mu_);
    targets_.push_back(target);
  }
  const size_t colon = target.rfind(':');
  std::string host = target.substr(0, colon), port = target.substr(colon + 1);
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  int up = -1;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) {
    for (auto* ai = res; ai && up < 0; ai = ai->ai_next) {
      int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, 0);
      if (::connect(s, ai->ai_addr, ai->ai_addrlen) == 0)
        up = s;
      else
        ::close(s);
    }
    ::freeaddrinfo(res);
  }
  if (up < 0) {
    WriteAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  loop_.Adopt(up);
  WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
  if (!rest.empty()) WriteAll(up, rest);
  pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
  bool open[2] = {true, true};
  while ((open[0] || open[1]) && !loop_.stopping()) {
    if (::poll(p, 2, 200) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        open[i] = false;
        p[i].fd = -1;
        ::shutdown(i == 0 ? up : fd, SHUT_WR);
        continue;
      }
      if (!WriteAll(i == 0 ? up : fd, std::string_view(buf, static_cast<size_t>(n)))) {
        open[0] = open[1] = false;
      }
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  ::shutdown(up, SHUT_RDWR);
}

std::vector<std::string> FakeConnectProxy::Targets() {
  std::lock_guard lock(mu_);
  return targets_;
}

// --- Probes --------------------------------------------------------------------------------------

CurlOutcome CurlVia(int proxy_port, const std::string& url, int max_seconds) {
  std::string cmd = "curl -s --max-time " + std::to_string(max_seconds) +
                    " --noproxy '' -x http://127.0.0.1:" + std::to_string(proxy_port) + " '" + url +
                    "'";
  CurlOutcome out;
  auto start = std::chrono::steady_clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.body.append(buf, n);
  int status = ::pclose(p);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::string HttpGetVia(int proxy_port, const std::string& url, int max_seconds) {
  auto r = CurlVia(proxy_port, url, max_seconds);
  return r.exit_code == 0 ? r.body : "";
}

int Socks5Connect(int proxy_port, const std::string& host, int port) {
  int fd = ConnectLoopback(proxy_port);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto fail = [&] {
    ::close(fd);
    return -1;
  };
  if (!WriteAll(fd, std::string("\x05\x01\x00", 3))) return fail();
  unsigned char greet[2];
  if (::recv(fd, greet, 2, MSG_WAITALL) != 2 || greet[0] != 5 || greet[1] != 0) return fail();
  std::string req("\x05\x01\x00", 3);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    req.push_back('\x01');
    req.append(reinterpret_cast<const char*>(&v4), 4);
  } else {
    req.push_back('\x03');
    req.push_back(static_cast<char>(host.size()));
    req += host;
  }
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xff));
  if (!WriteAll(fd, req)) return fail();
  unsigned char head[4];
  if (::recv(fd, head, 4, MSG_WAITALL) != 4 || head[1] != 0) return fail();
  size_t rest = head[3] == 1 ? 6 : head[3] == 4 ? 18 : 0;
  if (head[3] == 3) {
    unsigned char len;
    if (::recv(fd, &len, 1, MSG_WAITALL) != 1) return fail();
    rest = len + 2u;
  }
  std::string skip(rest, '\0');
  if (rest && ::recv(fd, skip.data(), rest, MSG_WAITALL) != static_cast<ssize_t>(rest))
    return fail();
  tv = {0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string Exchange(int fd, const std::string& out, size_t max, std::chrono::milliseconds limit) {
  if (!WriteAll(fd, out)) return "";
  std::string in;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[16384];
  while (in.size() < max) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, max - in.size()), 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  return in;
}

bool EchoesThroughSocks(int mixed, int echo_port, size_t size) {
  int fd = Socks5Connect(mixed, "127.0.0.1", echo_port);
  if (fd < 0) return false;
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  std::thread writer([&] {
    for (size_t off = 0; off < size;) {
      ssize_t n = ::send(fd, data.data() + off, std::min<size_t>(size - off, 64 << 10), MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  });
  std::string got;
  got.reserve(size);
  char buf[64 << 10];
  while (got.size() < size) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  return got == data;
}

int Socks5UdpAssociate(int proxy_port, sockaddr_in& relay) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(proxy_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  unsigned char r[10];
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      !WriteAll(fd, {"\x05\x01\x00", 3}) || ::recv(fd, r, 2, MSG_WAITALL) != 2 || r[1] != 0 ||
      !WriteAll(fd, {"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10}) ||
      ::recv(fd, r, 10, MSG_WAITALL) != 10 || r[1] != 0 || r[3] != 1) {
    ::close(fd);
    return -1;
  }
  relay = {};
  relay.sin_family = AF_INET;
  std::memcpy(&relay.sin_addr, r + 4, 4);
  std::memcpy(&relay.sin_port, r + 8, 2);
  if (relay.sin_addr.s_addr == 0) relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return fd;
}

std::vector<RequestReport> RequestReports(testing::CoreDriver& core) {
  std::vector<RequestReport> out;
  for (const auto& batch : core.Batches())
    for (const auto& e : batch) {
      const auto& o = e.as_object();
      if (o.at("type") != json::value("request")) continue;
      const auto& d = o.at("data").as_object();
      out.push_back({d, d.at("metadata").as_object()});
    }
  return out;
}

std::string TextOf(const json::object& o, const char* k) {
  auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::string ChainOf(const json::object& data) {
  std::string chain;
  for (const auto& c : data.at("chains").as_array())
    chain += (chain.empty() ? "" : ",") + std::string(c.as_string());
  return chain;
}

}  // namespace velora::seams
