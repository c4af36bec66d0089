// The TLS 1.3 server over a stream: the record layer around the server handshake of
// quic_server_handshake.h (the same state machine QUIC drives, run with `stream` set), and then a
// Conn of application data with KeyUpdate both ways and close_notify.
//
// Before it has written anything the server stays silent on every failure (no alert): a caller
// that poses as another site (JLS) can still hand the client's bytes to that site. The bytes it
// read are the caller's to record (a recording wrapper beneath).
#pragma once

#include <memory>

#include "common/async/async.h"
#include "common/net/conn.h"
#include "common/net/wrap/relay.h"
#include "component/tls/client/quic_server_handshake.h"

namespace orvane::component::tls::client {

class ServerConn final : public net::ForwardingConn,
                         public net::wrap::WriteCloser,
                         public std::enable_shared_from_this<ServerConn> {
 public:
  // cfg must have `stream` set; tickets and early data are not served over records.
  static std::shared_ptr<ServerConn> New(net::ConnPtr next, std::shared_ptr<const QuicServerConfig> cfg);

  // Runs the handshake (Read and Write run it when it has not been run).
  net::Task<Status> Handshake();
  // Whether anything went out to the client (a server hello or an alert).
  bool Wrote() const { return wrote_; }
  const QuicServerHandshake& Handshaker() const { return hs_; }
  const std::string& NegotiatedProtocol() const { return hs_.NegotiatedProtocol(); }
  bool HandshakeComplete() const { return handshaken_; }
  // The IANA number of the cipher suite (0 before the server hello).
  uint16_t CipherSuite() const { return suite_ ? suite_->id : 0; }
  // The JLS user the client's hello proved (empty without JLS).
  const std::string& JlsUserName() const { return hs_.JlsUserName(); }

  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  net::ConnPtr Upstream() const override { return next_; }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
  net::Task<Status> CloseWrite() override;
  // For a relay that goes on below the records (Vision): application data opened but not yet
  // read, and bytes read from the connection beneath but not yet opened; each taken by the call.
  Bytes TakeDecrypted();
  Bytes TakeUnprocessed();

 private:
  ServerConn(net::ConnPtr next, std::shared_ptr<const QuicServerConfig> cfg);
  struct Record {
    uint8_t type;
    std::span<uint8_t> data;
  };
  net::Task<Status> RunHandshake();
  net::Task<Result<Record>> ReadRecord();
  net::Task<Status> WriteRecordLocked(uint8_t type, std::span<const uint8_t> data);
  net::Task<Status> WriteRecord(uint8_t type, std::span<const uint8_t> data);
  net::Task<Status> HandlePostHandshake();
  net::Task<Status> UpdateWriteKey(bool request_peer);
  Error Failed(Error e, uint8_t alert);

  std::shared_ptr<const QuicServerConfig> cfg_;
  QuicServerHandshake hs_;
  const SuiteInfo* suite_ = nullptr;
  std::unique_ptr<RecordCipher> rcipher_, wcipher_;
  Bytes read_secret_, write_secret_;
  Bytes client_app_secret_;  // installed once the client's Finished checked
  bool session_id_echo_ = false;  // the client sent a legacy session id: a CCS goes before the flight
  uint8_t pending_alert_ = 0;

  Bytes in_;
  size_t in_off_ = 0;
  Bytes record_;
  Bytes hs_buf_;  // post-handshake messages not yet whole
  Bytes app_;
  size_t app_off_ = 0;

  std::shared_ptr<async::Mutex> write_mu_ = std::make_shared<async::Mutex>();
  std::shared_ptr<async::Mutex> hs_mu_ = std::make_shared<async::Mutex>();
  bool handshaken_ = false;
  bool wrote_ = false;
  Error hs_err_, read_err_;
  bool write_closed_ = false;
  bool peer_closed_ = false;
};

}  // namespace orvane::component::tls::client
