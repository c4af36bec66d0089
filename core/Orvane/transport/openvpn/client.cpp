/*
 * Runs an OpenVPN client session over a datagram or stream PacketIO: TLS handshake, key exchange,
 * renegotiation and encrypted IP packets. Demux reads packets and sorts them by opcode into a
 * control queue, which feeds the ControlChannel, and a data queue, which ReadIPPacket decrypts.
 * Handshake must succeed before data can flow; it then starts Watch, which takes over control
 * reads and answers the server's soft resets. TLS works on two memory BIOs, so its bytes travel as
 * control packets, and its decrypted text gathers in plain_ until a parser takes it. The key set,
 * the push reply in force and the credentials carry over from one epoch to the next.
 */
#include "transport/openvpn/client.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>

#include "common/net/io.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"

namespace orvane::transport::openvpn {

namespace {

// Largest piece of TLS output put into one control packet by TLSFlush.
constexpr size_t kControlChunk = 1100;
// Cap of 1 MiB on decrypted control text still waiting to be parsed, so a message that never
// completes cannot grow plain_ without end.
constexpr size_t kMaxPlain = 1 << 20;
// Longest single wait on the control channel. Each expiry is also the beat for retransmissions on
// a lossy transport and for repeated push requests.
constexpr auto kTick = std::chrono::seconds(1);
constexpr int kPushRetryTicks = 3;
// Datagrams taken from the socket per wake-up of the demultiplexer.
constexpr size_t kReadBatch = 64;
// Bounds a renegotiation and the wait for the end of a continued push reply.
constexpr auto kRekeyTimeout = std::chrono::seconds(30);
// The explicit length keeps the terminating NUL in the string: 12 letters and one zero byte make
// 13. Built from the literal alone, the string would stop before it.
const std::string kPushRequest("PUSH_REQUEST\0", 13);

// Packet transport over UDP, tied to one server address. Reads share buf_ and slots_, so one read
// may run at a time. When the connection is not a net::UDPConn, udp_ is null and both batch
// methods work through the connection's own reads and writes.
class DatagramIO final : public PacketIO {
 public:
  DatagramIO(net::PacketConnPtr c, netip::AddrPort remote)
      : c_(std::move(c)),
        udp_(std::dynamic_pointer_cast<net::UDPConn>(c_)),
        remote_(remote),
        addr_(netip::UDPAddrFrom(remote)),
        buf_(65536) {}
  Executor GetExecutor() const override { return c_->GetExecutor(); }
  Task<Result<Bytes>> ReadPacket() override {
    while (true) {
      auto r = co_await c_->ReadFrom(buf_);
      if (!r) co_return Fail(r.error());
      auto from = r->addr ? r->addr->GetAddrPort() : std::nullopt;
      // Datagrams from another sender are skipped without ending the read, so a stray packet does
      // not look like a transport error.
      if (!from || !FromServer(*from)) continue;
      co_return Bytes(buf_.begin(), buf_.begin() + static_cast<long>(r->n));
    }
  }
  // The first datagram through the connection (its deadlines and errors), then what the kernel
  // already queued behind it, taken without waiting in calls of up to kSlots datagrams.
  Task<Status> ReadPackets(std::vector<Bytes>& out, size_t max) override {
    out.clear();
    auto first = co_await ReadPacket();
    if (!first) co_return Fail(first.error());
    out.push_back(std::move(*first));
    if (!udp_ || max <= 1) co_return Ok();
    const int fd = udp_->Socket().is_open() ? udp_->Socket().native_handle() : -1;
    if (fd < 0) co_return Ok();
    // The receive slots take 16 times 64 KiB, 1 MiB in all, so they are allocated at the first
    // batched read and reused after that.
    if (slots_.empty()) {
      slots_.resize(kSlots * kSlotSize);
      hdrs_.resize(kSlots);
      iovs_.resize(kSlots);
      names_.resize(kSlots);
    }
    while (out.size() < max) {
      // With max 64 and one datagram already in out, full calls ask for 16, 16, 16 and then 15.
      // Datagrams that are filtered out below do not count toward max, so they can lead to more
      // calls.
      const size_t want = std::min(kSlots, max - out.size());
      for (size_t i = 0; i < want; ++i) {
        iovs_[i] = {slots_.data() + i * kSlotSize, kSlotSize};
        // The headers are rebuilt before each call because the kernel overwrites the name length
        // and flags; a stale length would limit the next sender address.
        hdrs_[i] = {};
        hdrs_[i].msg_hdr.msg_iov = &iovs_[i];
        hdrs_[i].msg_hdr.msg_iovlen = 1;
        hdrs_[i].msg_hdr.msg_name = &names_[i];
        hdrs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      }
      // MSG_DONTWAIT keeps this call from blocking the executor's thread. Waiting is left to
      // ReadPacket above, which goes through the connection.
      const int n = ::recvmmsg(fd, hdrs_.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
      if (n <= 0) break;  // drained; an error shows on the next wait
      for (int i = 0; i < n; ++i) {
        const auto& h = hdrs_[static_cast<size_t>(i)].msg_hdr;
        if (h.msg_flags & MSG_TRUNC) continue;  // larger than any packet of ours
        boost::asio::ip::udp::endpoint ep;
        if (h.msg_namelen == 0 || h.msg_namelen > ep.capacity()) continue;
        std::memcpy(ep.data(), h.msg_name, h.msg_namelen);
        ep.resize(h.msg_namelen);
        if (!FromServer(netip::AddrPort::FromUdp(ep))) continue;
        const uint8_t* d = slots_.data() + size_t(i) * kSlotSize;
        out.emplace_back(d, d + hdrs_[static_cast<size_t>(i)].msg_len);
      }
      // Fewer datagrams than asked for means the socket queue is empty, which saves one more
      // system call. The test uses n and not the number kept, since filtered datagrams were
      // received too.
      if (static_cast<size_t>(n) < want) break;
    }
    co_return Ok();
  }
  Task<Status> WritePacket(std::span<const uint8_t> p) override {
    auto n = co_await c_->WriteTo(p, *addr_);
    if (!n) co_return Fail(n.error());
    co_return Ok();
  }
  // As many as the socket takes at once in calls of up to kSlots datagrams (sendmmsg); the rest,
  // and everything after a refusal, through the connection's own writes (waits and errors).
  Task<Status> WritePackets(std::span<const Bytes> ps) override {
    size_t done = 0;
    if (udp_ && udp_->Socket().is_open() && ps.size() > 1) {
      const int fd = udp_->Socket().native_handle();
      auto ep = remote_.ToUdp();
      boost::system::error_code ec;
      const auto local = udp_->Socket().local_endpoint(ec);
      // An IPv6 socket reaches an IPv4 server through the v4-mapped form of its address.
      // FromServer undoes the same mapping on the way in.
      if (!ec && local.address().is_v6() && ep.address().is_v4())
        ep = {boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, ep.address().to_v4()), ep.port()};
      if (out_hdrs_.size() < kSlots) {
        out_hdrs_.resize(kSlots);
        out_iovs_.resize(kSlots);
      }
      while (done < ps.size()) {
        const size_t want = std::min(kSlots, ps.size() - done);
        for (size_t i = 0; i < want; ++i) {
          const Bytes& p = ps[done + i];
          out_iovs_[i] = {const_cast<uint8_t*>(p.data()), p.size()};
          // Headers are filled and handed to sendmmsg with no co_await in between, so another
          // coroutine on the same executor cannot refill these shared arrays halfway.
          out_hdrs_[i] = {};
          out_hdrs_[i].msg_hdr.msg_iov = &out_iovs_[i];
          out_hdrs_[i].msg_hdr.msg_iovlen = 1;
          out_hdrs_[i].msg_hdr.msg_name = ep.data();
          out_hdrs_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(ep.size());
        }
        const int n = ::sendmmsg(fd, out_hdrs_.data(), static_cast<unsigned>(want), MSG_DONTWAIT);
        if (n <= 0) break;
        // The kernel takes datagrams from the front of the batch, so done marks a sent prefix. If
        // 10 of 16 are taken, the loop below starts with the eleventh and the order is kept.
        done += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < want) break;
      }
    }
    for (; done < ps.size(); ++done) {
      if (auto s = co_await WritePacket(ps[done]); !s) co_return s;
    }
    co_return Ok();
  }
  Status Close() override { return c_->Close(); }
  bool Lossy() const override { return true; }

