#include "transport/kcptun/config.h"

#include <openssl/evp.h>

#include <boost/json.hpp>
#include <cmath>

#include "log/log.h"

namespace orvane::transport::kcptun {

namespace {

constexpr std::string_view kSalt = "zq-lab";
constexpr std::string_view kXorSalt = "Qz7pLm#Ka2Tw9Rbx";

std::vector<uint8_t> Pbkdf2(std::span<const uint8_t> pass, std::string_view salt, int iter,
                            size_t n) {
  std::vector<uint8_t> out(n);
  PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(pass.data()), static_cast<int>(pass.size()),
                         reinterpret_cast<const unsigned char*>(salt.data()),
                         static_cast<int>(salt.size()), iter, static_cast<int>(n), out.data());
  return out;
}

void Default(int64_t& v, int64_t d) {
  if (v == 0) v = d;
}

}  // namespace

std::vector<uint8_t> DeriveKey(std::string_view key) {
  return Pbkdf2(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()), kSalt, 4096,
                32);
}

void Config::FillDefaults() {
  if (key.empty()) key = kDefaultKey;
  if (crypt.empty()) crypt = "aes";
  if (mode.empty()) mode = "fast";
  Default(conn, 1);
  Default(scavenge_ttl, 600);
  Default(mtu, 1350);
  Default(snd_wnd, 128);
  Default(rcv_wnd, 512);
  Default(data_shard, 10);
  Default(parity_shard, 3);
  Default(interval, 50);
  Default(sock_buf, 4194304);
  Default(smux_ver, 1);
  Default(smux_buf, 4194304);
  Default(frame_size, 8192);
  Default(stream_buf, 2097152);
  Default(keep_alive, 10);
  struct Preset {
    std::string_view mode;
    int64_t nodelay, interval, resend, nc;
  };
  static constexpr Preset kPresets[] = {
      {"normal", 0, 40, 2, 1}, {"fast", 0, 30, 2, 1}, {"fast2", 1, 20, 2, 1}, {"fast3", 1, 10, 2, 1}};
  for (const auto& p : kPresets) {
    if (mode == p.mode) {
      no_delay = p.nodelay;
      interval = p.interval;
      resend = p.resend;
      no_congestion = p.nc;
    }
  }
  if (smux_ver > 2) {
    log::Warnln("unsupported smux version: %d", smux_ver);
    smux_ver = 2;
  }
  if (auto_expire != 0 && scavenge_ttl > auto_expire) {
    log::Warnln("WARNING: scavengettl is bigger than autoexpire, connections may race hard to use bandwidth.");
    log::Warnln("Try limiting scavengettl to a smaller value.");
  }
}

kcp::BlockCryptPtr Config::NewBlock() {
  auto pass = DeriveKey(key);
  std::span<const uint8_t> k(pass);
  if (crypt == "null") return nullptr;
  if (crypt == "none") return kcp::NewCrypt("none", {});
  if (crypt == "tea") return kcp::NewCrypt("tea", k.first(16));
  if (crypt == "xtea") return kcp::NewCrypt("xtea", k.first(16));
  if (crypt == "3des") return kcp::NewCrypt("3des", k.first(24));
  if (crypt == "salsa20") return kcp::NewCrypt("salsa20", k);
  if (crypt == "aes-128") return kcp::NewCrypt("aes", k.first(16));
  if (crypt == "aes-192") return kcp::NewCrypt("aes", k.first(24));
  if (crypt == "xor") {
    auto table = Pbkdf2(k, kXorSalt, 32, 1500);
    return kcp::NewCrypt("xor", table);
  }
  if (crypt == "cast5") return kcp::NewCrypt("cast5", k.first(16));
  if (crypt == "blowfish") return kcp::NewCrypt("blowfish", k);
  if (crypt == "twofish") return kcp::NewCrypt("twofish", k);
  if (crypt == "aes-128-gcm") return nullptr;  // refused earlier by CheckSupported
  crypt = "aes";
  return kcp::NewCrypt("aes", k);
}

Status CheckSupported(const Config& c) {
  if (c.crypt == "aes-128-gcm") return Fail(Errorf("kcptun: crypt %q is not built", c.crypt));
  return Ok();
}

Result<MuxSettings> MuxConfig(const Config& c, clock::ClockPtr clock) {
  MuxSettings m;
  if (c.smux_ver != 1 && c.smux_ver != 2) return Fail(Error::New("unsupported protocol version"));
  m.wire = c.smux_ver == 2 ? mux::Wire::kSmux2 : mux::Wire::kSmux1;
  m.session = mux::DefaultConfig(m.wire);
  m.session.clock = std::move(clock);
  auto interval = std::chrono::seconds(c.keep_alive);
  auto timeout = c.keep_alive >= 30 ? std::chrono::seconds(3 * c.keep_alive)
                                    : std::chrono::seconds(30);
  if (c.keep_alive <= 0) return Fail(Error::New("keep-alive interval must be positive"));
  if (timeout < interval) {
    return Fail(Error::New("keep-alive timeout must be larger than keep-alive interval"));
  }
  if (c.frame_size <= 0) return Fail(Error::New("max frame size must be positive"));
  if (c.frame_size > 65535) return Fail(Error::New("max frame size must not be larger than 65535"));
  if (c.smux_buf <= 0) return Fail(Error::New("max receive buffer must be positive"));
  if (c.stream_buf <= 0) return Fail(Error::New("max stream buffer must be positive"));
  if (c.stream_buf > c.smux_buf) {
    return Fail(Error::New("max stream buffer must not be larger than max receive buffer"));
  }
  if (c.stream_buf > 2147483647) {
    return Fail(Error::New("max stream buffer cannot be larger than 2147483647"));
  }
  m.session.keep_alive_interval = interval;
  m.session.keep_alive_timeout = timeout;
  m.session.max_frame_size = static_cast<uint32_t>(c.frame_size);
  m.session.session_buffer = static_cast<size_t>(c.smux_buf);
  m.session.stream_window = static_cast<uint32_t>(c.stream_buf);
  return m;
}

