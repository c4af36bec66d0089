// The early handshake of the HTTP tunnel: the client's hello, table-encoded and sealed under the
// pre-shared keys exactly as it would go out on a raw connection, rides in the tunnel's authorize
// request; the server's hello comes back in the answer. Both ends then put the session-keyed
// record layer straight onto the tunnel stream, each over a fresh codec stack.
//
// The server checks the early hello like a raw one (clock skew, then the replay protector shared
// with the plain handshake of the same listener), so a hello replayed from one path into the other
// is refused.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "transport/sudoku/handshake.h"
#include "transport/sudoku/kip.h"
#include "transport/sudoku/obfs/httpmask/tunnel_client.h"
#include "transport/sudoku/obfs/httpmask/tunnel_server.h"
#include "transport/sudoku/protocol.h"

namespace orvane::transport::sudoku {

struct EarlyCodecConfig {
  std::string psk;  // the AEAD seed text of the end
  std::string aead;
  bool enable_pure_downlink = false;
  int64_t padding_min = 0;
  int64_t padding_max = 0;
};

using ReplayAllowFunc =
    std::function<bool(const std::string& user, const std::array<uint8_t, 16>& nonce, clock::WallTime now)>;

class EarlyClientState {
 public:
  static Task<Result<std::shared_ptr<EarlyClientState>>> New(EarlyCodecConfig cfg, TablePtr table, uint32_t hint,
                                                             bool has_hint, std::array<uint8_t, 8> user_hash,
                                                             uint32_t features, clock::ClockPtr clock);
  const std::vector<uint8_t>& RequestPayload() const { return request_; }
  Task<Status> ProcessResponse(std::span<const uint8_t> payload);
  bool Ready() const { return response_set_; }
  Result<net::ConnPtr> WrapConn(net::ConnPtr c) const;

 private:
  EarlyCodecConfig cfg_;
  TablePtr table_;
  std::vector<uint8_t> request_;
  std::array<uint8_t, 16> nonce_{};
  X25519KeyPair ephemeral_{};
  Bytes32 c2s_{}, s2c_{};
  bool response_set_ = false;
};

struct EarlyServerState {
  std::vector<uint8_t> response_payload;
  std::string user_hash;  // 16 lower-case hex digits
  EarlyCodecConfig cfg;
  TablePtr table;  // the table resolved from the hello: both directions of the session use it
  Bytes32 c2s{}, s2c{};
  Result<net::ConnPtr> WrapConn(net::ConnPtr c) const;
};

// Tries each candidate table in order; the first failure is returned when none decodes.
Task<Result<std::shared_ptr<EarlyServerState>>> ProcessEarlyClientPayload(
    EarlyCodecConfig cfg, ReplayAllowFunc replay, std::vector<TablePtr> tables, std::vector<uint8_t> payload,
    clock::ClockPtr clock);

Task<Result<httpmask::ClientEarlyHandshake>> NewHTTPMaskClientEarlyHandshake(
    EarlyCodecConfig cfg, TablePtr table, uint32_t hint, bool has_hint, std::array<uint8_t, 8> user_hash,
    uint32_t features, clock::ClockPtr clock);
httpmask::TunnelServerEarlyHandshake NewHTTPMaskServerEarlyHandshake(EarlyCodecConfig cfg,
                                                                    std::vector<TablePtr> tables,
                                                                    ReplayAllowFunc replay,
                                                                    clock::ClockPtr clock);

}  // namespace orvane::transport::sudoku