 private:
  static constexpr size_t kSlots = 16;
  static constexpr size_t kSlotSize = 65536;

  // Compares address and port after unmapping, because a dual-stack socket reports an IPv4 sender
  // in IPv6 form and a plain comparison would reject the server.
  bool FromServer(const netip::AddrPort& from) const {
    return from.addr().Unmap() == remote_.addr().Unmap() && from.port() == remote_.port();
  }

  net::PacketConnPtr c_;
  std::shared_ptr<net::UDPConn> udp_;  // set when the reads can be batched on its socket
  netip::AddrPort remote_;
  netip::NetAddrPtr addr_;
  Bytes buf_;
  Bytes slots_;
  std::vector<mmsghdr> hdrs_;
  std::vector<iovec> iovs_;
  std::vector<sockaddr_storage> names_;
  std::vector<mmsghdr> out_hdrs_;
  std::vector<iovec> out_iovs_;
};

// Packet transport over a byte stream, where each packet follows a two-byte big-endian length. A
// 300-byte packet is preceded by 0x01 0x2C. Reads take no lock and need a single reader, since two
// would split the prefix from its body; writes may overlap and are serialized by mu_.
class StreamIO final : public PacketIO {
 public:
  explicit StreamIO(net::ConnPtr c) : c_(std::move(c)) {}
  Executor GetExecutor() const override { return c_->GetExecutor(); }
  Task<Result<Bytes>> ReadPacket() override {
    uint8_t len[2];
    if (auto s = co_await Full(std::span<uint8_t>(len, 2)); !s) co_return Fail(s.error());
    Bytes p(size_t(len[0]) << 8 | len[1]);
    // The next read starts at the following prefix.
    if (p.empty()) co_return Fail(Error::New("empty openvpn tcp packet"));
    if (auto s = co_await Full(p); !s) co_return Fail(s.error());
    co_return p;
  }
  Task<Status> WritePacket(std::span<const uint8_t> p) override {
    // The prefix has 16 bits. A longer packet would be announced with a wrapped length and the
    // peer would lose the packet boundaries for the rest of the stream.
    if (p.size() > 0xFFFF) co_return Fail(Errorf("openvpn tcp packet too large: %d", p.size()));
    Bytes f(2 + p.size());
    f[0] = static_cast<uint8_t>(p.size() >> 8);
    f[1] = static_cast<uint8_t>(p.size());
    std::memcpy(f.data() + 2, p.data(), p.size());
    // The guard lives to the end of the coroutine, so a write that suspends halfway cannot have
    // another packet's bytes mixed into its frame.
    auto g = co_await mu_->Lock();
    if (!g) co_return Fail(g.error());
    auto n = co_await c_->Write(f);
    if (!n) co_return Fail(n.error());
    co_return Ok();
  }
  Status Close() override { return c_->Close(); }
  bool Lossy() const override { return false; }

