// The SSH transport layer, client side (RFC 4253): the version exchange, the binary packet
// protocol over any engine stream, and key exchange with curve25519-sha256 (RFC 8731) including
// the strict key exchange extension (kex-strict-*-v00@openssh.com, sequence numbers restart at
// every NEWKEYS). A key exchange the server starts later is answered while writers wait.
//
// Runs on its connection's executor. One coroutine reads (ReadPacket); any number write
// (WritePacket), one packet at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/async/async.h"
#include "common/net/conn.h"
#include "transport/ssh/cipher.h"
#include "transport/ssh/keys.h"

namespace orvane::transport::ssh {

using net::Task;

// Message numbers (RFC 4250 section 4.1).
enum Msg : uint8_t {
  kMsgDisconnect = 1,
  kMsgIgnore = 2,
  kMsgUnimplemented = 3,
  kMsgDebug = 4,
  kMsgServiceRequest = 5,
  kMsgServiceAccept = 6,
  kMsgExtInfo = 7,
  kMsgKexInit = 20,
  kMsgNewKeys = 21,
  kMsgKexEcdhInit = 30,
  kMsgKexEcdhReply = 31,
  kMsgUserauthRequest = 50,
  kMsgUserauthFailure = 51,
  kMsgUserauthSuccess = 52,
  kMsgUserauthBanner = 53,
  kMsgUserauthPasswdChangeReq = 60,
  kMsgGlobalRequest = 80,
  kMsgRequestSuccess = 81,
  kMsgRequestFailure = 82,
  kMsgChannelOpen = 90,
  kMsgChannelOpenConfirmation = 91,
  kMsgChannelOpenFailure = 92,
  kMsgChannelWindowAdjust = 93,
  kMsgChannelData = 94,
  kMsgChannelExtendedData = 95,
  kMsgChannelEof = 96,
  kMsgChannelClose = 97,
  kMsgChannelRequest = 98,
  kMsgChannelSuccess = 99,
  kMsgChannelFailure = 100,
};

// The host-key algorithms offered when none are configured.
const std::vector<std::string>& DefaultHostKeyAlgorithms();

struct TransportConfig {
  // The identification line sent, without its line break.
  std::string client_version = "SSH-2.0-OpenSSH_8.0";
  // Offered in this order; empty: DefaultHostKeyAlgorithms().
  std::vector<std::string> host_key_algorithms;
  // Ciphers and MACs offered, in order; empty: CipherAlgorithms(), MacAlgorithms().
  std::vector<std::string> ciphers;
  std::vector<std::string> macs;
  // Accepts or refuses the server's host key (after its signature checked out); its error fails
  // the handshake as it is. Null: any key.
  std::function<Status(const PublicKey&)> check_host_key;
};

class Transport {
 public:
  Transport(net::ConnPtr conn, TransportConfig cfg);

  // The version exchange and the first key exchange.
  Task<Status> Handshake();
  // The next message above the transport layer (ignore, debug and unimplemented messages are
  // skipped, a key exchange is run, a disconnect ends with its reason).
  Task<Result<Bytes>> ReadPacket();
  Task<Status> WritePacket(std::span<const uint8_t> payload);
  Status Close() { return conn_->Close(); }

  const net::ConnPtr& Conn() const { return conn_; }
  std::span<const uint8_t> SessionId() const { return session_id_; }
  // The negotiated algorithms of the last key exchange: kex, host key, cipher and MAC each way.
  const std::vector<std::string>& Algorithms() const { return algorithms_; }
  // Key exchanges completed, the first included.
  int KeyExchanges() const { return key_exchanges_; }

 private:
  Task<Status> Fill(size_t n);
  Task<Result<std::string>> ReadLine();
  // The next packet, whatever its kind.
  Task<Result<Bytes>> ReadRaw();
  Task<Status> WriteLocked(std::span<const uint8_t> payload);
  // A key exchange in reply to (or starting with, for the first) the server's KEXINIT.
  Task<Status> Kex(Bytes server_init);
  Bytes MakeKexInit();

  net::ConnPtr conn_;
  TransportConfig cfg_;
  std::string server_version_;
  Bytes session_id_;
  std::vector<std::string> algorithms_;

  Bytes rbuf_;
  size_t rpos_ = 0, rend_ = 0;
  Bytes wbuf_;
  PacketCipherPtr reader_, writer_;
  uint32_t rseq_ = 0, wseq_ = 0;
  bool strict_ = false;
  bool first_kex_done_ = false;
  int key_exchanges_ = 0;
  async::Mutex write_mu_;
};

}  // namespace orvane::transport::ssh
