#include "component/tls/tls.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "common/bufpool/bufpool.h"
#include "common/bytes/hex.h"
#include "common/net/tcp.h"
#include "common/netip/netip.h"

namespace orvane::component::tls {

namespace {

// The most one record adds to what waits to be sent: 16 KiB of data and its framing.
constexpr size_t kRecordRoom = 16 * 1024 + 256;
// Records sealed under one key before this side moves its key on (RFC 8446, section 5.5: AES-GCM
// keys are good for 2^24.5 full records).
constexpr uint64_t kRecordsPerKey = uint64_t{1} << 24;
constexpr uint8_t kKeyUpdateType = 24;

std::string OpenSSLErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// Empties the thread's error queue before a call whose failure is read from it. Clearing walks
// every slot of the queue; looking at its head first makes the usual case, an empty queue, cheap
// (a relay reads and writes a record per call).
void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

std::vector<uint8_t> WireProtos(const std::vector<std::string>& protos) {
  std::vector<uint8_t> w;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    w.push_back(static_cast<uint8_t>(p.size()));
    w.insert(w.end(), p.begin(), p.end());
  }
  return w;
}

// Peer chain as received: the leaf first.
std::vector<ca::X509Ptr> ChainOf(X509_STORE_CTX* sctx) {
  std::vector<ca::X509Ptr> chain;
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  if (leaf) {
    X509_up_ref(leaf);
    chain.push_back(ca::AdoptX509(leaf));
  }
  STACK_OF(X509)* un = X509_STORE_CTX_get0_untrusted(sctx);
  for (int i = 0; un && i < sk_X509_num(un); ++i) {
    X509* x = sk_X509_value(un, i);
    if (x == leaf || (leaf && X509_cmp(x, leaf) == 0)) continue;
    X509_up_ref(x);
    chain.push_back(ca::AdoptX509(x));
  }
  return chain;
}

}  // namespace

Conn::Conn(net::ConnPtr next, bool client) : ForwardingConn(std::move(next)), client_(client) {}

Conn::~Conn() {
  if (ssl_) SSL_free(ssl_);  // frees both BIOs
}

std::shared_ptr<Conn> Conn::Client(net::ConnPtr next, std::shared_ptr<const ClientConfig> cfg) {
  auto c = std::shared_ptr<Conn>(new Conn(std::move(next), true));
  c->ccfg_ = std::move(cfg);
  c->hs_err_ = {};
  if (!c->ccfg_->clock) {
    c->hs_err_ = ca::ErrNoClock();
  } else if (auto s = c->Setup(); !s) {
    c->hs_err_ = s.error();
  }
  return c;
}

std::shared_ptr<Conn> Conn::Server(net::ConnPtr next, std::shared_ptr<const ServerConfig> cfg) {
  auto c = std::shared_ptr<Conn>(new Conn(std::move(next), false));
  c->scfg_ = std::move(cfg);
  if (auto s = c->Setup(); !s) c->hs_err_ = s.error();
  return c;
}

namespace {

// Every chain goes through the engine's verifier instead of OpenSSL's own decision.
int VerifyCallback(X509_STORE_CTX* sctx, void*) {
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  return Conn::Verify(ssl, sctx);
}

int AlpnSelect(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned inlen, void*) {
  return Conn::SelectProtocol(ssl, out, outlen, in, inlen);
}

// Sessions a client context keeps for resumption: the latest one per configuration object and
// server name. A session is only offered again under the very configuration that verified it (a
// copy of a configuration shares the context but may verify differently).
struct SessionStore {
  struct Entry {
    std::weak_ptr<const ClientConfig> owner;
    SSL_SESSION* session = nullptr;
  };
  static constexpr size_t kMax = 256;
  std::mutex mu;
  std::unordered_map<std::string, Entry> entries;
  ~SessionStore() {
    for (auto& [k, e] : entries) SSL_SESSION_free(e.session);
  }
};

int SessionStoreIndex() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<SessionStore*>(ptr);
      });
  return index;
}

SessionStore* SessionsOf(SSL_CTX* ctx) {
  return static_cast<SessionStore*>(SSL_CTX_get_ex_data(ctx, SessionStoreIndex()));
}

// The stream's BIO: the connection is its data. Reads take from the stream's receive block and ask
// to be retried when it is empty; writes append to its send block. Each byte is copied once each
// way between the library and the next layer.
int StreamBioRead(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  int n = static_cast<Conn*>(BIO_get_data(b))->BioRead(out, len);
  if (n <= 0) {
    BIO_set_retry_read(b);
    return -1;
  }
  return n;
}