 private:
  Task<Status> Full(std::span<uint8_t> b) { return net::ReadFull(*c_, b, net::PartialEOF::kAsIs); }
  net::ConnPtr c_;
  std::shared_ptr<async::Mutex> mu_ = std::make_shared<async::Mutex>();
};

// Reports the oldest entry of OpenSSL's error queue and empties the rest, so that a later failure
// is not explained by leftovers of this one. An empty queue gives a general text.
std::string SSLErrorText() {
  unsigned long e = ERR_get_error();
  if (!e) return "tls failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

// Fallback for transports without batching: one packet per call, whatever the limit passed in.
Task<Status> PacketIO::ReadPackets(std::vector<Bytes>& out, size_t) {
  out.clear();
  auto p = co_await ReadPacket();
  if (!p) co_return Fail(p.error());
  out.push_back(std::move(*p));
  co_return Ok();
}

// Fallback that writes one by one and stops at the first error. Packets before the failing one
// have already gone out, so a caller that repeats the whole batch sends them twice.
Task<Status> PacketIO::WritePackets(std::span<const Bytes> ps) {
  for (const auto& p : ps) {
    if (auto s = co_await WritePacket(p); !s) co_return s;
  }
  co_return Ok();
}

PacketIOPtr NewDatagramPacketIO(net::PacketConnPtr conn, netip::AddrPort remote) {
  return std::make_shared<DatagramIO>(std::move(conn), remote);
}
PacketIOPtr NewStreamPacketIO(net::ConnPtr conn) { return std::make_shared<StreamIO>(std::move(conn)); }

// Needs a non-null io, which New checks, because the executor is taken from it. The key transition
// window falls back to 3600 seconds unless it is positive or marked as set; an explicit zero
// therefore stays zero.
Client::Client(const ClientConfig& cfg, PacketIOPtr io, clock::ClockPtr clock)
    : cfg_(cfg),
      io_(std::move(io)),
      clock_(std::move(clock)),
      ex_(io_->GetExecutor()),
      keys_(cfg.transition_window_set || cfg.transition_window > clock::Duration::zero()
                ? clock::Duration(cfg.transition_window)
                : clock::Duration(std::chrono::seconds(3600))) {}

Client::~Client() {
  // Freeing the SSL object also frees both memory BIOs, which it has owned since SSL_set_bio;
  // freeing rbio_ or wbio_ separately would be a double free.
  if (ssl_) SSL_free(ssl_);
  if (tls_ctx_) SSL_CTX_free(tls_ctx_);
}

// Builds a client and starts its demultiplexer, but sends nothing; Handshake does that. Everything
// that can fail comes before the spawn, so an error return leaves no coroutine running.
Result<std::shared_ptr<Client>> Client::New(const ClientConfig& cfg, PacketIOPtr io,
                                            clock::ClockPtr clock) {
  if (!io) return Fail("nil openvpn packet io");
  clock = clock::Require(std::move(clock), "openvpn client");
  std::shared_ptr<Client> c(new Client(cfg, std::move(io), std::move(clock)));
  // One control channel protection is chosen, in the order tls-crypt-v2, tls-crypt, tls-auth.
  // Either half of a v2 key selects the first branch, so a lone half goes to NewTLSCryptV2 instead
  // of falling through to a weaker setting. With no key at all crypt_ keeps its default.
  if (!cfg.tls_crypt_v2_key.empty() || !cfg.tls_crypt_v2_wrapped.empty()) {
    auto k = NewTLSCryptV2(cfg.tls_crypt_v2_key, cfg.tls_crypt_v2_wrapped);
    if (!k) return Fail(k.error());
    c->crypt_ = *k;
  } else if (!cfg.tls_crypt_key.empty()) {
    auto k = NewTLSCrypt(cfg.tls_crypt_key, true);
    if (!k) return Fail(k.error());
    c->crypt_ = *k;
  } else if (!cfg.tls_auth_key.empty()) {
    auto k = NewTLSAuth(cfg.tls_auth_key, cfg.key_direction, cfg.auth);
    if (!k) return Fail(k.error());
    c->crypt_ = *k;
  }
  SessionID local{};
  if (RAND_bytes(local.data(), 8) != 1) return Fail("openvpn: random source failed");
  auto [ctx, cancel] = context::WithCancel(context::WithClock(context::Background(), c->clock_));
  c->run_ctx_ = ctx;
  c->run_cancel_ = cancel;
  c->control_q_ = std::make_shared<async::Channel<Bytes>>(64);
  c->ctl_ = std::make_unique<ControlChannel>(c->io_, c->crypt_, local, c->clock_, c->control_q_);
  c->data_q_ = std::make_shared<async::Channel<Bytes>>(256);
  // Blanks around the user name are cut off, while the password is taken as it is, since blanks
  // may belong to it.
  std::string u = cfg.username;
  while (!u.empty() && std::isspace(static_cast<unsigned char>(u.back()))) u.pop_back();
  while (!u.empty() && std::isspace(static_cast<unsigned char>(u.front()))) u.erase(u.begin());
  c->auth_user_ = u;
  c->auth_pass_ = cfg.password;
  // Both activity times start at now; from zero, SinceSend and SinceReceive would report the whole
  // time since the clock's epoch as idle.
  const int64_t now = c->clock_->Now().time_since_epoch().count();
  c->last_send_ = now;
  c->last_recv_ = now;
  runtime::Spawn(c->ex_, c->Demux(), "openvpn demux");
  return c;
}

// Sole reader of io_, running from New until the transport fails or the client closes. Its
// reference to itself keeps the client alive meanwhile, so dropping the outside references does
// not stop it; Close does.
Task<void> Client::Demux() {
  auto self = shared_from_this();
  auto cq = control_q_, dq = data_q_;
  std::vector<Bytes> batch;
  while (true) {
    if (auto s = co_await io_->ReadPackets(batch, kReadBatch); !s) break;
    for (auto& p : batch) {
      // Empty packets stop here. This lets ReadIPPacket look at the first byte of whatever it
      // takes from the data queue.
      if (p.empty()) continue;
      // The first byte holds the opcode in its upper five bits and the key id in the lower three:
      // 0x31 is opcode 6 with key id 1.
      const uint8_t op = p[0] >> 3;
      // A full queue stalls the reading of every further packet: nothing is dropped for lack of
      // room (a lost control packet would cost a retransmission round, a lost data packet the
      // peer's resend). Unknown opcodes go to the data path, whose reader refuses them.
      auto& q = IsControl(op) ? cq : dq;
      // Running the send under run_ctx_ lets Close release a demultiplexer that is stuck on a full
      // queue.
      if (auto sent = co_await context::Run(run_ctx_, q->Send(std::move(p))); !sent) {
        cq->Close();
        dq->Close();
        co_return;
      }
    }
  }
  // Closing both queues passes the end of the transport on to the control reader and to
  // ReadIPPacket.
  cq->Close();
  dq->Close();
}

Status Client::Close() {
  if (closed_) return Ok();
  // Set before anything is torn down: Watch checks this flag when its read fails, and so does not
  // record a deliberate close as a rekey error. It also makes a second call return at once.
  closed_ = true;
  if (run_cancel_) run_cancel_();
  (void)io_->Close();
  control_q_->Close();
  data_q_->Close();
  keys_.Close();
  return Ok();
}

clock::Duration Client::SinceSend() const {
  return clock_->Now().time_since_epoch() - clock::Duration(last_send_.load());
}
clock::Duration Client::SinceReceive() const {
  return clock_->Now().time_since_epoch() - clock::Duration(last_recv_.load());
}
Error Client::LastRekeyError() const { return rekey_err_; }

// ---- epochs ----

void Client::StartEpoch(uint8_t key_id) {
  // The control channel must be in the new epoch before a packet of that epoch is sent or
  // acknowledged.
  ctl_->BeginEpoch(key_id);
  key_ids_.push_back(key_id);
}

// ---- TLS over the control channel ----

Status Client::NewTLS() {
  // The context with CA, client certificate and checks is built on the first call and reused by
  // renegotiations; each call gets a fresh SSL object and fresh BIOs.
  if (!tls_ctx_) {
    tls_ctx_ = SSL_CTX_new(TLS_client_method());
    if (!tls_ctx_) return Fail(Errorf("openvpn tls: %s", SSLErrorText()));
    X509_STORE* store = SSL_CTX_get_cert_store(tls_ctx_);
    BIO* b = BIO_new_mem_buf(cfg_.ca.data(), static_cast<int>(cfg_.ca.size()));
    int added = 0;
    while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
      // The store takes its own reference to the certificate, so the local one is released in
      // either case.
      if (X509_STORE_add_cert(store, x) == 1) ++added;
      X509_free(x);
    }
    BIO_free(b);
    // The loop ends by failing to find another PEM block, which leaves an entry in the error
    // queue. It is cleared so that it does not appear as the cause of a later failure.
    ERR_clear_error();
    if (added == 0) return Fail("parse openvpn ca certificate");
    SSL_CTX_set_verify(tls_ctx_, SSL_VERIFY_PEER, nullptr);
    // The server's certificate must be fit for TLS server use: an extended key usage, when the
    // certificate has one, must name server authentication.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(tls_ctx_);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (!cfg_.verify_x509_name.empty()) {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      X509_VERIFY_PARAM_set_hostflags(param, 0);
      X509_VERIFY_PARAM_set1_host(param, cfg_.verify_x509_name.c_str(), 0);
    }
    // True when the text is empty or holds nothing but blanks. The client certificate is loaded
    // when neither it nor its key is blank; otherwise the session relies on other credentials.
    auto trim_blank = [](const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; };
    if (!trim_blank(cfg_.cert) && !trim_blank(cfg_.key)) {
      BIO* cb = BIO_new_mem_buf(cfg_.cert.data(), static_cast<int>(cfg_.cert.size()));
      X509* leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
      bool ok = leaf && SSL_CTX_use_certificate(tls_ctx_, leaf) == 1;
      X509_free(leaf);
      while (ok) {
        X509* extra = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        if (!extra) break;
        // The context takes ownership of each extra chain certificate, so it must not be freed
        // here, unlike the leaf, of which SSL_CTX_use_certificate keeps its own reference.
        SSL_CTX_add_extra_chain_cert(tls_ctx_, extra);
      }
      BIO_free(cb);
      BIO* kb = BIO_new_mem_buf(cfg_.key.data(), static_cast<int>(cfg_.key.size()));
      EVP_PKEY* pk = ok ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
      BIO_free(kb);
      ok = pk && SSL_CTX_use_PrivateKey(tls_ctx_, pk) == 1 && SSL_CTX_check_private_key(tls_ctx_) == 1;
      EVP_PKEY_free(pk);
      if (!ok) return Fail(Errorf("parse client certificate/key: %w", Error::New(SSLErrorText())));
    }
  }
  if (ssl_) SSL_free(ssl_);
  ssl_ = SSL_new(tls_ctx_);
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  // An empty memory BIO would otherwise read as end of file. With -1 it asks for a retry, which
  // surfaces as SSL_ERROR_WANT_READ, the signal the handshake and read loops use to fetch another
  // control packet.
  BIO_set_mem_eof_return(rbio_, -1);
  SSL_set_bio(ssl_, rbio_, wbio_);
  SSL_set_connect_state(ssl_);
  // Certificate validity is judged by the injected clock, not the system's, and anew for every SSL
  // object, so a certificate that has expired since the first handshake fails a renegotiation.
  X509_VERIFY_PARAM_set_time(SSL_get0_param(ssl_),
                             std::chrono::system_clock::to_time_t(clock_->WallNow()));
  // Text left from the previous epoch must not precede the new server record, which is parsed from
  // the first byte. Watch therefore consumes waiting pushes before it renegotiates.
  plain_.clear();
  return Ok();
}

