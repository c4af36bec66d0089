// TLS over any engine connection: OpenSSL drives the protocol through a BIO of this stream's own,
// which reads records from the stream's receive block and appends the records it makes to the
// stream's send block, and this stream moves those blocks to and from the next layer, so wrappers
// below see every record. Client certificates are verified by the engine's one verifier
// (component/ca). Once a TLS 1.3 handshake with one of record.h's suites is done, the stream seals
// and opens the application-data records itself (the library's traffic secrets, taken from its
// key log, never leave the connection), and once it does so both ways the library's connection
// state is freed (an idle connection keeps only the keys and State); every other session stays
// with the library.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <string>
#include <vector>

#include "common/async/async.h"
#include "common/bufpool/bufpool.h"
#include "common/net/conn.h"
#include "common/net/wrap/relay.h"
#include "component/ca/ca.h"
#include "component/tls/record.h"

namespace orvane::component::tls {

using ClientConfig = ca::ClientConfig;

// Which client certificates a server asks for and how it checks them.
enum class ClientAuth {
  kNone,              // none asked for (with client_cas set: as kRequireAndVerify)
  kRequest,           // asked for, neither required nor verified
  kRequireAny,        // required, not verified
  kVerifyIfGiven,     // verified against client_cas when one is sent
  kRequireAndVerify,  // required and verified against client_cas
};

// One encrypted-client-hello key of a server: the serialized ECHConfig it answers to and the HPKE
// private key that opens the inner hellos sent under it.
struct EncryptedClientHelloKey {
  std::vector<uint8_t> config;
  std::vector<uint8_t> private_key;
  bool send_as_retry = false;  // offered to clients whose hello the server could not open
};

struct ServerConfig {
  ca::KeyPairLoader certificate;
  // Asked at every handshake for the current encrypted-client-hello keys (unset: none). The
  // OpenSSL-driven server below cannot open encrypted hellos, so listeners refuse such keys for
  // now.
  std::function<std::vector<EncryptedClientHelloKey>()> encrypted_client_hello_keys;
  std::vector<std::string> next_protos;  // in preference order
  ca::CertPoolPtr client_cas;
  ClientAuth client_auth = ClientAuth::kNone;
  // The engine's clock: client certificates are checked at its (corrected) wall time. Required
  // when client_cas is set.
  clock::ClockPtr clock;
  int min_version = 0;
  int max_version = 0;
  std::shared_ptr<ca::ContextCache> context_cache = std::make_shared<ca::ContextCache>();
};

// A failure that met a fatal alert from the peer carries an error code of this category, whose
// value is the alert's description (RFC 8446, section 6): IsCode(err, AlertCode(kAlertAccessDenied))
// finds a server's refusal wherever the failure travelled.
const std::error_category& AlertCategory();
std::error_code AlertCode(uint8_t description);
inline constexpr uint8_t kAlertHandshakeFailure = 40;
inline constexpr uint8_t kAlertAccessDenied = 49;

struct ConnectionState {
  int version = 0;  // TLS1_2_VERSION, TLS1_3_VERSION
  bool handshake_complete = false;
  bool did_resume = false;    // a session of an earlier connection was resumed
  uint16_t cipher_suite = 0;  // the IANA number
  std::string negotiated_protocol;
  std::string server_name;
  std::vector<ca::X509Ptr> peer_certificates;
  bool ech_accepted = false;
};

class Conn final : public net::ForwardingConn,
                   public net::wrap::WriteCloser,
                   public net::ReadWaiter,
                   public std::enable_shared_from_this<Conn> {
 public:
  static std::shared_ptr<Conn> Client(net::ConnPtr next, std::shared_ptr<const ClientConfig> cfg);
  static std::shared_ptr<Conn> Server(net::ConnPtr next, std::shared_ptr<const ServerConfig> cfg);
  ~Conn() override;

  // Runs the handshake (Read and Write run it when it has not been run).
  net::Task<Status> Handshake();
  const ConnectionState& State() const { return state_; }
  // The description of the fatal alert the peer sent, if it sent one.
  std::optional<uint8_t> PeerAlert() const { return peer_alert_; }

  // Conn
  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Status Close() override;
  net::ConnPtr Upstream() const override { return next_; }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
  net::Task<Status> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  net::Task<Status> WriteBuffer(buf::Buffer b) override {
    return net::Conn::WriteBuffer(std::move(b));
  }

  // WriteCloser: sends close_notify; the peer's data can still be read.
  net::Task<Status> CloseWrite() override;
  // ReadWaiter: at once while received bytes wait to be opened or delivered (or the lower
  // connection cannot wait without a buffer); else the lower connection is waited for, so that a
  // relay holds no buffer while the peer is quiet.
  net::Task<void> WaitReadable() override;

  // For a layer above that stops reading through TLS and goes on with the connection beneath
  // (a flow whose peer switched to raw records): the decrypted bytes not yet delivered, and the
  // received bytes the library has not processed yet. Each call takes what it returns.
  std::vector<uint8_t> TakeDecrypted();
  std::vector<uint8_t> TakeUnprocessed();

  // Whether the stream itself opens the records it reads and seals the ones it writes (else the
  // library does). Writes switch when the handshake ends; a client's reads switch after the
  // first application-data record the library read (the server's tickets come before it), a
  // server's when the handshake ends.
  bool OwnRecordsRead() const { return reader_ != nullptr; }
  bool OwnRecordsWrite() const { return writer_ != nullptr; }

  // Library callbacks (the connection is the SSL's app data).
  static int Verify(SSL* ssl, X509_STORE_CTX* sctx);
  // Keeps a copy of a new session of a client connection for later connections of its
  // configuration. Returns false: the library keeps (and frees) the session itself.
  static bool KeepSession(SSL* ssl, SSL_SESSION* session);
  static void Info(const SSL* ssl, int where, int ret);
  // Takes the application traffic secrets the library derives; counts the records it moves
  // under them and follows the peer's key updates until the stream takes a direction over.
  static void KeyLog(const SSL* ssl, const char* line);
  static void Message(int write_p, int version, int content_type, const void* buf, size_t len,
                      SSL* ssl, void* arg);
  static int SelectProtocol(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                            const unsigned char* in, unsigned inlen);
  // The stream's BIO: the library takes received bytes and gives records to send.
  int BioRead(char* out, int len);
  int BioWrite(const char* in, int len);
  size_t Received() const { return in_end_ - in_pos_; }
  size_t Outgoing() const { return out_len_; }

 private:
  // The key of this client connection's sessions in its context (empty: not resumed, not kept).
  std::string SessionKey() const;
  Conn(net::ConnPtr next, bool client);
  Status Setup();
  net::Task<Status> Flush();
  net::Task<Status> Fill();
  // Gives the receive block back when it is empty and the peer went quiet.
  void SettleReceive();
  Error SSLFailure(int ret, std::string_view op);
  // The switch to the stream's own records: writes at the end of the handshake, reads once
  // nothing is left in the library (a client after the first application data).
  void TakeOverWrite();
  bool TakeOverRead();
  // Opens the whole records already received into b (the rest of an earlier record first); a
  // close_notify or a failure behind them is kept for the next Read.
  size_t OpenBuffered(std::span<uint8_t> b);
  // Seals one record into the send block.
  Status SealOwn(uint8_t type, std::span<const uint8_t> data);
  Status SealKeyUpdate(bool request);
  net::Task<Result<size_t>> WriteOwn(std::span<const uint8_t> b);

  bool client_;
  std::shared_ptr<const ClientConfig> ccfg_;
  std::shared_ptr<const ServerConfig> scfg_;
  std::shared_ptr<SSL_CTX> ctx_;
  SSL* ssl_ = nullptr;  // freed once the stream opens and seals both directions itself
  // Received bytes the library has not taken yet: in_[in_pos_, in_end_). The block is kept while
  // the peer's bytes keep coming and given back once a read leaves it partly empty, so a
  // connection waiting for its peer holds none.
  bufpool::Block in_;
  size_t in_pos_ = 0, in_end_ = 0;
  bool keep_in_ = false;  // the last lower read filled the block: more is likely waiting
  // Records the library made that are not sent yet: out_[0, out_len_), in a pooled block taken
  // when the library writes and given back once it is sent (one lower write for the records of a
  // Write of up to 64 KiB).
  bufpool::Block out_;
  size_t out_len_ = 0;
  std::shared_ptr<async::Mutex> write_mu_ = std::make_shared<async::Mutex>();
  std::shared_ptr<async::Mutex> hs_mu_ = std::make_shared<async::Mutex>();
  bool handshaken_ = false;
  Error hs_err_;
  Error verify_err_;
  bool write_closed_ = false;
  bool peer_eof_ = false;
  Error read_err_;  // met behind data already returned: the next Read's answer
  std::optional<uint8_t> peer_alert_;
  ConnectionState state_;

  // The library's application traffic of one direction before the stream takes it over.
  struct LibraryTraffic {
    record::Secret secret;
    bool keyed = false;    // the secret was logged: the records below are under it
    uint64_t records = 0;  // the sequence number of the next record
  };
  bool own_records_ = false;  // a plain TLS stream that may take its records over
  LibraryTraffic lib_read_, lib_write_;
  bool lib_read_data_ = false;  // the library read an application-data record
  std::optional<record::Suite> suite_;
  std::unique_ptr<record::Reader> reader_;
  std::unique_ptr<record::TrafficKey> writer_;
  // Opened data not delivered yet, in the receive block before in_pos_: in_[lent_pos_, +lent_len_).
  size_t lent_pos_ = 0, lent_len_ = 0;
  size_t bio_record_left_ = 0;  // of the record the library is reading, before the switch
  Error write_err_;  // this side sent a fatal alert: nothing more is written
};

}  // namespace orvane::component::tls