int StreamBioWrite(BIO* b, const char* in, int len) {
  BIO_clear_retry_flags(b);
  return static_cast<Conn*>(BIO_get_data(b))->BioWrite(in, len);
}

long StreamBioCtrl(BIO* b, int cmd, long, void*) {
  auto* c = static_cast<Conn*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(c->Received());
    case BIO_CTRL_WPENDING:
      return static_cast<long>(c->Outgoing());
    default:
      return 0;
  }
}

int StreamBioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

int StreamBioDestroy(BIO* b) {
  BIO_set_data(b, nullptr);
  return 1;
}

BIO_METHOD* StreamBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velora tls stream");
    if (!m) return m;
    BIO_meth_set_read(m, StreamBioRead);
    BIO_meth_set_write(m, StreamBioWrite);
    BIO_meth_set_ctrl(m, StreamBioCtrl);
    BIO_meth_set_create(m, StreamBioCreate);
    BIO_meth_set_destroy(m, StreamBioDestroy);
    return m;
  }();
  return method;
}

int NewSession(SSL* ssl, SSL_SESSION* session) {
  return Conn::KeepSession(ssl, session) ? 1 : 0;
}

void KeyLogLine(const SSL* ssl, const char* line) { Conn::KeyLog(ssl, line); }

std::shared_ptr<SSL_CTX> MakeContext(bool client, int minv, int maxv) {
  SSL_CTX* ctx = SSL_CTX_new(client ? TLS_client_method() : TLS_server_method());
  if (!ctx) return nullptr;
  // The library's own record buffers go back while they are empty: once the stream opens and seals
  // its records itself they would be kept unused by every connection.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_min_proto_version(ctx, minv ? minv : TLS1_2_VERSION);
  if (maxv) SSL_CTX_set_max_proto_version(ctx, maxv);
  SSL_CTX_set_cert_verify_callback(ctx, VerifyCallback, nullptr);
  SSL_CTX_set_keylog_callback(ctx, KeyLogLine);
  if (!client) SSL_CTX_set_alpn_select_cb(ctx, AlpnSelect, nullptr);
  if (client) {
    SSL_CTX_set_ex_data(ctx, SessionStoreIndex(), new SessionStore());
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, NewSession);
  }
  return std::shared_ptr<SSL_CTX>(ctx, SSL_CTX_free);
}

std::shared_ptr<SSL_CTX> CachedContext(ca::ContextCache& cache, bool client, int minv, int maxv) {
  std::lock_guard lk(cache.mu);
  if (!cache.ctx || cache.min_version != minv || cache.max_version != maxv) {
    cache.ctx = MakeContext(client, minv, maxv);
    cache.min_version = minv;
    cache.max_version = maxv;
  }
  return cache.ctx;
}

}  // namespace

std::string Conn::SessionKey() const {
  // Hooked hellos (browser imitation, REALITY) make their own handshake: no resumption there.
  if (!client_ || !ccfg_ || ccfg_->hello || ccfg_->server_name.empty()) return {};
  char owner[2 * sizeof(void*) + 3];
  std::snprintf(owner, sizeof owner, "%p", static_cast<const void*>(ccfg_.get()));
  return std::string(owner) + '/' + ccfg_->server_name;
}

bool Conn::KeepSession(SSL* ssl, SSL_SESSION* session) {
  auto* self = static_cast<Conn*>(SSL_get_app_data(ssl));
  auto* store = SessionsOf(SSL_get_SSL_CTX(ssl));
  if (!self || !store) return false;
  const std::string key = self->SessionKey();
  if (key.empty()) return false;
  // A copy: the library marks the connection's own session unusable when the connection ends
  // without a close_notify, which is how most relayed connections end.
  SSL_SESSION* kept = SSL_SESSION_dup(session);
  if (!kept) return false;
  std::lock_guard lk(store->mu);
  auto it = store->entries.find(key);
  if (it == store->entries.end()) {
    if (store->entries.size() >= SessionStore::kMax) {
      SSL_SESSION_free(store->entries.begin()->second.session);
      store->entries.erase(store->entries.begin());
    }
    it = store->entries.emplace(key, SessionStore::Entry{}).first;
  } else {
    SSL_SESSION_free(it->second.session);
  }
  it->second.owner = self->ccfg_;
  it->second.session = kept;
  return false;
}