// Moves what TLS has written into control packets of at most kControlChunk bytes: 2500 pending
// bytes go out as 1100, 1100 and 300. The pending count is read again on each round, so output
// added during a send is included.
Task<Status> Client::TLSFlush(const context::Context& ctx) {
  while (size_t n = BIO_ctrl_pending(wbio_)) {
    Bytes chunk(std::min(n, kControlChunk));
    const int r = BIO_read(wbio_, chunk.data(), static_cast<int>(chunk.size()));
    if (r <= 0) break;
    chunk.resize(static_cast<size_t>(r));
    if (auto s = co_await ctl_->Send(ctx, kControlV1, std::move(chunk)); !s) co_return s;
  }
  co_return Ok();
}

// Drives the handshake until it completes or fails. It has no time limit of its own; the caller's
// context must bound it.
Task<Status> Client::TLSHandshake(const context::Context& ctx) {
  while (true) {
    const int r = SSL_do_handshake(ssl_);
    // Flushing comes before the result is judged. A finished handshake can still have its last
    // message in wbio_, and a failed one its alert, and both must reach the server.
    if (auto s = co_await TLSFlush(ctx); !s) co_return s;
    if (r == 1) co_return Ok();
    const int e = SSL_get_error(ssl_, r);
    if (e != SSL_ERROR_WANT_READ) {
      // A rejected certificate would otherwise show up as a general TLS error; the verify result
      // gives the actual reason.
      long v = SSL_get_verify_result(ssl_);
      if (v != X509_V_OK) {
        co_return Fail(Errorf("openvpn tls handshake: %w",
                              Error::New(std::string("certificate verify failed: ") +
                                         X509_verify_cert_error_string(v))));
      }
      co_return Fail(Errorf("openvpn tls handshake: %w", Error::New(SSLErrorText())));
    }
    auto d = co_await ctl_->Read(ctx, kTick);
    if (!d) co_return Fail(Errorf("openvpn tls handshake: %w", d.error()));
    if (d->timeout) {
      if (io_->Lossy()) {
        if (auto s = co_await ctl_->RetransmitPending(ctx); !s) co_return Fail(Errorf("retransmit openvpn control packet: %w", s.error()));
      }
      continue;
    }
    if (d->packet.opcode == kControlV1 && !d->packet.payload.empty())
      BIO_write(rbio_, d->packet.payload.data(), static_cast<int>(d->packet.payload.size()));
  }
}