kcp::Options SessionOptions(Config& c, clock::ClockPtr clock) {
  kcp::Options o;
  o.clock = std::move(clock);
  o.block = c.NewBlock();
  o.data_shards = static_cast<int>(c.data_shard);
  o.parity_shards = static_cast<int>(c.parity_shard);
  return o;
}

void Tune(kcp::Session& s, const Config& c, bool client) {
  s.SetStreamMode(true);
  s.SetWriteDelay(false);
  s.SetNoDelay(static_cast<int>(c.no_delay), static_cast<int>(c.interval),
               static_cast<int>(c.resend), static_cast<int>(c.no_congestion));
  if (client) {
    s.SetWindowSize(static_cast<uint32_t>(c.snd_wnd), static_cast<uint32_t>(c.rcv_wnd));
    s.SetMtu(static_cast<uint32_t>(c.mtu));
  } else {
    s.SetMtu(static_cast<uint32_t>(c.mtu));
    s.SetWindowSize(static_cast<uint32_t>(c.snd_wnd), static_cast<uint32_t>(c.rcv_wnd));
  }
  s.SetAckNoDelay(c.ack_nodelay);
  s.SetRateLimit(c.rate_limit > 0 ? static_cast<uint64_t>(c.rate_limit) : 0);
  if (client) {
    s.SetDSCP(static_cast<int>(c.dscp));
    s.SetReadBuffer(static_cast<int>(c.sock_buf));
    s.SetWriteBuffer(static_cast<int>(c.sock_buf));
  }
}

Result<Config> ParseConfig(const boost::json::object& o) {
  Config c;
  auto text = [&](std::string_view k, std::string& out) -> Status {
    auto* v = o.if_contains(k);
    if (!v) return Ok();
    if (!v->is_string()) return Fail(Errorf("kcptun: %s must be a string", k));
    out = std::string(v->as_string());
    return Ok();
  };
  auto integer = [&](std::string_view k, int64_t& out) -> Status {
    auto* v = o.if_contains(k);
    if (!v) return Ok();
    if (v->is_int64()) {
      out = v->as_int64();
    } else if (v->is_uint64() && v->as_uint64() <= INT64_MAX) {
      out = static_cast<int64_t>(v->as_uint64());
    } else if (v->is_double() && v->as_double() >= -9223372036854775808.0 &&
               v->as_double() < 9223372036854775808.0 &&
               std::trunc(v->as_double()) == v->as_double()) {
      out = static_cast<int64_t>(v->as_double());
    } else {
      return Fail(Errorf("kcptun: %s must be an integer", k));
    }
    return Ok();
  };
  auto boolean = [&](std::string_view k, bool& out) -> Status {
    auto* v = o.if_contains(k);
    if (!v) return Ok();
    if (!v->is_bool()) return Fail(Errorf("kcptun: %s must be a boolean", k));
    out = v->as_bool();
    return Ok();
  };
  for (auto st : {text("key", c.key), text("crypt", c.crypt), text("mode", c.mode)}) {
    if (!st) return Fail(st.error());
  }
  std::pair<std::string_view, int64_t*> ints[] = {
      {"conn", &c.conn},           {"autoexpire", &c.auto_expire}, {"scavengettl", &c.scavenge_ttl},
      {"mtu", &c.mtu},             {"ratelimit", &c.rate_limit},   {"sndwnd", &c.snd_wnd},
      {"rcvwnd", &c.rcv_wnd},      {"datashard", &c.data_shard},   {"parityshard", &c.parity_shard},
      {"dscp", &c.dscp},           {"nodelay", &c.no_delay},       {"interval", &c.interval},
      {"resend", &c.resend},       {"nc", &c.no_congestion},       {"sockbuf", &c.sock_buf},
      {"smuxver", &c.smux_ver},    {"smuxbuf", &c.smux_buf},       {"framesize", &c.frame_size},
      {"streambuf", &c.stream_buf}, {"keepalive", &c.keep_alive}};
  for (auto [k, p] : ints) {
    if (auto st = integer(k, *p); !st) return Fail(st.error());
  }
  for (auto st : {boolean("nocomp", c.no_comp), boolean("acknodelay", c.ack_nodelay)}) {
    if (!st) return Fail(st.error());
  }
  if (c.conn < 0 || c.conn > 65535) return Fail(Errorf("kcptun: conn %d is outside 1..65535", c.conn));
  return c;
}

}  // namespace orvane::transport::kcptun