int Conn::SelectProtocol(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                         const unsigned char* in, unsigned inlen) {
  auto* self = static_cast<Conn*>(SSL_get_app_data(ssl));
  if (self->scfg_->next_protos.empty()) return SSL_TLSEXT_ERR_NOACK;
  // Server preference: the first of ours that the client offers.
  for (const auto& p : self->scfg_->next_protos) {
    for (unsigned i = 0; i < inlen;) {
      unsigned l = in[i];
      if (i + 1 + l > inlen) break;
      if (l == p.size() && std::memcmp(in + i + 1, p.data(), l) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(l);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + l;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

int Conn::Verify(SSL* ssl, X509_STORE_CTX* sctx) {
  auto* self = static_cast<Conn*>(SSL_get_app_data(ssl));
  auto chain = ChainOf(sctx);
  Status s = Ok();
  if (self->client_) {
    const auto& cfg = *self->ccfg_;
    std::time_t now = ca::Now(cfg.clock);
    if (!cfg.insecure_skip_verify) s = ca::VerifyChain(chain, cfg.server_name, cfg.roots, now);
    if (s && cfg.verify_connection) s = cfg.verify_connection(chain, cfg.server_name);
  } else {
    const auto mode = self->scfg_->client_auth;
    const bool verify = mode == ClientAuth::kVerifyIfGiven ||
                        mode == ClientAuth::kRequireAndVerify ||
                        (mode == ClientAuth::kNone && self->scfg_->client_cas);
    if (verify && self->scfg_->client_cas) {
      s = ca::VerifyChain(chain, "", self->scfg_->client_cas,
                          ca::Now(clock::Require(self->scfg_->clock, "tls server")));
    }
  }
  if (!s) {
    self->verify_err_ = s.error();
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

Status Conn::Setup() {
  int minv = client_ ? ccfg_->min_version : scfg_->min_version;
  int maxv = client_ ? ccfg_->max_version : scfg_->max_version;
  auto& cache = client_ ? *ccfg_->context_cache : *scfg_->context_cache;
  ctx_ = CachedContext(cache, client_, minv, maxv);
  if (!ctx_) return Fail("tls: " + OpenSSLErrors());

  ssl_ = SSL_new(ctx_.get());
  if (!ssl_) return Fail("tls: " + OpenSSLErrors());
  SSL_set_app_data(ssl_, this);
  SSL_set_info_callback(ssl_, &Conn::Info);
  // Hooked hellos make handshakes of their own kind: their records stay with the library.
  own_records_ = !client_ || !ccfg_->hello;
  if (own_records_) SSL_set_msg_callback(ssl_, &Conn::Message);
  BIO_METHOD* method = StreamBioMethod();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) return Fail("tls: " + OpenSSLErrors());
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);  // one BIO both ways: the connection owns it through the SSL

  if (client_) {
    const auto& cfg = *ccfg_;
    SSL_set_connect_state(ssl_);
    SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
    if (!cfg.server_name.empty() && !netip::ParseAddr(cfg.server_name)) {
      SSL_set_tlsext_host_name(ssl_, cfg.server_name.c_str());
    }
    state_.server_name = cfg.server_name;
    auto wire = WireProtos(cfg.next_protos);
    if (!wire.empty()) SSL_set_alpn_protos(ssl_, wire.data(), static_cast<unsigned>(wire.size()));
    if (cfg.client_certificate) {
      auto kp = cfg.client_certificate();
      if (!kp) return Fail(kp.error());
      SSL_use_certificate(ssl_, kp->chain[0].get());
      SSL_use_PrivateKey(ssl_, kp->key.get());
      for (size_t i = 1; i < kp->chain.size(); ++i) SSL_add1_chain_cert(ssl_, kp->chain[i].get());
    }
    if (cfg.hello) {
      if (auto s = cfg.hello->Apply(ssl_); !s) return s;
    }
    // The last session of this configuration with this server, if any: resumed when the server
    // still accepts it, a full handshake otherwise.
    if (auto key = SessionKey(); !key.empty()) {
      if (auto* store = SessionsOf(ctx_.get())) {
        std::lock_guard lk(store->mu);
        auto it = store->entries.find(key);
        if (it != store->entries.end()) {
          auto owner = it->second.owner.lock();
          if (owner.get() == ccfg_.get() && SSL_SESSION_is_resumable(it->second.session)) {
            // A copy again: a TLS 1.2 connection that resumes gets no new session, and its
            // unclean end would mark the offered session unusable for every later connection.
            if (SSL_SESSION* offered = SSL_SESSION_dup(it->second.session)) {
              SSL_set_session(ssl_, offered);
              SSL_SESSION_free(offered);  // the connection holds its own reference
            }
          } else {
            SSL_SESSION_free(it->second.session);
            store->entries.erase(it);
          }
        }
      }
    }
  } else {
    const auto& cfg = *scfg_;
    SSL_set_accept_state(ssl_);
    if (!cfg.certificate) return Fail("tls: neither Certificates nor GetCertificate set in Config");
    auto kp = cfg.certificate();
    if (!kp) return Fail(kp.error());
    SSL_use_certificate(ssl_, kp->chain[0].get());
    SSL_use_PrivateKey(ssl_, kp->key.get());
    for (size_t i = 1; i < kp->chain.size(); ++i) SSL_add1_chain_cert(ssl_, kp->chain[i].get());
    switch (cfg.client_auth) {
      case ClientAuth::kRequest:
      case ClientAuth::kVerifyIfGiven:
        SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
        break;
      case ClientAuth::kRequireAny:
      case ClientAuth::kRequireAndVerify:
        SSL_set_verify(ssl_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        break;
      case ClientAuth::kNone:
        if (cfg.client_cas) {
          SSL_set_verify(ssl_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
        break;
    }
    if (SSL_get_verify_mode(ssl_) != SSL_VERIFY_NONE) {
      // A server that asks for client certificates resumes only sessions of its own context;
      // without one the library refuses every resumption with an internal error.
      static constexpr unsigned char kSessionContext[] = "velora-tls-server";
      SSL_set_session_id_context(ssl_, kSessionContext, sizeof kSessionContext - 1);
    }
  }
  return Ok();
}

int Conn::BioRead(char* out, int len) {
  size_t n = std::min(Received(), static_cast<size_t>(len));
  if (n == 0) return 0;
  if (writer_ && !reader_) {
    // Until the stream takes its reads over, the library gets whole records only: it never holds
    // part of one when the switch comes. A length no block could hold goes to the library as it
    // is (it refuses the record).
    if (bio_record_left_ == 0) {
      if (Received() < record::kHeader) return 0;
      const uint8_t* h = in_.data() + in_pos_;
      const size_t whole = record::kHeader + (size_t{h[3]} << 8 | h[4]);
      if (Received() < whole && whole <= bufpool::kMaxClassSize) return 0;
      bio_record_left_ = whole;
    }
    n = std::min(n, bio_record_left_);
    bio_record_left_ -= n;
  }
  std::memcpy(out, in_.data() + in_pos_, n);
  in_pos_ += n;
  if (in_pos_ == in_end_) in_pos_ = in_end_ = 0;
  return static_cast<int>(n);
}

int Conn::BioWrite(const char* in, int len) {
  // Once the stream seals its own records the library's would break the sequence: a key update
  // it answers with is answered by the stream instead, an alert it sends on a failure is lost.
  if (writer_) return len;
  const size_t n = static_cast<size_t>(len);
  if (out_len_ + n > out_.capacity()) {
    // A handshake flight or a Write's records beyond one block: a larger block takes them all.
    bufpool::Block bigger =
        bufpool::Get(static_cast<std::ptrdiff_t>(std::max(out_len_ + n, bufpool::kMaxClassSize)));
    if (out_len_ > 0) std::memcpy(bigger.data(), out_.data(), out_len_);
    out_ = std::move(bigger);
  }
  std::memcpy(out_.data() + out_len_, in, n);
  out_len_ += n;
  return len;
}

net::Task<Status> Conn::Flush() {
  if (out_len_ == 0) co_return Ok();
  auto g = co_await write_mu_->Lock();
  if (!g) co_return Fail(g.error());
  // Take everything queued at once (no suspension in between), so records keep their order; what
  // the library writes while this send waits goes out next.
  while (out_len_ > 0) {
    bufpool::Block sending = std::move(out_);
    const size_t n = std::exchange(out_len_, 0);
    auto w = co_await next_->Write({sending.data(), n});
    if (!w) co_return Fail(w.error());
  }
  co_return Ok();
}

net::Task<Status> Conn::Fill() {
  // The library needs at least one more byte. A stream whose last read filled its block reads
  // straight into the block again, after what is left of an incomplete record. Otherwise it
  // waits without a buffer (a connection waiting for its peer holds none), then takes whatever
  // has arrived in one read (several records at once): on a socket that gave all it had, it waits
  // for readiness; on another lower connection, it reads a record header's worth first.
  if (in_pos_ > 0) {
    std::memmove(in_.data(), in_.data() + in_pos_, Received());
    in_end_ -= in_pos_;
    in_pos_ = 0;
  }
  if (in_.capacity() == 0) {
    auto* tcp = dynamic_cast<net::TCPConn*>(next_.get());
    if (tcp && tcp->ReadDrained()) {
      co_await tcp->WaitReadable();
      // A wait that a cancellation ended leaves nothing for the read to report.
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) {
        co_return Fail(net::OpError("read", "tcp", tcp->LocalAddr(), tcp->RemoteAddr(),
                                    net::ErrCanceled()));
      }
      in_ = bufpool::Get(static_cast<std::ptrdiff_t>(bufpool::kMaxClassSize));
      in_end_ = 0;
    } else {
      uint8_t head[5];
      auto n = co_await next_->Read(head);
      if (!n) co_return Fail(n.error());
      in_ = bufpool::Get(static_cast<std::ptrdiff_t>(bufpool::kMaxClassSize));
      std::memcpy(in_.data(), head, *n);
      in_end_ = *n;
      if (*n < sizeof head) co_return Ok();
    }
  }
  if (in_end_ == in_.capacity()) co_return Fail("tls: receive block full of an unread record");
  const size_t room = in_.capacity() - in_end_;
  auto m = co_await next_->Read({in_.data() + in_end_, room});
  if (!m) co_return Fail(m.error());
  in_end_ += *m;
  keep_in_ = *m == room;
  co_return Ok();
}

void Conn::SettleReceive() {
  if (Received() == 0 && lent_len_ == 0 && !keep_in_ && in_.capacity() > 0) {
    in_.Release();
    in_pos_ = in_end_ = 0;
  }
}

namespace {

class AlertCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tls alert"; }
  std::string message(int v) const override {
    return std::string("tls: alert ") + SSL_alert_desc_string_long(v);
  }
};

}  // namespace

const std::error_category& AlertCategory() {
  static const AlertCategoryImpl c;
  return c;
}

std::error_code AlertCode(uint8_t description) { return {description, AlertCategory()}; }

void Conn::Info(const SSL* ssl, int where, int ret) {
  if (!(where & SSL_CB_READ_ALERT)) return;
  auto* self = static_cast<Conn*>(SSL_get_app_data(ssl));
  // ret: the level in the high byte, the description in the low one.
  if (self && (ret >> 8) == SSL3_AL_FATAL && !self->peer_alert_) {
    self->peer_alert_ = static_cast<uint8_t>(ret & 0xff);
  }
}

Error Conn::SSLFailure(int ret, std::string_view op) {
  if (verify_err_) return verify_err_;
  std::string detail = OpenSSLErrors();
  if (detail.empty()) detail = "error " + std::to_string(SSL_get_error(ssl_, ret));
  std::string text = "tls: " + std::string(op) + ": " + detail;
  if (peer_alert_) return Error::FromCode(AlertCode(*peer_alert_), std::move(text));
  return Error::New(std::move(text));
}

net::Task<Status> Conn::Handshake() {
  if (handshaken_) co_return Ok();
  if (hs_err_) co_return Fail(hs_err_);
  auto g = co_await hs_mu_->Lock();
  if (!g) co_return Fail(g.error());
  if (handshaken_) co_return Ok();
  if (hs_err_) co_return Fail(hs_err_);
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    Status f = co_await Flush();  // the alert of a failure goes out too
    if (r == 1) {
      if (!f) {
        hs_err_ = f.error();
        co_return Fail(hs_err_);
      }
      break;
    }
    if (err == SSL_ERROR_WANT_READ) {
      if (!f) {
        hs_err_ = f.error();
        co_return Fail(hs_err_);
      }
      auto s = co_await Fill();
      if (!s) {
        hs_err_ = verify_err_ ? verify_err_ : s.error();
        co_return Fail(hs_err_);
      }
      continue;
    }
    hs_err_ = SSLFailure(r, "handshake");
    co_return Fail(hs_err_);
  }
  handshaken_ = true;
  SettleReceive();
  state_.handshake_complete = true;
  state_.version = SSL_version(ssl_);
  state_.did_resume = SSL_session_reused(ssl_) == 1;
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_)) {
    state_.cipher_suite = SSL_CIPHER_get_protocol_id(cipher);
  }
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(ssl_, &alpn, &alpn_len);
  if (alpn) state_.negotiated_protocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* x = sk_X509_value(chain, i);
      X509_up_ref(x);
      state_.peer_certificates.push_back(ca::AdoptX509(x));
    }
  }
  if (!client_ && state_.peer_certificates.empty()) {
    if (X509* x = SSL_get1_peer_certificate(ssl_))
      state_.peer_certificates.push_back(ca::AdoptX509(x));
  }
  TakeOverWrite();
  // A server takes its reads over at once (a client sends nothing behind its Finished that the
  // library has to see); a client waits for the server's first data, after its tickets.
  if (!client_) TakeOverRead();
  co_return Ok();
}