// Gathers decrypted text in plain_ until done accepts it. The predicate runs before the first
// wait, so text left by an earlier step counts: a push reply that came along with the server's key
// record is found without another packet. It may also consume from plain_, and returns true on a
// fatal message, so callers check their error afterwards. The optional on_idle runs after each
// timed-out read.
Task<Status> Client::ReadPlain(const context::Context& ctx, const std::function<bool()>& done,
                               const std::function<Task<Status>()>& on_idle) {
  char buf[4096];
  while (true) {
    while (true) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        plain_.append(buf, static_cast<size_t>(n));
        if (plain_.size() > kMaxPlain)
          co_return Fail(Errorf("openvpn TLS control buffer exceeds %d bytes", kMaxPlain));
        continue;
      }
      const int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_WANT_READ) break;
      if (e == SSL_ERROR_ZERO_RETURN) co_return Fail(net::ErrClosed());
      co_return Fail(Errorf("openvpn tls: %s", SSLErrorText()));
    }
    if (auto s = co_await TLSFlush(ctx); !s) co_return s;  // renegotiation answers, key updates
    if (done()) co_return Ok();
    // An AUTH_PENDING wait or a continued push reply bounds the read.
    clock::Duration wait = kTick;
    if (const auto until = ControlDeadline(); until != clock::TimePoint{}) {
      // The wait shrinks to the time left: with 400 ms to go it is 400 ms and not a full tick. A
      // deadline already reached ends the read with a deadline error.
      const auto now = clock_->Now();
      if (now >= until) co_return Fail(net::ErrDeadlineExceeded());
      wait = std::min<clock::Duration>(wait, until - now);
    }
    auto d = co_await ctl_->Read(ctx, wait);
    if (!d) co_return Fail(d.error());
    if (d->timeout) {
      if (io_->Lossy()) {
        if (auto s = co_await ctl_->RetransmitPending(ctx); !s) co_return Fail(Errorf("retransmit openvpn control packet: %w", s.error()));
      }
      if (on_idle) {
        if (auto s = co_await on_idle(); !s) co_return s;
      }
      continue;
    }
    if (d->packet.opcode == kControlV1 && !d->packet.payload.empty())
      BIO_write(rbio_, d->packet.payload.data(), static_cast<int>(d->packet.payload.size()));
  }
}

