// The engine's own TLS client over TCP against a hostile server. The server is real where it has
// to be: its hello, key exchange and keys come from the engine's TLS 1.3 server state machine, so
// the input can change what the client reads under the keys the client derives. Before each
// message of the server's flight the input may keep it, flip a byte, replace or cut its body, put
// a message of its own in front, split it over records, send it in the clear, precede it with a
// change_cipher_spec, mark a server hello as a HelloRetryRequest, or stop with an alert. After the
// flight it sends what a server may send once the handshake is done, sealed under the real
// application key: data, session tickets, key updates (the server then moves to its next key),
// alerts, records of any type, and bytes in the clear, while the client writes, updates its keys
// and ends its side; a close_notify ends the server's data. A second connection may follow with
// the same session cache (offering what the first server's tickets left there). In raw mode the
// server's bytes are the input itself, after the client's hello (TLS 1.2, and hellos the input
// writes).
//
// Whatever happens: no fault, no hang; a completed handshake names an offered protocol, and the
// client never hands out more bytes than the server sent.
//
// Input: two configuration bytes (the server's suites, groups, ALPN and certificate; the client's
// hello shape, trust, raw mode and the second connection), then the edits and operations.
#include <openssl/tls1.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "../fuzz_io.h"
#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "component/tls/client/client.h"
#include "component/tls/client/crypto.h"
#include "component/tls/client/fingerprint.h"
#include "component/tls/client/messages.h"
#include "component/tls/client/quic_server_handshake.h"

using namespace orvane;
namespace tc = orvane::component::tls::client;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t kCcs = 20, kAlert = 21, kHandshake = 22, kAppData = 23;

const component::ca::KeyPair& Certificate(int which) {
  static const std::vector<component::ca::KeyPair> pairs = [] {
    std::vector<component::ca::KeyPair> out;
    for (const char* type : {"p256", "ed25519", "p384", "rsa"}) {
      auto gen = component::ca::NewRandomTLSKeyPair(type);
      if (!gen) std::abort();
      auto kp = component::ca::ParseKeyPair(gen->cert_pem, gen->key_pem);
      if (!kp) std::abort();
      out.push_back(*kp);
    }
    return out;
  }();
  return pairs[static_cast<size_t>(which) % pairs.size()];
}

class Input {
 public:
  explicit Input(std::span<const uint8_t> in) : in_(in) {}
  uint8_t U8() { return at_ < in_.size() ? in_[at_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() << 8 | U8()); }
  std::span<const uint8_t> Take(size_t n) {
    n = std::min(n, in_.size() - at_);
    auto s = in_.subspan(at_, n);
    at_ += n;
    return s;
  }
  bool Done() const { return at_ >= in_.size(); }

 private:
  std::span<const uint8_t> in_;
  size_t at_ = 0;
};

