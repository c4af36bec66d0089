#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/ipv6.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "platform/tundev/tundev.h"

namespace velora::platform::tundev {

namespace asio = boost::asio;

namespace {

// The virtio network header that leads every packet of an adapter opened with IFF_VNET_HDR
// (little-endian fields; the default size of 10 bytes).
struct VnetHeader {
  uint8_t flags = 0;
  uint8_t gso_type = 0;
  uint16_t hdr_len = 0, gso_size = 0, csum_start = 0, csum_offset = 0;
};
static_assert(sizeof(VnetHeader) == 10);
constexpr uint8_t kVnetNeedsChecksum = 1;

orvane::Error SysErr(const char* what) {
  return orvane::Error::FromCode(std::error_code(errno, std::system_category()),
                                 std::string(what) + ": " + std::strerror(errno));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Status SetMtuAndUp(const std::string& name, uint32_t mtu) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return orvane::Fail(SysErr("socket"));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = static_cast<int>(mtu);
  if (::ioctl(s.get(), SIOCSIFMTU, &ifr) < 0) return orvane::Fail(SysErr("set mtu"));
  if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) < 0) return orvane::Fail(SysErr("get flags"));
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(s.get(), SIOCSIFFLAGS, &ifr) < 0) return orvane::Fail(SysErr("set flags"));
  return orvane::Ok();
}

Status AddAddress4(const std::string& name, const orvane::netip::Prefix& p) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return orvane::Fail(SysErr("socket"));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  sin->sin_family = AF_INET;
  auto b = p.addr().As4();
  std::memcpy(&sin->sin_addr, b.data(), 4);
  if (::ioctl(s.get(), SIOCSIFADDR, &ifr) < 0) return orvane::Fail(SysErr("set address"));
  uint32_t mask = p.Bits() == 0 ? 0 : htonl(~uint32_t{0} << (32 - p.Bits()));
  sin->sin_addr.s_addr = mask;
  if (::ioctl(s.get(), SIOCSIFNETMASK, &ifr) < 0) return orvane::Fail(SysErr("set netmask"));
  return orvane::Ok();
}

Status AddAddress6(const std::string& name, const orvane::netip::Prefix& p) {
  Fd s(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return orvane::Fail(SysErr("socket"));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(s.get(), SIOCGIFINDEX, &ifr) < 0) return orvane::Fail(SysErr("get index"));
  in6_ifreq r{};
  auto b = p.addr().As16();
  std::memcpy(&r.ifr6_addr, b.data(), 16);
  r.ifr6_prefixlen = static_cast<uint32_t>(p.Bits());
  r.ifr6_ifindex = ifr.ifr_ifindex;
  if (::ioctl(s.get(), SIOCSIFADDR, &r) < 0) return orvane::Fail(SysErr("set address"));
  return orvane::Ok();
}

class LinuxDevice final : public Device, public std::enable_shared_from_this<LinuxDevice> {
 public:
  LinuxDevice(int fd, std::string name, uint32_t mtu, bool vnet)
      : fd_(fd), name_(std::move(name)), mtu_(mtu), vnet_(vnet) {}
  ~LinuxDevice() override { (void)Close(); }

  std::string Name() const override { return name_; }
  uint32_t Mtu() const override { return mtu_; }

  void Start(const asio::any_io_executor& ex, PacketHandler on_packet) override {
    asio::post(ex, [self = shared_from_this(), ex, on_packet = std::move(on_packet)]() mutable {
      std::lock_guard lk(self->mu_);
      if (self->fd_ < 0) return;
      self->sd_ = std::make_unique<asio::posix::stream_descriptor>(ex, self->fd_);
      self->on_packet_ = std::move(on_packet);
      // With the virtio header a TCP segment may be up to 64 KiB whatever the MTU.
      self->buf_.resize(self->vnet_ ? sizeof(VnetHeader) + 65536 + 64 : self->mtu_ + 64);
      self->Arm();
    });
  }

  bool Write(std::span<const uint8_t> packet) override {
    int fd = fd_;
    if (fd < 0) return false;
    if (!vnet_)
      return ::write(fd, packet.data(), packet.size()) == static_cast<ssize_t>(packet.size());
    // A complete packet: no offload asked of the system.
    VnetHeader h{};
    iovec iov[2] = {{&h, sizeof h}, {const_cast<uint8_t*>(packet.data()), packet.size()}};
    return ::writev(fd, iov, 2) == static_cast<ssize_t>(sizeof h + packet.size());
  }

  Status Close() override {
    std::lock_guard lk(mu_);
    if (fd_ < 0) return orvane::Ok();
    int fd = fd_;
    fd_ = -1;
    if (sd_) {
      boost::system::error_code ec;
      sd_->cancel(ec);
      (void)sd_->release();
      sd_.reset();
    }
    ::close(fd);
    return orvane::Ok();
  }