void Conn::KeyLog(const SSL* ssl, const char* line) {
  auto* self = static_cast<Conn*>(SSL_get_app_data(ssl));
  if (!self || !self->own_records_ || self->handshaken_) return;
  const std::string_view l(line);
  bool client_secret;
  if (l.starts_with("CLIENT_TRAFFIC_SECRET_0 ")) {
    client_secret = true;
  } else if (l.starts_with("SERVER_TRAFFIC_SECRET_0 ")) {
    client_secret = false;
  } else {
    return;
  }
  LibraryTraffic& t = client_secret == self->client_ ? self->lib_write_ : self->lib_read_;
  t.secret.Wipe();
  t.keyed = false;
  const size_t sp = l.rfind(' ');
  const std::string_view hex = l.substr(sp + 1);
  if (hex.size() % 2 != 0 || hex.size() > 2 * t.secret.bytes.size()) return;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = bytes::HexValue(hex[i]), lo = bytes::HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      t.secret.Wipe();
      return;
    }
    t.secret.bytes[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  t.secret.len = hex.size() / 2;
  t.keyed = true;
  t.records = 0;
}

void Conn::Message(int write_p, int, int content_type, const void* buf, size_t len, SSL* ssl,
                   void*) {
  auto* self = static_cast<Conn*>(SSL_get_app_data(ssl));
  if (!self || !self->own_records_) return;
  const auto* p = static_cast<const uint8_t*>(buf);
  if (content_type == SSL3_RT_HEADER) {
    LibraryTraffic& t = write_p ? self->lib_write_ : self->lib_read_;
    if (t.keyed) ++t.records;
    return;
  }
  if (write_p || !self->lib_read_.keyed) return;
  if (content_type == SSL3_RT_INNER_CONTENT_TYPE && len == 1 &&
      p[0] == SSL3_RT_APPLICATION_DATA) {
    self->lib_read_data_ = true;
  } else if (content_type == SSL3_RT_HANDSHAKE && len == 5 && p[0] == kKeyUpdateType &&
             self->suite_ && self->handshaken_) {
    // The library moves its read key on; the secret kept for the switch follows it.
    record::Secret next;
    next.len = self->lib_read_.secret.len;
    if (!record::ExpandLabel(*self->suite_, self->lib_read_.secret.view(), "traffic upd",
                             {next.bytes.data(), next.len})) {
      self->lib_read_.secret.Wipe();
      self->lib_read_.keyed = false;
      return;
    }
    std::memcpy(self->lib_read_.secret.bytes.data(), next.bytes.data(), next.len);
    self->lib_read_.records = 0;
    if (p[4] == 1 && self->writer_ && !self->write_closed_ && !self->write_err_) {
      (void)self->SealKeyUpdate(false);
    }
  }
}

