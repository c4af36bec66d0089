// The Sudoku server as the configuration names it: the `sudoku` type of `listeners`.
#pragma once

#include "listener/inbound/server_options.h"
#include "listener/sudoku/server.h"

namespace orvane::listener::sudoku {

struct SudokuHTTPMaskOption {
  bool disable = false;
  std::string mode;
  std::string path_root;
  static const structure::Fields& StructureFields();
};

struct SudokuOption {
  inbound::BaseOption base;
  std::string key;
  std::string aead_method;
  std::optional<int64_t> padding_min;
  std::optional<int64_t> padding_max;
  std::string table_type;
  std::optional<int64_t> handshake_timeout;
  std::optional<bool> enable_pure_downlink;
  std::string custom_table;
  std::vector<std::string> custom_tables;
  bool disable_http_mask = false;
  std::string http_mask_mode;
  std::string path_root;
  std::string fallback;
  std::optional<SudokuHTTPMaskOption> httpmask;
  inbound::ServerOptions<inbound::kMux> server;
  static const structure::Fields& StructureFields();
};

SudokuServer BuildServer(const SudokuOption& o, std::string listen);
// The protocol settings the record gives (tables, padding, AEAD, key) as every handshake would
// check them: a record no handshake could pass is refused with the reason.
Status CheckServer(const SudokuServer& s);
std::string OptionToString(const SudokuOption& o);

}  // namespace orvane::listener::sudoku

namespace orvane::listener {

// Registers "sudoku".
void RegisterSudoku(inbound::InboundTypes& types);

}  // namespace orvane::listener