// Exchanges key method 2 records inside TLS and installs the resulting data keys. The first
// exchange also requests the push reply; later ones reuse the stored push_ for cipher and peer id.
Task<Status> Client::KeyExchange(const context::Context& ctx, bool first) {
  const std::string cipher = cfg_.OfferedCipher();
  const std::string options = OptionsString(cfg_.proto, cipher, cfg_.auth, cfg_.comp_lzo);
  const std::string peer = PeerInfoText(cipher, cfg_.data_ciphers, cfg_.comp_lzo, cfg_.peer_info);
  auto ks = NewClientKeySource();
  if (!ks) co_return Fail(ks.error());
  Bytes rec = MarshalClientRecord(*ks, options, auth_user_, auth_pass_, peer);
  if (SSL_write(ssl_, rec.data(), static_cast<int>(rec.size())) <= 0)
    co_return Fail(Errorf("write key method 2 client record: %w", Error::New(SSLErrorText())));
  if (auto s = co_await TLSFlush(ctx); !s) co_return Fail(Errorf("write key method 2 client record: %w", s.error()));

  ServerRecord server;
  Error fatal;
  // Returns true for a parsed record and for a fatal error alike; a short or truncated record
  // means more bytes are needed. Only the record's own bytes are removed, so a push right behind
  // it stays for the next step.
  auto have_record = [&] {
    auto r = ParseServerRecord(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plain_.data()), plain_.size()));
    if (r) {
      server = *r;
      plain_.erase(0, r->consumed);
      return true;
    }
    const Error& e = r.error();
    if (e == ErrKM2TooShort() || Is(e, ErrStringTruncated())) {
      if (auto m = ControlMessageError(plain_)) {  // AUTH_FAILED before any record
        fatal = m;
        return true;
      }
      return false;
    }
    fatal = e;
    return true;
  };
  if (auto s = co_await ReadPlain(ctx, have_record); !s)
    co_return Fail(Errorf("read key method 2 server record: %w", s.error()));
  if (fatal) co_return Fail(fatal);
  // Taken when the server's record is in, since NotePartialPush counts an authentication wait from
  // this moment.
  established_at_ = clock_->Now();
  auto km = DeriveClientKeyMaterial(*ks, server, ctl_->LocalSessionID(), ctl_->RemoteSessionID(), 32);
  if (!km) co_return Fail(Errorf("derive data channel keys: %w", km.error()));

  if (first) {
    auto push_request = [this, &ctx]() -> Task<Status> {
      if (SSL_write(ssl_, kPushRequest.data(), static_cast<int>(kPushRequest.size())) <= 0)
        co_return Fail(Errorf("write push request: %w", Error::New(SSLErrorText())));
      co_return co_await TLSFlush(ctx);
    };
    if (auto s = co_await push_request(); !s) co_return s;
    int idle = 0;
    // A push request that gets no answer (the server was still checking the credentials, or
    // the message was lost with a TLS record) is sent again every few seconds.
    auto again = [&]() -> Task<Status> {
      if (++idle % kPushRetryTicks == 0) co_return co_await push_request();
      co_return Ok();
    };
    auto have_push = [&] {
      if (auto m = ControlMessageError(plain_)) {
        fatal = m;
        return true;
      }
      auto t = TakePushReply(plain_);
      if (!t.complete) {
        // An incomplete reply can still carry an authentication wait or a continuation mark.
        // Noting it here changes the deadline that ReadPlain applies to its next wait.
        if (t.any) NotePartialPush(t.reply);
        return false;
      }
      push_ = std::move(t.reply);
      plain_.erase(0, t.consumed);
      continuation_deadline_ = {};
      return true;
    };
    if (auto s = co_await ReadPlain(ctx, have_push, again); !s)
      co_return Fail(Errorf("read push reply: %w", s.error()));
    if (fatal) co_return Fail(fatal);
    if (push_.prefixes.empty()) co_return Fail("openvpn push reply missing ifconfig address");
  }
  auto cipher_name = cfg_.NegotiateCipher(push_.data_ciphers, push_.cipher);
  if (!cipher_name) co_return Fail(Errorf("negotiate data cipher: %w", cipher_name.error()));
  negotiated_cipher_ = *cipher_name;
  const size_t kl = CipherKeyLength(negotiated_cipher_);
  // The keys are derived first and then cut to the length the negotiated cipher needs; a key
  // length of 16 keeps the first 16 bytes of a longer derived key.
  km->send_cipher.resize(kl);
  km->recv_cipher.resize(kl);
  if (auto s = InstallData(*km); !s) co_return s;
  // A pushed token replaces the password, so the next renegotiation authenticates with it. The
  // user name changes only if the push names one.
  if (first && !push_.auth_token_pass.empty()) {
    auth_pass_ = push_.auth_token_pass;
    if (!push_.auth_token_user.empty()) auth_user_ = push_.auth_token_user;
  }
  const int64_t now = clock_->Now().time_since_epoch().count();
  last_send_ = now;
  last_recv_ = now;
  co_return Ok();
}

// Builds the channel before touching the key set, so a failure leaves the keys in use as they
// were. The key id of the current epoch goes in, which is what ReadIPPacket looks packets up by.
Status Client::InstallData(const KeyMaterial& km) {
  auto d = DataChannel::New(km, negotiated_cipher_, cfg_.auth, push_.peer_id, ctl_->KeyID());
  if (!d) return Fail(d.error());
  keys_.Install(std::move(*d), clock_->Now());
  return Ok();
}

// Opens the session: hard reset, TLS, key exchange, then the control watcher. The context passed
// in is what limits the wait for a silent server.
Task<Result<PushReply>> Client::Handshake(context::Context ctx) {
  StartEpoch(0);
  const uint8_t reset_op = cfg_.tls_crypt_v2_key.empty() ? kHardResetClientV2 : kHardResetClientV3;
  if (auto s = co_await ctl_->Send(ctx, reset_op, {}); !s) co_return Fail(Errorf("send hard reset: %w", s.error()));
  int retransmits = 0;
  while (true) {
    auto d = co_await ctl_->Read(ctx, kTick);
    if (!d) {
      co_return Fail(Errorf("read hard reset response after %d retransmits: %w", retransmits, d.error()));
    }
    if (d->timeout) {
      if (io_->Lossy()) {
        // A transient send error is tolerated, since the next tick tries again.
        if (auto s = co_await ctl_->RetransmitPending(ctx); !s && !Transient(s.error()))
          co_return Fail(Errorf("retransmit hard reset: %w", s.error()));
        ++retransmits;
      }
      continue;
    }
    if (d->packet.opcode == kHardResetServerV1)
      co_return Fail("openvpn server replied with unsupported key method 1 reset");
    if (d->packet.opcode == kHardResetServerV2) break;
  }
  if (auto s = NewTLS(); !s) co_return Fail(s.error());
  // Once the server's reset is in, a handshake that ends because its scope did reports the
  // scope's end itself (the caller's cancel or time limit) rather than the step it was in.
  if (auto s = co_await TLSHandshake(ctx); !s) co_return Fail(ctx.Err() ? ctx.Err() : s.error());
  if (auto s = co_await KeyExchange(ctx, true); !s) co_return Fail(ctx.Err() ? ctx.Err() : s.error());
  if (auto e = ctx.Err()) co_return Fail(e);
  // Started last, because Handshake reads the control channel itself up to here; with Watch
  // already running, the two would take packets from each other.
  runtime::Spawn(ex_, Watch(), "openvpn control watch");
  co_return push_;
}