void Conn::TakeOverWrite() {
  suite_ = record::SuiteOf(state_.cipher_suite);
  if (own_records_ && state_.version == TLS1_3_VERSION && suite_ && lib_write_.keyed &&
      lib_read_.keyed) {
    auto w = std::make_unique<record::TrafficKey>();
    if (w->Init(*suite_, true, lib_write_.secret, lib_write_.records)) {
      writer_ = std::move(w);
      return;
    }
  }
  own_records_ = false;
  lib_write_.secret.Wipe();
  lib_read_.secret.Wipe();
  lib_write_.keyed = lib_read_.keyed = false;
}

bool Conn::TakeOverRead() {
  if (!writer_ || reader_ || !lib_read_.keyed) return false;
  if (client_ && !lib_read_data_) return false;
  if (bio_record_left_ != 0 || SSL_has_pending(ssl_)) return false;
  auto r = std::make_unique<record::Reader>(client_);
  if (!r->key().Init(*suite_, false, lib_read_.secret, lib_read_.records)) {
    lib_read_.keyed = false;  // the library goes on reading
    return false;
  }
  lib_read_.keyed = false;
  reader_ = std::move(r);
  // Both directions are the stream's now: nothing asks the library again, and its state (the
  // handshake's buffers and keys, the session, the peer's parsed chain beyond what State keeps)
  // would stay with every idle connection.
  SSL_free(ssl_);  // frees the BIO
  ssl_ = nullptr;
  return true;
}