 private:
  // Waits until the adapter has packets, then reads all there are before waiting again.
  void Arm() {
    sd_->async_wait(asio::posix::descriptor_base::wait_read,
                    [self = shared_from_this()](const boost::system::error_code& ec) {
                      if (ec) return;
                      for (int i = 0; i < 256; ++i) {
                        int fd = self->fd_;
                        if (fd < 0) return;
                        ssize_t n = ::read(fd, self->buf_.data(), self->buf_.size());
                        if (n <= 0) break;
                        if (!self->vnet_) {
                          self->on_packet_({self->buf_.data(), static_cast<size_t>(n)}, false);
                          continue;
                        }
                        if (static_cast<size_t>(n) <= sizeof(VnetHeader)) continue;
                        VnetHeader h;
                        std::memcpy(&h, self->buf_.data(), sizeof h);
                        // A segment of the system's own whose checksum it left to us; the
                        // segmentation it skipped needs nothing here, the stack takes segments
                        // of any size.
                        const bool trusted = h.flags & kVnetNeedsChecksum;
                        self->on_packet_({self->buf_.data() + sizeof h,
                                          static_cast<size_t>(n) - sizeof h},
                                         trusted);
                      }
                      std::lock_guard lk(self->mu_);
                      if (self->sd_) self->Arm();
                    });
  }

  std::atomic<int> fd_;
  std::string name_;
  uint32_t mtu_;
  const bool vnet_;  // every packet carries a virtio network header
  std::mutex mu_;
  std::unique_ptr<asio::posix::stream_descriptor> sd_;
  PacketHandler on_packet_;
  std::vector<uint8_t> buf_;
};

class Fake final : public FakeDevice, public std::enable_shared_from_this<Fake> {
 public:
  Fake(std::string name, uint32_t mtu) : name_(std::move(name)), mtu_(mtu) {}
  std::string Name() const override { return name_; }
  uint32_t Mtu() const override { return mtu_; }
  void Start(const asio::any_io_executor& ex, PacketHandler on_packet) override {
    std::lock_guard lk(mu_);
    ex_ = ex;
    on_packet_ = std::move(on_packet);
    started_ = true;
  }
  bool Write(std::span<const uint8_t> packet) override {
    std::function<void(std::span<const uint8_t>)> sink;
    {
      std::lock_guard lk(mu_);
      if (closed_ || packet.size() > mtu_) return false;
      sink = sink_;
    }
    if (sink) sink(packet);
    return true;
  }
  Status Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    return orvane::Ok();
  }
  void SetSink(std::function<void(std::span<const uint8_t>)> sink) override {
    std::lock_guard lk(mu_);
    sink_ = std::move(sink);
  }
  void Inject(std::vector<uint8_t> packet) override {
    std::lock_guard lk(mu_);
    if (!started_ || closed_) return;
    asio::post(ex_, [self = shared_from_this(), p = std::move(packet)] {
      PacketHandler h;
      {
        std::lock_guard lk(self->mu_);
        if (self->closed_) return;
        h = self->on_packet_;
      }
      h(p, false);
    });
  }

 private:
  std::string name_;
  uint32_t mtu_;
  std::mutex mu_;
  asio::any_io_executor ex_;
  PacketHandler on_packet_;
  std::function<void(std::span<const uint8_t>)> sink_;
  bool started_ = false, closed_ = false;
};

}  // namespace

Result<DevicePtr> Open(const Options& o) {
  if (o.file_descriptor != 0) return orvane::Fail("open tun by file descriptor is not supported");
  if (o.name.size() >= IFNAMSIZ) return orvane::Fail("tun name too long");
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return orvane::Fail(SysErr("open /dev/net/tun"));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (o.offload ? IFF_VNET_HDR : 0);
  std::strncpy(ifr.ifr_name, o.name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    auto e = SysErr("create tun");
    ::close(fd);
    return orvane::Fail(e);
  }
  if (o.offload) {
    int hdr = sizeof(VnetHeader);
    // Without these the header still comes with every packet, describing nothing.
    if (::ioctl(fd, TUNSETVNETHDRSZ, &hdr) == 0)
      (void)::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6);
  }
  std::string name = ifr.ifr_name;
  auto fail = [&](Status st) -> Result<DevicePtr> {
    ::close(fd);
    return orvane::Fail(st.error());
  };
  for (const auto& p : o.inet4_address)
    if (auto st = AddAddress4(name, p); !st) return fail(st);
  if (auto st = SetMtuAndUp(name, o.mtu); !st) return fail(st);
  for (const auto& p : o.inet6_address)
    if (auto st = AddAddress6(name, p); !st) return fail(st);
  return DevicePtr(std::make_shared<LinuxDevice>(fd, std::move(name), o.mtu, o.offload));
}

std::shared_ptr<FakeDevice> NewFake(std::string name, uint32_t mtu) {
  return std::make_shared<Fake>(std::move(name), mtu);
}

}  // namespace velora::platform::tundev