// Runs the client side of a key change that the server began. It is called from Watch, so it is
// the one reader of the control channel while it lasts. The key id comes by value and so outlives
// the clearing of the soft reset.
Task<Status> Client::Renegotiate(uint8_t key_id, clock::TimePoint staged_at) {
  // Cleared first; otherwise Watch would find the same reset pending on its next round and
  // renegotiate again.
  ctl_->ClearSoftReset();
  keys_.Stage(staged_at);  // the ending key retires one transition window from the soft reset
  StartEpoch(key_id);
  // The server's soft reset was message 0 of the new epoch.
  ctl_->MarkReceived(0);
  ctl_->QueueAck(0);
  // Derived from run_ctx_, so closing the client ends a renegotiation before its time limit.
  auto [ctx, cancel] = context::WithTimeout(run_ctx_, kRekeyTimeout);
  if (auto s = co_await ctl_->Send(ctx, kSoftResetV1, {}); !s) {
    cancel();
    co_return Fail(Errorf("send soft reset: %w", s.error()));
  }
  auto s = NewTLS();
  if (s) s = co_await TLSHandshake(ctx);
  if (!s) {
    cancel();
    co_return Fail(Errorf("tls epoch handshake: %w", s.error()));
  }
  s = co_await KeyExchange(ctx, false);
  if (s) s = TakeSessionPush();  // a push that came with the server's key record
  cancel();
  if (!s) co_return Fail(Errorf("rekey exchange: %w", s.error()));
  ++renegotiations_;
  co_return Ok();
}

// Applies the push messages waiting in plain_, several in one call if they have arrived together,
// and fails on a message that ends the session.
Status Client::TakeSessionPush() {
  if (auto e = ControlMessageError(plain_)) return Fail(e);
  while (true) {
    auto t = TakePushReply(plain_);
    // The unfinished text stays in plain_ and is parsed again from its start when more bytes come.
    if (t.any && !t.complete) {  // a continued reply: its closing part is still to come
      NotePartialPush(t.reply);
      break;
    }
    plain_.erase(0, t.consumed);
    if (!t.any) break;  // other complete messages are dropped
    continuation_deadline_ = {};
    // A push outside the push request updates the reply in force; a new auth token is what
    // the next renegotiation authenticates with.
    MergePushReply(push_, t.reply);
    if (!t.reply.auth_token_pass.empty()) {
      auth_pass_ = t.reply.auth_token_pass;
      if (!t.reply.auth_token_user.empty()) auth_user_ = t.reply.auth_token_user;
    }
    ++session_pushes_;
  }
  if (plain_.size() > kMaxPlain) return Fail(Errorf("openvpn TLS control buffer exceeds %d bytes", kMaxPlain));
  return Ok();
}

void Client::NotePartialPush(PushReply& part) {
  if (PushHasAuthPending(part)) {
    AnchorAuthPendingDeadline(part, established_at_);
    deferral_.emplace(ctl_->KeyID(), part.auth_pending_until);
  }
  // The deadline is set by the first open part only. The same text is noted again each time bytes
  // arrive, and restarting the limit then would let a slow trickle extend it forever.
  if (part.has_push_reply && part.push_continuation == 2 && continuation_deadline_ == clock::TimePoint{})
    continuation_deadline_ = RekeyWaitDeadline();
}

// The later of now plus 30 seconds and the expiry of the staged key. With the key expiring in 10
// seconds the limit is 30 seconds; with an hour left it is the hour.
clock::TimePoint Client::RekeyWaitDeadline() const {
  clock::TimePoint d = clock_->Now() + kRekeyTimeout;
  if (auto staged = keys_.StagedExpiry(); staged && *staged > d) d = *staged;
  return d;
}

// The earlier of the continuation limit and the authentication wait, with a zero time point
// meaning no limit. A wait noted under another key id is ignored, so it cannot cut off a later
// epoch.
clock::TimePoint Client::ControlDeadline() const {
  clock::TimePoint d = continuation_deadline_;
  if (deferral_ && deferral_->first == ctl_->KeyID() && (d == clock::TimePoint{} || deferral_->second < d))
    d = deferral_->second;
  return d;
}

// Serves the control channel after the handshake: retransmits, takes pushes and runs
// renegotiations one at a time. Any error that ends the loop closes the whole client unless it was
// closing already.
Task<void> Client::Watch() {
  auto self = shared_from_this();
  Error end;
  while (!closed_) {
    // The wait ends at the continuation deadline when that comes before the next tick.
    clock::Duration wait = kTick;
    // Clamped from below as well, so a deadline that has passed gives a zero wait instead of a
    // negative one.
    if (continuation_deadline_ != clock::TimePoint{})
      wait = std::clamp<clock::Duration>(continuation_deadline_ - clock_->Now(), clock::Duration::zero(), wait);
    auto d = co_await ctl_->Read(run_ctx_, wait, /*watch=*/true);
    if (!d) {
      if (!closed_) end = Errorf("wait for soft reset: %w", d.error());
      break;
    }
    // A push reply continued after the handshake must end within the rekey wait.
    if (continuation_deadline_ != clock::TimePoint{} && clock_->Now() >= continuation_deadline_) {
      end = Errorf("consume queued rekey push: %w", Error::New("openvpn continued push reply incomplete"));
      break;
    }
    if (d->timeout) {
      if (io_->Lossy()) {
        if (auto s = co_await ctl_->RetransmitPending(run_ctx_); !s && !Transient(s.error())) {
          end = Errorf("wait for soft reset: %w",
                       Errorf("retransmit openvpn control packet: %w", s.error()));
          break;
        }
      }
      continue;
    }
    if (const auto& soft = ctl_->PendingSoftReset()) {
      // The ending key retires one transition window from the soft reset; a continued push
      // reply still open may take until then (or the rekey wait, when that is later).
      const auto at = clock_->Now();
      // The key must be staged before RekeyWaitDeadline is called, as that reads the staged
      // expiry.
      keys_.Stage(at);
      if (continuation_deadline_ != clock::TimePoint{}) continuation_deadline_ = RekeyWaitDeadline();
      if (auto s = TakeSessionPush(); !s) {  // what the ending epoch still carried
        end = Errorf("consume queued rekey push: %w", s.error());
        break;
      }
      if (auto s = co_await Renegotiate(soft->key_id, at); !s) {
        end = Errorf("renegotiate: %w", s.error());
        break;
      }
      continue;
    }
    if (d->packet.opcode == kControlV1 && !d->packet.payload.empty()) {
      BIO_write(rbio_, d->packet.payload.data(), static_cast<int>(d->packet.payload.size()));
      // Drained directly and not through ReadPlain, which would wait for further packets; here the
      // text is used as far as it goes.
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl_, buf, sizeof buf)) > 0) plain_.append(buf, static_cast<size_t>(n));
      ERR_clear_error();
      (void)co_await TLSFlush(run_ctx_);
      // TLS data outside a handshake: a push or a session-ending message of the server.
      if (auto s = TakeSessionPush(); !s) {
        end = Errorf("consume parked rekey push: %w", s.error());
        break;
      }
    }
  }
  if (end && !closed_) {
    // Stored before Close shuts the queues, so that a reader woken by the closed data queue can
    // already report the cause.
    rekey_err_ = end;
    (void)Close();
  }
}