Status Conn::SealOwn(uint8_t type, std::span<const uint8_t> data) {
  const size_t need = record::SealedSize(data.size());
  if (out_len_ + need > out_.capacity()) {
    bufpool::Block bigger =
        bufpool::Get(static_cast<std::ptrdiff_t>(std::max(out_len_ + need, bufpool::kMaxClassSize)));
    if (out_len_ > 0) std::memcpy(bigger.data(), out_.data(), out_len_);
    out_ = std::move(bigger);
  }
  if (!writer_->Seal(type, data, out_.data() + out_len_)) {
    return Fail(Error::New("tls: write: the record could not be sealed"));
  }
  out_len_ += need;
  return Ok();
}

Status Conn::SealKeyUpdate(bool request) {
  const uint8_t msg[] = {kKeyUpdateType, 0, 0, 1, static_cast<uint8_t>(request ? 1 : 0)};
  if (auto s = SealOwn(record::kHandshake, msg); !s) return s;
  return writer_->Update();
}

size_t Conn::OpenBuffered(std::span<uint8_t> b) {
  size_t n = 0;
  if (lent_len_ > 0) {
    n = std::min(lent_len_, b.size());
    std::memcpy(b.data(), in_.data() + lent_pos_, n);
    lent_pos_ += n;
    lent_len_ -= n;
    if (lent_len_ > 0) return n;
  }
  while (n < b.size() && !peer_eof_ && !read_err_) {
    auto r = reader_->Next({in_.data() + in_pos_, Received()}, b.subspan(n));
    if (!r) {
      read_err_ = r.error();
      write_err_ = r.error();
      if (auto a = reader_->peer_alert()) {
        if (!peer_alert_) peer_alert_ = a;
      } else if (auto mine = reader_->alert(); mine && !write_closed_) {
        const uint8_t alert[] = {2, *mine};
        (void)SealOwn(record::kAlert, alert);
      }
      break;
    }
    if (r->consumed == 0) break;
    in_pos_ += r->consumed;
    if (reader_->TakeUpdateRequest() && !write_closed_ && !write_err_) {
      if (auto s = SealKeyUpdate(false); !s) write_err_ = s.error();
    }
    if (reader_->closed()) {
      peer_eof_ = true;
      break;
    }
    if (!r->in_place) {
      n += r->data.size();
      continue;
    }
    const size_t k = std::min(r->data.size(), b.size() - n);
    std::memcpy(b.data() + n, r->data.data(), k);
    n += k;
    if (k < r->data.size()) {
      lent_pos_ = static_cast<size_t>(r->data.data() - in_.data()) + k;
      lent_len_ = r->data.size() - k;
      break;
    }
  }
  if (in_pos_ == in_end_ && lent_len_ == 0) in_pos_ = in_end_ = 0;
  return n;
}

