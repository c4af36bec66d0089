// A tiny STUN server for tests on loopback: answers every Binding request on its UDP port with a
// Binding success carrying the sender's address as XOR-MAPPED-ADDRESS (RFC 8489, section 14.2),
// written here byte by byte rather than with the engine's encoder, so that the engine's reader is
// checked against an independent writer. Counts the requests it answered.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

namespace velora::e2e {

class StunFixture {
 public:
  // Binds 127.0.0.1:port (0: any free port).
  explicit StunFixture(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~StunFixture() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int Port() const { return port_; }
  int Answered() const { return answered_.load(); }

 private:
  void Loop() {
    uint8_t in[1500];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      // A Binding request: type 0x0001, the magic cookie, a whole message.
      if (n < 20 || in[0] != 0x00 || in[1] != 0x01) continue;
      if (in[4] != 0x21 || in[5] != 0x12 || in[6] != 0xA4 || in[7] != 0x42) continue;
      uint8_t out[32];
      out[0] = 0x01, out[1] = 0x01;  // Binding success
      out[2] = 0x00, out[3] = 12;    // one attribute of 4 + 8 bytes
      std::memcpy(out + 4, in + 4, 16);  // cookie and transaction id as asked
      out[20] = 0x00, out[21] = 0x20;    // XOR-MAPPED-ADDRESS
      out[22] = 0x00, out[23] = 8;
      out[24] = 0x00, out[25] = 0x01;  // IPv4
      const uint16_t port = ntohs(from.sin_port) ^ 0x2112;
      out[26] = static_cast<uint8_t>(port >> 8), out[27] = static_cast<uint8_t>(port);
      const uint32_t ip = ntohl(from.sin_addr.s_addr) ^ 0x2112A442;
      out[28] = static_cast<uint8_t>(ip >> 24), out[29] = static_cast<uint8_t>(ip >> 16);
      out[30] = static_cast<uint8_t>(ip >> 8), out[31] = static_cast<uint8_t>(ip);
      ::sendto(fd_, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&from), fl);
      ++answered_;
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace velora::e2e
