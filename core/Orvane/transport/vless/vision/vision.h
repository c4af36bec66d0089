// The XTLS Vision flow ("xtls-rprx-vision"): a VLESS stream inside an outer TLS 1.3 connection
// (or another carrier that can hand over its raw connection) whose inner traffic is usually TLS
// as well. While the inner handshake runs, each direction sends its data in padded frames
//
//   [UUID (16, first frame of a direction only)] command (1) ‖ content length (2) ‖
//   padding length (2) ‖ content ‖ padding
//
// so that the record sizes of a TLS handshake inside TLS are hidden. The inspection of the inner
// traffic learns whether it is TLS, and which version and cipher its server chose. At the first
// inner application-data record a direction ends its framing: with command 2 when the inner
// connection is TLS 1.3 with a cipher other than AES-128-CCM-8, after which the sender writes the
// inner records straight onto the raw connection beneath the carrier (they are encrypted
// already); otherwise with command 1, and the data goes on plainly through the carrier. Traffic
// that is not TLS ends its framing with command 1 once the inspection has run its course. Both
// directions switch independently; the reader of a direction that switched to the raw
// connection first delivers what the carrier still buffered.
//
// The same Conn serves the client (over the VLESS connection) and a server (over its own
// connection that already answered the request).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/conn.h"
#include "common/net/wrap/conns.h"

namespace orvane::transport::vless::vision {

using net::Task;
using Uuid = std::array<uint8_t, 16>;

inline constexpr std::string_view kFlow = "xtls-rprx-vision";

inline constexpr uint8_t kCommandPaddingContinue = 0;
inline constexpr uint8_t kCommandPaddingEnd = 1;
inline constexpr uint8_t kCommandPaddingDirect = 2;

// Front and rear room a framed write needs: the UUID and the 5 header bytes, the longest padding.
inline constexpr size_t kLongHeader = 21;
inline constexpr size_t kShortHeader = 5;
inline constexpr size_t kMaxPadding = 1400;
// Outgoing data of this size or more is cut so that every framed piece fits in 8192 bytes.
inline constexpr size_t kReshapeLimit = 8171;

// A carrier other than TLS that Vision can look beneath (the VLESS encryption connection): the
// raw connection it reads and writes, and what it has received but not yet delivered.
class Carrier {
 public:
  virtual ~Carrier() = default;
  virtual net::ConnPtr RawConn() const = 0;
  // Bytes already opened but not yet read by the layer above; taken by the call.
  virtual std::vector<uint8_t> TakeDecrypted() = 0;
  // Bytes received from the raw connection but not yet processed; taken by the call.
  virtual std::vector<uint8_t> TakeUnprocessed() = 0;
};

// What the inspection of the inner traffic has learnt.
struct Inspection {
  int packets_to_filter = 8;
  bool is_tls = false;
  bool is_tls12_or_above = false;
  bool enable_xtls = false;
  uint16_t cipher = 0;
  uint32_t remaining_server_hello = 0;
};

// Inspects one chunk of inner traffic (read or written) while packets_to_filter is above 0.
// Returns the position of the handshake record it found, or -1.
int FilterTLS(Inspection& st, std::span<const uint8_t> chunk);

// The name of an inner TLS 1.3 cipher suite, or empty.
std::string_view CipherSuiteName(uint16_t suite);

// Fills padding bytes (zeros unless a test supplies its own); the padding length draws.
struct Random {
  // A uniformly random integer in [0, n).
  std::function<uint32_t(uint32_t n)> uniform;
};

// Frames the content of b in place with command; uuid (when not empty) goes first and is
// emptied. The padding is long (up to 900 - L + 499) when long_padding holds.
void ApplyPadding(buf::Buffer& b, uint8_t command, std::vector<uint8_t>& uuid, bool long_padding,
                  const Random& rnd = {});

// Cuts outgoing data of 8171 bytes or more into pieces, each with front and rear room.
std::vector<buf::Buffer> ReshapeBuffer(buf::Buffer b, size_t front, size_t rear);

class Conn final : public net::Conn, public net::wrap::HandshakeWaiter {
 public:
  // wrap: the connection the frames go through; carrier: where to look for the TLS connection
  // (or Carrier) beneath it; uuid: the user's id.
  static Result<std::shared_ptr<Conn>> New(net::ConnPtr wrap, net::ConnPtr carrier,
                                           const Uuid& uuid, Random rnd = {});

  // Conn
  net::Executor GetExecutor() const override { return wrapped_->GetExecutor(); }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Task<Status> WriteBuffer(buf::Buffer b) override;
  Status Close() override;
  net::NetAddrPtr LocalAddr() const override { return wrapped_->LocalAddr(); }
  net::NetAddrPtr RemoteAddr() const override { return wrapped_->RemoteAddr(); }
  Status SetDeadline(net::TimePoint t) override { return wrapped_->SetDeadline(t); }
  Status SetReadDeadline(net::TimePoint t) override { return wrapped_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return wrapped_->SetWriteDeadline(t); }
  net::ConnPtr Upstream() const override;
  bool ReaderReplaceable() const override {
    return !read_process_ && read_last_command_ == kCommandPaddingDirect && parked_.empty();
  }
  bool WriterReplaceable() const override { return write_direct_; }
  size_t FrontHeadroom() const override;
  size_t RearHeadroom() const override;
  // HandshakeWaiter: the UUID has not gone out yet.
  bool NeedHandshake() const override { return !write_once_uuid_.empty(); }

  // For tests and the inspection of a running connection.
  bool ReadSwitchedDirect() const { return ReaderReplaceable(); }
  bool WriteSwitchedDirect() const { return write_direct_; }
  bool ReadFramed() const { return read_process_; }
  bool WriteFramed() const { return write_filter_; }
  Inspection Inspected() const {
    std::lock_guard<std::mutex> l(mu_);
    return st_;
  }

 private:
  Conn(net::ConnPtr wrap, const Uuid& uuid, Random rnd);
  int Filter(std::span<const uint8_t> chunk);
  Task<Status> ReadExact(std::span<uint8_t> b);

  net::ConnPtr wrapped_;
  net::ConnPtr reader_, writer_;
  net::ConnPtr raw_;
  std::function<std::vector<uint8_t>()> take_decrypted_, take_unprocessed_;
  Uuid user_uuid_{};
  Random rnd_;

  mutable std::mutex mu_;  // the inspection state, touched by both directions
  Inspection st_;

  std::vector<uint8_t> parked_;  // drained carrier bytes not yet delivered
  size_t parked_off_ = 0;
  size_t read_remaining_content_ = 0;
  size_t read_remaining_padding_ = 0;
  bool read_process_ = true;
  bool read_filter_uuid_ = true;
  uint8_t read_last_command_ = 0;

  bool write_filter_ = true;
  bool write_direct_ = false;
  std::vector<uint8_t> write_once_uuid_;
};

// "failed to use vision, maybe "tls" is not enable and "encryption" is empty"
const Error& ErrNoCarrier();

}  // namespace orvane::transport::vless::vision