// ---- data path ----

Task<Status> Client::SendReady() {
  if (closed_) co_return Fail(net::ErrClosed());
  if (!keys_.Current()) co_return Fail("openvpn data channel is not ready");
  while (keys_.Blocked(clock_->Now())) {
    // The previous key's window ended before the new key arrived: wait for the installation.
    auto changed = keys_.Changed();
    if (auto s = co_await changed->Wait(); !s) co_return s;
    if (closed_) co_return Fail(net::ErrClosed());
  }
  co_return Ok();
}

Task<Status> Client::WriteIPPackets(std::span<const std::span<const uint8_t>> ips) {
  if (ips.empty()) co_return Ok();
  if (auto s = co_await SendReady(); !s) co_return s;
  // The channel pointer is used for encryption only, before the next co_await. Holding it across
  // one would risk a key change replacing the channel behind it.
  DataChannel* sender = keys_.Sender(clock_->Now());
  std::vector<Bytes> sealed;
  sealed.reserve(ips.size());
  for (const auto& ip : ips) {
    Result<Bytes> pkt = Bytes();
    if (cfg_.comp_lzo == "yes") {
      const Bytes framed = LZOFrame(ip);
      pkt = sender->Encrypt(framed);
    } else {
      pkt = sender->Encrypt(ip);
    }
    // All packets are encrypted before the first is written, so an encryption error sends none of
    // the batch.
    if (!pkt) co_return Fail(pkt.error());
    sealed.push_back(std::move(*pkt));
  }
  if (auto s = co_await io_->WritePackets(sealed); !s) {
    // On a lossy transport a transient failure counts as a lost packet, not as an error. The send
    // time is left alone, so SinceSend keeps measuring from the last successful write.
    if (io_->Lossy() && Transient(s.error())) co_return Ok();
    co_return s;
  }
  last_send_ = clock_->Now().time_since_epoch().count();
  co_return Ok();
}

Task<Status> Client::WriteData(std::span<const uint8_t> payload) {
  if (auto s = co_await SendReady(); !s) co_return s;
  DataChannel* sender = keys_.Sender(clock_->Now());
  auto pkt = sender->Encrypt(payload);
  if (!pkt) co_return Fail(pkt.error());
  if (auto s = co_await io_->WritePacket(*pkt); !s) {
    if (io_->Lossy() && Transient(s.error())) co_return Ok();
    co_return s;
  }
  last_send_ = clock_->Now().time_since_epoch().count();
  co_return Ok();
}

Task<Status> Client::WriteIPPacket(std::span<const uint8_t> ip) {
  if (cfg_.comp_lzo == "yes") {
    Bytes framed = LZOFrame(ip);
    co_return co_await WriteData(framed);
  }
  co_return co_await WriteData(ip);
}

// The ping goes out without compression framing, even with comp-lzo on. ReadIPPacket matches this
// by testing for a ping before it unframes.
Task<Status> Client::WritePing() { co_return co_await WriteData(PingPayload()); }

// Returns the next IP packet and skips pings and whatever cannot be matched to a key, decrypted or
// unframed. It ends with a closed error once the queue has ended, with the rekey failure added if
// there was one.
Task<Result<Bytes>> Client::ReadIPPacket() {
  auto q = data_q_;
  while (true) {
    // What is queued is taken without a trip through the executor, so that a reader handles a
    // whole batch of the demultiplexer in one turn (and the stack acknowledges it once).
    Result<Bytes> raw = Bytes();
    if (auto queued = q->TryReceive()) {
      raw = std::move(*queued);
    } else {
      raw = co_await q->Receive();
    }
    if (!raw) {
      if (rekey_err_) co_return Fail(Errorf("%w: %v", net::ErrClosed(), rekey_err_.Text()));
      co_return Fail(net::ErrClosed());
    }
    // The lower three bits name the key, so packets under the previous key can still be decrypted
    // while the key set keeps it.
    const uint8_t kid = (*raw)[0] & 7;
    auto found = keys_.ForPacket(kid, clock_->Now());
    if (!found) continue;
    DataChannel* ch = *found;
    auto plain = ch->Decrypt(*raw);
    if (!plain) continue;
    if (ch == keys_.Current()) ch->MarkPeerActive();  // lets the sender move to the new key
    if (((*raw)[0] >> 3) == kDataV2) saw_data_v2_ = true;
    // Updated after decryption and before the ping test: a ping proves the peer is alive, while a
    // packet that fails to decrypt proves nothing.
    last_recv_ = clock_->Now().time_since_epoch().count();
    if (IsPing(*plain)) continue;
    // An empty plaintext has no leading byte to unframe and is returned as it is.
    if (cfg_.comp_lzo == "yes" && !plain->empty()) {
      auto ip = LZOUnframe(*plain);
      if (!ip) continue;
      if ((*plain)[0] == 0x66) ++decompressed_;
      co_return std::move(*ip);
    }
    co_return std::move(*plain);
  }
}

}  // namespace orvane::transport::openvpn
