// One OpenVPN 2.x client session over one packet transport (a connected UDP socket, or a TCP
// stream whose packets carry a 2-byte length). The session runs the reliable control channel
// (`ControlChannel`, control.h: acknowledgements, in-order delivery; the session retransmits once
// a second over UDP), TLS over it
// (OpenSSL through memory BIOs), key method 2 and the push request, then carries IP packets on
// the data channel and follows the server's renegotiations (a new TLS session and new keys per
// key id; the previous key keeps sending until the server uses the new one, and keeps decrypting
// for the transition window).
//
// Every operation runs on the executor of the packet transport; callers elsewhere hop there first.
// Tasks of a client: the demultiplexer (control packets to the control queue, every other packet to
// the data queue; a full queue stalls the reading of every further packet, nothing is dropped for
// lack of room) and, after the handshake, the control watcher.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>

#include "common/async/async.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "transport/openvpn/config.h"
#include "transport/openvpn/control.h"
#include "transport/openvpn/data.h"
#include "transport/openvpn/keys.h"
#include "transport/openvpn/push.h"

namespace orvane::transport::openvpn {

// One packet per datagram of a UDP socket, to and from the server's address only.
PacketIOPtr NewDatagramPacketIO(net::PacketConnPtr conn, netip::AddrPort remote);
// Each packet behind a 2-byte big-endian length on a stream.
PacketIOPtr NewStreamPacketIO(net::ConnPtr conn);

class Client : public std::enable_shared_from_this<Client> {
 public:
  static Result<std::shared_ptr<Client>> New(const ClientConfig& cfg, PacketIOPtr io,
                                             clock::ClockPtr clock);
  ~Client();

  const Executor& GetExecutor() const { return ex_; }

  // Hard reset, TLS, key method 2, push request; installs the data channel and starts the control
  // watcher. Returns the push reply.
  Task<Result<PushReply>> Handshake(context::Context ctx);

  Task<Status> WriteIPPacket(std::span<const uint8_t> ip);
  // The packets of one batch, sealed and handed to the transport together.
  Task<Status> WriteIPPackets(std::span<const std::span<const uint8_t>> ips);
  Task<Status> WritePing();
  // The next IP packet; undecryptable packets and pings are skipped.
  Task<Result<Bytes>> ReadIPPacket();

  clock::Duration SinceSend() const;
  clock::Duration SinceReceive() const;
  // Why the control watcher ended the session (nil while it runs).
  Error LastRekeyError() const;

  Status Close();
  bool IsClosed() const { return closed_; }

  // For tests and logs.
  int Renegotiations() const { return renegotiations_; }
  uint8_t CurrentKeyID() const { return ctl_->KeyID(); }
  bool SawDataV2() const { return saw_data_v2_; }
  // Packets that arrived LZO-compressed and were decompressed.
  int Decompressed() const { return decompressed_; }
  // The key id of every epoch, the first (0) included.
  const std::vector<uint8_t>& KeyIDs() const { return key_ids_; }
  const std::string& NegotiatedCipher() const { return negotiated_cipher_; }
  const PushReply& Push() const { return push_; }
  // Push replies taken in after the handshake (with or after a renegotiation).
  int SessionPushes() const { return session_pushes_; }
  const std::string& AuthPassword() const { return auth_pass_; }

 private:
  Client(const ClientConfig& cfg, PacketIOPtr io, clock::ClockPtr clock);

  Task<void> Demux();
  Task<void> Watch();
  // Begins the control channel's epoch of key_id (and notes the key id).
  void StartEpoch(uint8_t key_id);

  Status NewTLS();
  Task<Status> TLSFlush(const context::Context& ctx);
  // Runs the TLS handshake and key method 2 on the current epoch; sets km_ and server_.
  Task<Status> TLSHandshake(const context::Context& ctx);
  // Reads TLS plaintext until pred(plain_) holds.
  Task<Status> ReadPlain(const context::Context& ctx, const std::function<bool()>& done,
                         const std::function<Task<Status>()>& on_idle = nullptr);
  Task<Status> KeyExchange(const context::Context& ctx, bool first);
  // staged_at: when the soft reset arrived (the ending key's window counts from then).
  Task<Status> Renegotiate(uint8_t key_id, clock::TimePoint staged_at);
  // Takes in the push replies that arrived outside the push request (merged into the reply in
  // force; a pushed auth token replaces the password); fails on a session-ending message.
  Status TakeSessionPush();
  // A part of a push reply that came without its end: its auth-pending wait applies to the
  // current key, and a continued reply must be completed by the rekey wait deadline.
  void NotePartialPush(PushReply& part);
  // The auth-pending end for the current key, else the continuation deadline, whichever is
  // earlier; zero when neither is set.
  clock::TimePoint ControlDeadline() const;
  // Now plus the rekey timeout, or the staged retiring deadline when that is later.
  clock::TimePoint RekeyWaitDeadline() const;
  Status InstallData(const KeyMaterial& km);
  Task<Status> WriteData(std::span<const uint8_t> payload);
  // Waits while the data channel cannot send (the previous key ended before the new one came).
  Task<Status> SendReady();

  ClientConfig cfg_;
  PacketIOPtr io_;
  clock::ClockPtr clock_;
  Executor ex_;
  ControlCryptorPtr crypt_;
  std::shared_ptr<async::Channel<Bytes>> control_q_, data_q_;

  std::unique_ptr<ControlChannel> ctl_;  // from New on

  // TLS of the current epoch.
  SSL_CTX* tls_ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::string plain_;  // TLS plaintext not yet consumed
  Error verify_err_;

  std::string auth_user_, auth_pass_;
  PushReply push_;
  clock::TimePoint established_at_{};  // when the latest key method 2 exchange completed
  // An AUTH_PENDING wait and the key id it applies to.
  std::optional<std::pair<uint8_t, clock::TimePoint>> deferral_;
  clock::TimePoint continuation_deadline_{};  // a continued push reply must end by then
  std::string negotiated_cipher_;
  DataKeys keys_;
  std::atomic<int64_t> last_send_{0}, last_recv_{0};
  context::Context run_ctx_;
  context::CancelFunc run_cancel_;
  Error rekey_err_;
  std::shared_ptr<async::Mutex> write_mu_ = std::make_shared<async::Mutex>();
  bool closed_ = false;
  int renegotiations_ = 0;
  bool saw_data_v2_ = false;
  int decompressed_ = 0;
  int session_pushes_ = 0;
  std::vector<uint8_t> key_ids_;

  friend int VerifyServer(int ok, X509_STORE_CTX* sctx);
};

using ClientPtr = std::shared_ptr<Client>;

}  // namespace orvane::transport::openvpn