Bytes Message(uint8_t type, std::span<const uint8_t> body) {
  Bytes m = {type, static_cast<uint8_t>(body.size() >> 16), static_cast<uint8_t>(body.size() >> 8),
             static_cast<uint8_t>(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// The hostile server's side of one connection.
class Server {
 public:
  Server(Input& in, std::shared_ptr<const tc::QuicServerConfig> cfg, bool raw)
      : in_(in), hs_(cfg, {}), raw_(raw) {}

  uint64_t app_bytes_sent = 0;

  net::Task<void> Run(net::ConnPtr c) {
    c_ = c;
    if (raw_) {
      co_await RawRun();
    } else {
      co_await KeyedRun();
    }
    (void)c_->Close();
  }

 private:
  // One record from the client: its type and body (sealed records are skipped by the caller).
  net::Task<bool> ReadRecord(uint8_t* type, Bytes* body) {
    while (buf_.size() < 5 || buf_.size() < 5 + (size_t(buf_[3]) << 8 | buf_[4])) {
      uint8_t b[4096];
      auto n = co_await c_->Read(b);
      if (!n) co_return false;
      buf_.insert(buf_.end(), b, b + *n);
    }
    const size_t len = size_t(buf_[3]) << 8 | buf_[4];
    *type = buf_[0];
    body->assign(buf_.begin() + 5, buf_.begin() + static_cast<std::ptrdiff_t>(5 + len));
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(5 + len));
    co_return true;
  }

  net::Task<bool> Send(std::span<const uint8_t> b) {
    if (b.empty()) co_return true;
    auto w = co_await c_->Write(b);
    co_return w.has_value();
  }

  // Records of one type around data, sealed when a cipher is given, in chunks of at most `chunk`.
  net::Task<bool> Records(uint8_t type, std::span<const uint8_t> data, tc::RecordCipher* cipher,
                          size_t chunk = 16384) {
    Bytes out;
    do {
      auto part = data.first(std::min(data.size(), chunk));
      data = data.subspan(part.size());
      uint8_t header[5] = {type, 3, 3, static_cast<uint8_t>(part.size() >> 8),
                           static_cast<uint8_t>(part.size())};
      if (!cipher) {
        out.insert(out.end(), header, header + 5);
        out.insert(out.end(), part.begin(), part.end());
      } else {
        Bytes inner(part.begin(), part.end());
        inner.push_back(type);
        // The client takes the last byte of the inner text that is not zero as the record's
        // type and what comes before it as the content: data that ends in 23 and zeros, sent as
        // type 0, is application data too.
        if (cipher == app_cipher_.get()) {
          size_t end = inner.size();
          while (end > 0 && inner[end - 1] == 0) --end;
          if (end > 0 && inner[end - 1] == kAppData) app_bytes_sent += end - 1;
        }
        header[0] = kAppData;
        if (!cipher->Seal(header, inner, &out)) co_return false;
      }
    } while (!data.empty());
    co_return co_await Send(out);
  }

  net::Task<void> Drain() {
    uint8_t b[4096];
    for (;;) {
      auto n = co_await c_->Read(b);
      if (!n) co_return;
    }
  }

  // The input as the server's bytes, in runs of a length byte and that many bytes, once the
  // client's hello is in.
  net::Task<void> RawRun() {
    uint8_t type;
    Bytes body;
    if (!co_await ReadRecord(&type, &body)) co_return;
    runtime::Spawn(c_->GetExecutor(), Drain(), "fuzz tls drain");
    while (!in_.Done()) {
      auto run = in_.Take(size_t{in_.U8()} + 1);
      if (!co_await Send(run)) co_return;
    }
  }

  net::Task<void> KeyedRun() {
    // The client's hellos (a second one after a HelloRetryRequest) until the application keys.
    std::optional<tc::QuicSecrets> hs_keys, app_keys;
    for (int hellos = 0; hellos < 4 && !app_keys; ++hellos) {
      uint8_t type;
      Bytes body;
      if (!co_await ReadRecord(&type, &body)) co_return;
      if (type == kCcs) continue;
      if (type != kHandshake) co_return;
      auto out = hs_.OnData(tc::QuicLevel::kInitial, body);
      if (!out) co_return;  // a hello the server refuses
      for (auto& s : out->secrets) {
        if (!suite_) suite_ = tc::LookupSuite(s.cipher_suite);
        if (s.level == tc::QuicLevel::kHandshake) hs_keys = s;
        if (s.level == tc::QuicLevel::kApplication) app_keys = s;
      }
      if (!suite_ && (hs_keys || app_keys)) co_return;
      std::unique_ptr<tc::RecordCipher> hs_cipher;
      if (hs_keys) {
        auto wc = tc::RecordCipher::Tls13(*suite_, hs_keys->server);
        if (!wc) co_return;
        hs_cipher = std::move(*wc);
      }
      for (auto& [level, bytes] : out->send) {
        tc::RecordCipher* cipher = level == tc::QuicLevel::kInitial ? nullptr : hs_cipher.get();
        // The level's bytes, message by message, each as the input edits it.
        std::span<const uint8_t> rest(bytes);
        while (rest.size() >= 4) {
          const size_t len = size_t(rest[1]) << 16 | size_t(rest[2]) << 8 | rest[3];
          const size_t n = std::min(rest.size(), 4 + len);
          Bytes m(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
          rest = rest.subspan(n);
          if (!co_await Edited(std::move(m), cipher)) co_return;
        }
      }
    }
    if (!app_keys) co_return;
    write_secret_ = app_keys->server;
    auto wc = tc::RecordCipher::Tls13(*suite_, write_secret_);
    if (!wc) co_return;
    app_cipher_ = std::move(*wc);
    co_await AfterHandshake();
    // The end of the server's data: the client reads to it and closes, and so ends the drain.
    const uint8_t close_notify[2] = {1, 0};
    // (What the client writes meanwhile fits in the pipe.)
    if (co_await Records(kAlert, close_notify, app_cipher_.get())) co_await Drain();
  }

  // One message of the server's flight, as the input has it. False: the server stops.
  net::Task<bool> Edited(Bytes m, tc::RecordCipher* cipher) {
    const uint8_t e = in_.U8();
    if (e & 64) {  // an alert instead of the rest of the flight
      const uint8_t alert[2] = {2, in_.U8()};
      (void)co_await Records(kAlert, alert, cipher);
      co_return false;
    }
    if (e & 16) {
      const uint8_t one = 1;
      if (!co_await Records(kCcs, {&one, 1}, nullptr)) co_return false;
    }
    if (e & 4) {  // a message of the input's in front
      const uint8_t type = in_.U8();
      Bytes extra = Message(type, in_.Take(in_.U8()));
      if (!co_await Records(kHandshake, extra, cipher)) co_return false;
    }
    // A server hello turned into a HelloRetryRequest (the random that marks one).
    if ((e & 128) && m.size() >= 38 && m[0] == 2) {
      std::copy(tc::kHelloRetryRandom.begin(), tc::kHelloRetryRandom.end(), m.begin() + 6);
    }
    switch (e & 3) {
      case 1:  // one byte changed
        if (!m.empty()) m[in_.U16() % m.size()] ^= static_cast<uint8_t>(in_.U8() | 1);
        break;
      case 2:  // the body replaced
        m = Message(m[0], in_.Take(in_.U16() % 2048));
        break;
      case 3:  // cut short
        m.resize(in_.U16() % (m.size() + 1));
        break;
    }
    const size_t chunk = (e & 8) ? size_t{in_.U8()} + 1 : 16384;
    tc::RecordCipher* sealer = (e & 32) ? nullptr : cipher;
    co_return co_await Records(kHandshake, m, sealer, chunk);
  }

  // What a server may send once its flight is out, under its application keys.
  net::Task<void> AfterHandshake() {
    for (int step = 0; step < 64 && !in_.Done(); ++step) {
      const uint8_t op = in_.U8();
      bool ok = true;
      switch (op & 7) {
        case 0: {  // application data: up to 255 bytes, or (bit 3) 64 times as many
          const size_t n = in_.U8();
          if (op & 8) {
            Bytes big(n * 64 + (op >> 4), 'a');
            ok = co_await Records(kAppData, big, app_cipher_.get(), 1 << 15);
          } else {
            auto data = in_.Take(n);
            ok = co_await Records(kAppData, data, app_cipher_.get());
          }
          break;
        }
        case 1: {  // handshake bytes of the input's
          auto raw = in_.Take(in_.U8());
          ok = co_await Records(kHandshake, raw, app_cipher_.get());
          if (raw.size() == 5 && raw[0] == tc::kKeyUpdate && raw[3] == 1) ok = ok && NextKey();
          break;
        }
        case 2: {  // a session ticket: lifetime, age_add, nonce, ticket, extensions
          Bytes body;
          auto fixed = in_.Take(8);
          body.insert(body.end(), fixed.begin(), fixed.end());
          body.resize(8, 0);
          for (int field = 0; field < 3; ++field) {
            auto v = in_.Take(field == 0 ? in_.U8() : in_.U8() + (field == 1 ? 1u : 0u));
            if (field == 0) {
              body.push_back(static_cast<uint8_t>(v.size()));
            } else {
              body.push_back(static_cast<uint8_t>(v.size() >> 8));
              body.push_back(static_cast<uint8_t>(v.size()));
            }
            body.insert(body.end(), v.begin(), v.end());
          }
          ok =
              co_await Records(kHandshake, Message(tc::kNewSessionTicket, body), app_cipher_.get());
          break;
        }
        case 3: {  // a key update (bit 3: asking the client to update too)
          const uint8_t request = (op & 8) ? 1 : 0;
          ok = co_await Records(kHandshake, Message(tc::kKeyUpdate, {&request, 1}),
                                app_cipher_.get());
          ok = ok && NextKey();
          break;
        }
        case 4: {  // an alert
          const uint8_t alert[2] = {in_.U8(), in_.U8()};
          ok = co_await Records(kAlert, alert, app_cipher_.get());
          break;
        }
        case 5: {  // a sealed record of any inner type
          const uint8_t type = in_.U8();
          auto data = in_.Take(in_.U8());
          ok = co_await Records(type, data, app_cipher_.get());
          break;
        }
        case 6:  // bytes in the clear
          ok = co_await Send(in_.Take(in_.U8()));
          break;
        case 7:
          client_ops_.push_back(op);
          break;
      }
      if (!ok) co_return;
    }
  }

  bool NextKey() {
    write_secret_ =
        tc::ExpandLabel(suite_->Md(), write_secret_, "traffic upd", {}, suite_->HashLen());
    auto wc = tc::RecordCipher::Tls13(*suite_, write_secret_);
    if (!wc) return false;
    app_cipher_ = std::move(*wc);
    return true;
  }

 public:
  std::vector<uint8_t> client_ops_;

 private:
  Input& in_;
  tc::QuicServerHandshake hs_;
  bool raw_;
  net::ConnPtr c_;
  Bytes buf_;
  const tc::SuiteInfo* suite_ = nullptr;
  Bytes write_secret_;
  std::unique_ptr<tc::RecordCipher> app_cipher_;
};

struct Setup {
  std::shared_ptr<tc::QuicServerConfig> server;
  std::shared_ptr<tc::Config> client;
  bool raw = false;
  bool second = false;
};

Setup Configure(Input& in, const std::shared_ptr<tc::SessionCache>& sessions) {
  const uint8_t a = in.U8(), b = in.U8();
  Setup s;
  s.server = std::make_shared<tc::QuicServerConfig>();
  s.server->stream = true;
  s.server->clock = clock::System();
  s.server->certificate = Certificate(b & 3);
  switch (a & 3) {
    case 1:
      s.server->cipher_suites = {tc::kAes256GcmSha384};
      break;
    case 2:
      s.server->cipher_suites = {tc::kChaCha20Poly1305Sha256};
      break;
    default:
      break;
  }
  // P-256 alone: a client whose first share is X25519 is asked to retry.
  if (a & 4) s.server->groups = {tc::kGroupP256};
  s.server->alpn = (a & 8) ? std::vector<std::string>{"h2"} : std::vector<std::string>{};
  auto tls = std::make_shared<component::ca::ClientConfig>();
  tls->clock = clock::System();
  tls->server_name = "tls.test";
  tls->insecure_skip_verify = (b & 4) == 0;  // else: no trust pool, so every chain is refused
  tls->next_protos = {"h2", "http/1.1"};
  tls->min_version = TLS1_2_VERSION;
  s.client = std::make_shared<tc::Config>();
  s.client->tls = tls;
  s.client->sessions = sessions;
  switch ((a >> 4) & 3) {
    case 1:
      s.client->shape = tc::ShapeOf({"Chrome", "133"});
      break;
    case 2:
      s.client->shape = tc::ShapeOf({"Firefox", "120"});
      break;
    case 3:
      s.client->shape = tc::RandomizedShape(b >> 3, tc::Weights{});
      break;
    default:
      break;
  }
  s.raw = (a & 64) != 0;
  s.second = (a & 128) != 0;
  return s;
}

net::Task<void> Client(std::shared_ptr<tc::Conn> tls, Server& server, bool* done) {
  auto hs = co_await tls->Handshake();
  if (hs) {
    const auto& st = tls->ConnectionState();
    const std::string& p = st.negotiated_protocol;
    if (!p.empty() && p != "h2" && p != "http/1.1") {
      std::fprintf(stderr, "negotiated a protocol never offered: %s\n", p.c_str());
      std::abort();
    }
    // The server adds to these while the client works through them.
    for (size_t i = 0; i < server.client_ops_.size(); ++i) {
      const uint8_t op = server.client_ops_[i];
      if (op & 8) {
        Bytes data(size_t{op} * 8, 'c');
        if (!co_await tls->Write(data)) break;
      }
      if (op & 16) (void)co_await tls->UpdateKeys((op & 32) != 0);
      if (op & 64) (void)co_await tls->CloseWrite();
    }
    uint64_t got = 0;
    uint8_t b[4096];
    for (;;) {
      auto n = co_await tls->Read(b);
      if (!n) break;
      got += *n;
      if (got > server.app_bytes_sent) {
        std::fprintf(stderr, "the client read more than the server sent\n");
        std::abort();
      }
    }
  }
  (void)tls->Close();
  *done = true;
}

void Connection(Input& in, const std::shared_ptr<tc::SessionCache>& sessions, bool* again) {
  Setup s = Configure(in, sessions);
  *again = s.second;
  fuzzing::FuzzIo io;
  auto [a, b] = net::Pipe(io.get_executor(), clock::System(), 1 << 20);
  Server server(in, s.server, s.raw);
  auto tls = tc::Conn::New(a, s.client);
  bool done = false;
  runtime::Spawn(io.get_executor(), server.Run(b), "fuzz tls server");
  runtime::Spawn(io.get_executor(), Client(tls, server, &done), "fuzz tls client");
  io.run();
  if (!done) {
    std::fprintf(stderr, "the client never finished\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(std::span<const uint8_t>(data, size));
  auto sessions = tc::NewMemorySessionCache();
  bool again = false;
  Connection(in, sessions, &again);
  if (again) Connection(in, sessions, &again);
  return 0;
}
