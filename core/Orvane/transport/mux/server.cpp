#include "transport/mux/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/bytes/endian.h"
#include "common/net/io.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "transport/mux/h2mux.h"
#include "transport/socks5/socks5.h"

namespace orvane::transport::mux {

namespace {

std::string DomainOf(const netip::SocksAddr& a) {
  if (a.Type() != netip::kSocksAtypDomainName || a.Size() < 2) return {};
  auto b = a.Bytes();
  return std::string(reinterpret_cast<const char*>(b.data() + 2), b[1]);
}

// The refusal of the rate exchange: 0, then the message as a stream error status carries it.
std::vector<uint8_t> BrutalRefusal(std::string_view text) {
  auto out = EncodeStreamError(text);
  out[0] = 0;
  return out;
}

using net::WriteAll;

// The server's half of the exchange: the client's receive rate in, ours (or why not) out.
Task<void> AnswerBrutal(net::ConnPtr stream, net::ConnPtr carrier, const ServiceOptions& opts) {
  std::array<uint8_t, 8> rate{};
  if (auto st = co_await net::ReadFull(*stream, rate); !st) {
    (void)stream->Close();
    co_return;
  }
  std::vector<uint8_t> answer;
  if (!opts.brutal.enabled) {
    answer = BrutalRefusal("brutal is not enabled by the server");
  } else {
    uint64_t send = opts.brutal.send_bps;
    const uint64_t peer = bytes::LoadBE64(rate.data());
    if (peer != 0 && (send == 0 || peer < send)) send = peer;
    if (auto st = SetBrutal(carrier, send); !st) {
      answer = BrutalRefusal(st.error().Text());
    } else {
      answer = {1};
      bytes::AppendBE64(answer, opts.brutal.receive_bps);
    }
  }
  if (auto st = co_await WriteAll(*stream, answer); !st && opts.error) opts.error(st.error());
  (void)stream->Close();
}

Task<void> ServeStream(net::ConnPtr raw, net::ConnPtr carrier, std::shared_ptr<ServiceOptions> opts) {
  auto req = co_await ReadStreamRequest(*raw);
  if (!req) {
    (void)raw->Close();
    if (opts->error) opts->error(req.error());
    co_return;
  }
  auto stream = ServerStream(raw);
  if (DomainOf(req->destination) == kBrutalExchangeHost) {
    co_await AnswerBrutal(std::move(stream), std::move(carrier), *opts);
    co_return;
  }
  if (req->udp()) {
    auto pc = std::make_shared<StreamPacketConn>(std::move(stream), req->destination,
                                                 req->packet_addr());
    co_await opts->packet(std::move(pc), std::move(req->destination));
    co_return;
  }
  co_await opts->stream(std::move(stream), std::move(req->destination));
}

template <class S>
Task<Status> AcceptAll(S& session, const net::ConnPtr& carrier,
                       const std::shared_ptr<ServiceOptions>& opts) {
  for (;;) {
    auto s = co_await session.Accept();
    if (!s) co_return Ok();  // the session is over
    runtime::Spawn(carrier->GetExecutor(), ServeStream(std::move(*s), carrier, opts),
                   "mux server stream");
  }
}

}  // namespace

Task<Status> ServeCarrier(net::ConnPtr carrier, const ServiceOptions& options) {
  auto opts = std::make_shared<ServiceOptions>(options);
  opts->clock = clock::Require(opts->clock, "mux server");
  auto accepted = co_await AcceptCarrier(carrier, opts->require_padding);
  if (!accepted) {
    (void)carrier->Close();
    co_return Fail(accepted.error());
  }
  auto conn = std::move(accepted->conn);
  const Protocol p = accepted->header.protocol;
  if (p == Protocol::kH2mux) {
    auto session = H2Session::NewServer(conn, opts->clock);
    auto st = co_await AcceptAll(*session, carrier, opts);
    (void)session->Close();
    co_return st;
  }
  auto session = Session::New(conn, *WireOf(p), /*client=*/false, CarrierConfig(p, opts->clock));
  auto st = co_await AcceptAll(*session, carrier, opts);
  (void)session->Close();
  co_return st;
}

Task<Result<uint64_t>> ExchangeBrutalRates(net::ConnPtr stream, uint64_t receive_bps) {
  std::vector<uint8_t> out;
  bytes::AppendBE64(out, receive_bps);
  if (auto st = co_await WriteAll(*stream, out); !st) co_return Fail(st.error());
  std::array<uint8_t, 1> ok{};
  if (auto st = co_await net::ReadFull(*stream, ok); !st) co_return Fail(st.error());
  if (ok[0] == 1) {
    std::array<uint8_t, 8> rate{};
    if (auto st = co_await net::ReadFull(*stream, rate); !st) co_return Fail(st.error());
    co_return bytes::LoadBE64(rate.data());
  }
  uint64_t n = 0;
  for (int shift = 0;; shift += 7) {
    if (shift > 63) co_return Fail(Error::New("brutal exchange: message length overflows"));
    std::array<uint8_t, 1> b{};
    if (auto st = co_await net::ReadFull(*stream, b); !st) co_return Fail(st.error());
    n |= static_cast<uint64_t>(b[0] & 0x7f) << shift;
    if (!(b[0] & 0x80)) break;
  }
  if (n > 4096) co_return Fail(Error::New("brutal exchange: message too long"));
  std::vector<uint8_t> text(n);
  if (auto st = co_await net::ReadFull(*stream, text); !st) co_return Fail(st.error());
  co_return Fail(Errorf("brutal exchange: %s", std::string(text.begin(), text.end())));
}

Status SetBrutal(const net::ConnPtr& c, uint64_t rate) {
  auto tcp = net::FindCapability<net::TCPConn>(c);
  if (!tcp) return Fail(Error::New("brutal: the carrier is not a TCP connection"));
#ifdef __linux__
  const int fd = tcp->Socket().native_handle();
  static constexpr char kName[] = "brutal";
  if (setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kName, sizeof kName - 1) != 0) {
    return Fail(Errorf("brutal: set congestion control: %s", std::strerror(errno)));
  }
  // The module's parameters: the rate in bytes per second and the window gain in tenths.
  struct __attribute__((packed)) {
    uint64_t rate;
    uint32_t cwnd_gain;
  } params{rate, 20};
  static constexpr int kBrutalParams = 23301;
  if (setsockopt(fd, IPPROTO_TCP, kBrutalParams, &params, sizeof params) != 0) {
    return Fail(Errorf("brutal: set parameters: %s", std::strerror(errno)));
  }
  return Ok();
#else
  (void)rate;
  return Fail(Error::New("brutal: not available on this system"));
#endif
}

}  // namespace orvane::transport::mux