net::Task<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  if (!handshaken_) {
    if (auto s = co_await Handshake(); !s) co_return Fail(s.error());
  }
  for (;;) {
    if (peer_eof_) co_return Fail(net::ErrEOF());
    if (read_err_) co_return Fail(read_err_);
    if (reader_) {
      if (b.empty()) co_return size_t{0};
      ClearErrors();
      const size_t n = OpenBuffered(b);
      if (out_len_ > 0) {  // key-update answers, alerts
        if (auto f = co_await Flush(); !f) co_return Fail(f.error());
      }
      if (n > 0) {
        SettleReceive();
        co_return n;
      }
      if (peer_eof_ || read_err_) continue;
      auto s = co_await Fill();
      if (!s) co_return Fail(s.error());
      continue;
    }
    ClearErrors();
    size_t n = 0;
    int r = SSL_read_ex(ssl_, b.data(), b.size(), &n);
    // The outcome is taken before anything waits: a Write running meanwhile (Flush waits for the
    // writing lock) resets the library's record of the last operation and the thread's error
    // queue, after which a wanted read would look like a failed system call ("error 5").
    int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    Error failure;
    if (err != SSL_ERROR_NONE && err != SSL_ERROR_ZERO_RETURN && err != SSL_ERROR_WANT_READ) {
      failure = SSLFailure(r, "read");
    }
    if (out_len_ > 0) {  // key updates, session-ticket answers
      if (auto f = co_await Flush(); !f) co_return Fail(f.error());
    }
    if (r == 1) {
      // One record per library call: fill the rest of b with the records already buffered, so a
      // relay moves what one lower read brought in one write (opened by the stream itself once
      // it took its reads over).
      const bool own = TakeOverRead();
      while (!own && n < b.size() && (SSL_pending(ssl_) > 0 || Received() > 0)) {
        size_t more = 0;
        ClearErrors();
        int rr = SSL_read_ex(ssl_, b.data() + n, b.size() - n, &more);
        if (rr != 1) {
          // An incomplete record waits for more bytes; the peer's end or a failure is the next
          // Read's answer, after the data before it.
          int e = SSL_get_error(ssl_, rr);
          if (e == SSL_ERROR_ZERO_RETURN) {
            peer_eof_ = true;
          } else if (e != SSL_ERROR_WANT_READ) {
            read_err_ = SSLFailure(rr, "read");
          }
          break;
        }
        n += more;
        if (TakeOverRead()) break;
      }
      if (reader_) n += OpenBuffered(b.subspan(n));
      SettleReceive();
      if (out_len_ > 0) {
        if (auto f = co_await Flush(); !f) co_return Fail(f.error());
      }
      co_return n;
    }
    if (err == SSL_ERROR_ZERO_RETURN) {
      peer_eof_ = true;
      co_return Fail(net::ErrEOF());
    }
    if (err == SSL_ERROR_WANT_READ) {
      auto s = co_await Fill();
      if (!s) co_return Fail(s.error());
      continue;
    }
    co_return Fail(failure);
  }
}

