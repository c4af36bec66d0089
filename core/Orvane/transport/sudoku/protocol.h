// The vocabulary of the Sudoku protocol above the table codec and the record layer: the protocol
// settings and their checks, the mode words, the encoding tables built from the key, and the
// type-tagged address that session messages, multiplexed stream opens and UDP-over-TCP frames
// carry (1 = IPv4, 3 = name with a length byte, 4 = IPv6; then the port, big-endian).
//
// A ProtocolConfig is a plain value copied whenever a caller needs a variant; the tables it points
// to are immutable once built and shared by every connection of the configuration.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/async.h"
#include "common/errors/error.h"
#include "common/net/conn.h"
#include "common/net/io.h"
#include "transport/sudoku/obfs/sudoku/table.h"

namespace orvane::transport::sudoku {

using obfs::TablePtr;
using net::Task;

struct ProtocolConfig {
  std::string server_address;   // client: host:port of the server
  std::string key;              // shared text, or a hex Ed25519 public (server) / private key
  std::string aead_method;      // "aes-128-gcm", "chacha20-poly1305" or "none"
  TablePtr table;               // used only when tables is empty
  std::vector<TablePtr> tables;
  int64_t padding_min = 0;
  int64_t padding_max = 0;
  bool enable_pure_downlink = false;
  std::string target_address;   // client: host:port the server is asked to reach
  int64_t handshake_timeout_seconds = 0;  // 0: 5 seconds
  bool disable_http_mask = false;
  std::string http_mask_mode;   // "", "legacy", "stream", "poll", "auto", "ws"
  bool http_mask_tls_enabled = false;
  std::string http_mask_host;
  std::string http_mask_path_root;
  std::string multiplex;            // "off", "auto", "on"
  std::string http_mask_multiplex;  // wins over multiplex when not blank

  // The first failing check, in a fixed order.
  Status Validate() const;
  // Validate, then a server and a target address.
  Status ValidateClient() const;
  // "off", "auto" or "on" (an invalid word counts as "off").
  std::string MultiplexMode() const;
  // tables when not empty, else table when set, else nothing.
  std::vector<TablePtr> CandidateTables() const;
};

Result<std::string> NormalizeMultiplexMode(std::string_view s);
Result<std::string> NormalizeTableType(std::string_view s);
bool IsLegacyHTTPMaskMode(std::string_view mode);

// One table per pattern (a blank list means the default layout).
Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(std::string_view key,
                                                          std::string_view table_type,
                                                          std::string_view custom_pattern,
                                                          const std::vector<std::string>& patterns);
// The server's list: with an entropy uplink and custom patterns, the default layout goes first so
// that clients on the default layout are served too.
Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(
    std::string_view key, std::string_view table_type, std::string_view custom_pattern,
    const std::vector<std::string>& patterns);

struct ClientTablePick {
  TablePtr table;
  uint32_t hint = 0;
  bool send_hint = false;
};
// The table a client encodes with: the only one, or a random one of several (its hint then sent).
// random_byte is a test seam; null means the cryptographic source.
Result<ClientTablePick> PickClientTable(const ProtocolConfig& cfg,
                                        Status (*random_byte)(uint8_t*) = nullptr);

Result<std::vector<uint8_t>> EncodeAddress(std::string_view hostport);
// Decodes one address from the front of b; *used gets its length. Short input gives
// "unexpected EOF".
Result<std::string> DecodeAddress(std::span<const uint8_t> b, size_t* used);

// Reads exactly b.size() bytes; a stream that ends part-way gives "unexpected EOF", one that ends
// before the first byte gives end of stream.
using net::ReadFull;
const Error& ErrUnexpectedEOF();

}  // namespace orvane::transport::sudoku
