// Data packets from an OpenVPN server: the header, AEAD and CBC channels (fixed keys; the replay
// window sees every authentic packet), and the comp-lzo decoder with its output cap.
#include <cstdint>
#include <span>

#include "transport/openvpn/data.h"

namespace ov = orvane::transport::openvpn;

namespace {

ov::KeyMaterial Keys(size_t len) {
  ov::KeyMaterial k;
  for (size_t i = 0; i < 64; ++i) {
    k.send_hmac.push_back(static_cast<uint8_t>(i));
    k.recv_hmac.push_back(static_cast<uint8_t>(i + 1));
  }
  k.send_cipher.assign(len, 0x11);
  k.recv_cipher.assign(len, 0x22);
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto gcm = std::move(*ov::DataChannel::New(Keys(16), "AES-128-GCM", "SHA1", 7, 1));
  static auto chacha = std::move(*ov::DataChannel::New(Keys(32), "CHACHA20-POLY1305", "SHA1", 0xFFFFFF, 2));
  static auto cbc = std::move(*ov::DataChannel::New(Keys(32), "AES-256-CBC", "SHA256", 0xFFFFFF, 0));
  std::span<const uint8_t> in(data, size);
  (void)ov::DataPacketHeaderSize(in);
  (void)gcm->Decrypt(in);
  (void)chacha->Decrypt(in);
  (void)cbc->Decrypt(in);
  auto lzo = ov::LZOUnframe(in, 4096);
  if (lzo && in.size() > 1 && in[0] == 0x66 && lzo->size() > 4096) __builtin_trap();
  return 0;
}
