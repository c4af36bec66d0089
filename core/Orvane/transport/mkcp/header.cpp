#include "transport/mkcp/header.h"

#include <algorithm>
#include <cctype>
#include <random>
#include <string>

#include "common/bytes/endian.h"
#include "common/strings/strings.h"

namespace orvane::transport::mkcp {

namespace {

uint16_t Random16() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<uint16_t>(rng());
}

class NoopHeader final : public PacketHeader {
 public:
  void Serialize(std::span<uint8_t>) override {}
  size_t Size() const override { return 0; }
};

class SrtpHeader final : public PacketHeader {
 public:
  explicit SrtpHeader(uint16_t number) : number_(number) {}
  void Serialize(std::span<uint8_t> b) override {
    ++number_;
    bytes::StoreBE16(b.data(), header_);
    bytes::StoreBE16(b.data() + 2, number_);
  }
  size_t Size() const override { return 4; }

 private:
  uint16_t header_ = 0xB5E8;
  uint16_t number_;
};

class UtpHeader final : public PacketHeader {
 public:
  void Serialize(std::span<uint8_t> b) override {
    bytes::StoreBE16(b.data(), connection_id_);
    b[2] = header_;
    b[3] = extension_;
  }
  size_t Size() const override { return 4; }

 private:
  uint8_t header_ = 1, extension_ = 0;
  uint16_t connection_id_ = Random16();
};

class WechatVideoHeader final : public PacketHeader {
 public:
  void Serialize(std::span<uint8_t> b) override {
    ++sn_;
    b[0] = 0xa1;
    b[1] = 0x08;
    bytes::StoreBE32(b.data() + 2, sn_);
    static constexpr uint8_t kTail[] = {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
    std::copy(std::begin(kTail), std::end(kTail), b.begin() + 6);
  }
  size_t Size() const override { return 13; }

 private:
  uint32_t sn_ = Random16();
};

class DtlsHeader final : public PacketHeader {
 public:
  explicit DtlsHeader(uint16_t epoch) : epoch_(epoch) {}
  void Serialize(std::span<uint8_t> b) override {
    b[0] = 0x17;
    b[1] = 0xfe;
    b[2] = 0xfd;
    bytes::StoreBE16(b.data() + 3, epoch_);
    b[5] = 0;
    b[6] = 0;
    bytes::StoreBE32(b.data() + 7, sequence_);
    bytes::StoreBE16(b.data() + 11, length_);
    ++sequence_;
    uint16_t next = static_cast<uint16_t>(length_ + 17);
    length_ = next > 100 ? static_cast<uint16_t>(length_ - 33) : next;
  }
  size_t Size() const override { return 13; }

 private:
  uint16_t epoch_;
  uint16_t length_ = 17;
  uint32_t sequence_ = 0;
};

class WireguardHeader final : public PacketHeader {
 public:
  void Serialize(std::span<uint8_t> b) override {
    b[0] = 0x04;
    b[1] = b[2] = b[3] = 0;
  }
  size_t Size() const override { return 4; }
};

}  // namespace

PacketHeaderPtr NewSrtpHeader(uint16_t number) { return std::make_unique<SrtpHeader>(number); }
PacketHeaderPtr NewDtlsHeader(uint16_t epoch) { return std::make_unique<DtlsHeader>(epoch); }

PacketHeaderPtr NewPacketHeader(std::string_view name) {
  const std::string n = strings::ToLower(name);
  if (n == "srtp") return NewSrtpHeader(Random16());
  if (n == "utp") return std::make_unique<UtpHeader>();
  if (n == "wechat-video" || n == "wechat") return std::make_unique<WechatVideoHeader>();
  if (n == "dtls") return NewDtlsHeader(Random16());
  if (n == "wireguard") return std::make_unique<WireguardHeader>();
  return std::make_unique<NoopHeader>();
}

}  // namespace orvane::transport::mkcp