net::Task<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  if (!handshaken_) {
    if (auto s = co_await Handshake(); !s) co_return Fail(s.error());
  }
  if (write_closed_) co_return Fail(net::ErrClosed());
  if (writer_) co_return co_await WriteOwn(b);
  // The library hands back one record per call (partial writes keep its buffer bounded); the
  // records of one Write leave together, in lower writes of up to 64 KiB.
  size_t done = 0;
  while (done < b.size()) {
    ClearErrors();
    size_t n = 0;
    int r = SSL_write_ex(ssl_, b.data() + done, b.size() - done, &n);
    if (r != 1) co_return Fail(SSLFailure(r, "write"));
    done += n;
    if (done == b.size() || out_len_ + kRecordRoom > bufpool::kMaxClassSize) {
      if (auto f = co_await Flush(); !f) co_return Fail(f.error());
    }
  }
  co_return done;
}

net::Task<Result<size_t>> Conn::WriteOwn(std::span<const uint8_t> b) {
  if (write_err_) co_return Fail(write_err_);
  ClearErrors();  // another library user's leftovers are not ours to report, nor to keep
  // Sealed straight into the send block, several records per lower write of up to 64 KiB.
  size_t done = 0;
  while (done < b.size()) {
    const size_t n = std::min(record::kMaxPlaintext, b.size() - done);
    if (out_len_ > 0 && out_len_ + record::SealedSize(n) > bufpool::kMaxClassSize) {
      if (auto f = co_await Flush(); !f) co_return Fail(f.error());
    }
    if (writer_->seq() >= kRecordsPerKey) {
      if (auto s = SealKeyUpdate(false); !s) co_return Fail(s.error());
    }
    if (auto s = SealOwn(record::kApplicationData, b.subspan(done, n)); !s) co_return Fail(s.error());
    done += n;
  }
  if (auto f = co_await Flush(); !f) co_return Fail(f.error());
  co_return done;
}

net::Task<Status> Conn::CloseWrite() {
  if (write_closed_) co_return Ok();
  write_closed_ = true;
  if (!handshaken_) co_return Fail(net::ErrClosed());
  if (writer_) {
    if (write_err_) co_return Ok();  // a fatal alert went out already
    static constexpr uint8_t kCloseNotify[] = {1, record::kAlertCloseNotify};
    if (auto s = SealOwn(record::kAlert, kCloseNotify); !s) co_return Fail(s.error());
    co_return co_await Flush();
  }
  ERR_clear_error();
  SSL_shutdown(ssl_);
  co_return co_await Flush();
}

Status Conn::Close() { return next_->Close(); }

net::Task<void> Conn::WaitReadable() {
  auto self = shared_from_this();
  if (!handshaken_ || peer_eof_ || read_err_ || Received() > 0 || lent_len_ > 0) co_return;
  if (!reader_ && SSL_has_pending(ssl_)) co_return;
  // The next layer, or what it lets a reader read in its place.
  net::ReadWaiter* lower = nullptr;
  for (auto c = next_; c && !lower; c = c->ReaderReplaceable() ? c->Upstream() : nullptr) {
    lower = dynamic_cast<net::ReadWaiter*>(c.get());
  }
  if (lower) co_await lower->WaitReadable();
}

std::vector<uint8_t> Conn::TakeDecrypted() {
  std::vector<uint8_t> out;
  if (lent_len_ > 0) {
    out.assign(in_.data() + lent_pos_, in_.data() + lent_pos_ + lent_len_);
    lent_len_ = 0;
  }
  while (ssl_ != nullptr) {
    const int pending = SSL_pending(ssl_);
    if (pending <= 0) break;
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(pending));
    size_t n = 0;
    ERR_clear_error();
    if (SSL_read_ex(ssl_, out.data() + at, static_cast<size_t>(pending), &n) != 1) n = 0;
    out.resize(at + n);
    if (n == 0) break;
  }
  return out;
}

std::vector<uint8_t> Conn::TakeUnprocessed() {
  std::vector<uint8_t> out(in_.data() + in_pos_, in_.data() + in_end_);
  if (lent_len_ > 0) {
    in_end_ = in_pos_;  // the opened bytes before them are still to be taken
    return out;
  }
  in_.Release();
  in_pos_ = in_end_ = 0;
  return out;
}

}  // namespace orvane::component::tls
