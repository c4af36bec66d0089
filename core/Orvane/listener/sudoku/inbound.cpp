#include "common/strings/strings.h"
#include "listener/sudoku/inbound.h"
#include "listener/sudoku/server.h"

#include <cctype>

namespace orvane::listener::sudoku {

namespace S = structure;

const S::Fields& SudokuHTTPMaskOption::StructureFields() {
  using O = SudokuHTTPMaskOption;
  static const S::Fields f = {
      S::Field<&O::disable>("Disable", R"(inbound:"disable,omitempty")"),
      S::Field<&O::mode>("Mode", R"(inbound:"mode,omitempty")"),
      S::Field<&O::path_root>("PathRoot", R"(inbound:"path-root,omitempty")"),
  };
  return f;
}

const S::Fields& SudokuOption::StructureFields() {
  using O = SudokuOption;
  static const S::Fields f = {
      S::Embed<&O::base>("BaseOption"),
      S::Field<&O::key>("Key", R"(inbound:"key")"),
      S::Field<&O::aead_method>("AEADMethod", R"(inbound:"aead-method,omitempty")"),
      S::Field<&O::padding_min>("PaddingMin", R"(inbound:"padding-min,omitempty")"),
      S::Field<&O::padding_max>("PaddingMax", R"(inbound:"padding-max,omitempty")"),
      S::Field<&O::table_type>("TableType", R"(inbound:"table-type,omitempty")"),
      S::Field<&O::handshake_timeout>("HandshakeTimeoutSecond", R"(inbound:"handshake-timeout,omitempty")"),
      S::Field<&O::enable_pure_downlink>("EnablePureDownlink",
                                         R"(inbound:"enable-pure-downlink,omitempty")"),
      S::Field<&O::custom_table>("CustomTable", R"(inbound:"custom-table,omitempty")"),
      S::Field<&O::custom_tables>("CustomTables", R"(inbound:"custom-tables,omitempty")"),
      S::Field<&O::disable_http_mask>("DisableHTTPMask", R"(inbound:"disable-http-mask,omitempty")"),
      S::Field<&O::http_mask_mode>("HTTPMaskMode", R"(inbound:"http-mask-mode,omitempty")"),
      S::Field<&O::path_root>("PathRoot", R"(inbound:"path-root,omitempty")"),
      S::Field<&O::fallback>("Fallback", R"(inbound:"fallback,omitempty")"),
      S::Field<&O::httpmask>("HTTPMaskOptions", R"(inbound:"httpmask,omitempty")"),
      S::Embed<&SudokuOption::server>("ServerOptions"),
  };
  return f;
}

namespace {
}  // namespace

SudokuServer BuildServer(const SudokuOption& o, std::string listen) {
  SudokuServer s{.enable = true,
                 .listen = std::move(listen),
                 .key = o.key,
                 .aead_method = o.aead_method,
                 .padding_min = o.padding_min,
                 .padding_max = o.padding_max,
                 .table_type = o.table_type,
                 .handshake_timeout_second = o.handshake_timeout,
                 .enable_pure_downlink = o.enable_pure_downlink,
                 .custom_table = o.custom_table,
                 .custom_tables = o.custom_tables,
                 .disable_http_mask = o.disable_http_mask,
                 .http_mask_mode = o.http_mask_mode,
                 .path_root = std::string(strings::TrimSpace(o.path_root)),
                 .fallback = std::string(strings::TrimSpace(o.fallback))};
  if (o.httpmask) {
    s.disable_http_mask = s.disable_http_mask || o.httpmask->disable;
    if (!o.httpmask->mode.empty()) s.http_mask_mode = o.httpmask->mode;
    if (!strings::TrimSpace(o.httpmask->path_root).empty()) s.path_root = std::string(strings::TrimSpace(o.httpmask->path_root));
  }
  o.server.CopyTo(s);
  return s;
}

Status CheckServer(const SudokuServer& s) {
  auto conf = ProtocolConfigOf(s);
  if (!conf) return Fail(conf.error());
  return conf->Validate();
}

std::string OptionToString(const SudokuOption& o) {
  return inbound::ServerOptionText(o.base, BuildServer(o, "").String());
}

}  // namespace orvane::listener::sudoku

namespace orvane::listener {

void RegisterSudoku(inbound::InboundTypes& types) {
  using namespace sudoku;
  inbound::AddListener(
      types, "sudoku", SudokuOption{},
      [](std::shared_ptr<SudokuOption> o) -> Result<std::shared_ptr<inbound::ServerInbound>> {
        // An entry without a key is refused before anything else is built.
        if (o->key.empty()) return Fail(Error::New("sudoku inbound requires key"));
        auto c = std::make_shared<inbound::Config<SudokuOption>>(o);
        auto record = std::make_shared<SudokuServer>();
        auto l = inbound::ServerInbound::New(o->base, c, "Sudoku",
                                             inbound::OpenServer<Listener>(record), "inbound");
        if (!l) return Fail(l.error());
        *record = BuildServer(*o, (*l)->RawAddress());
        if (auto st = CheckServer(*record); !st) (*l)->Refuse(st.error());
        return l;
      });
}

}  // namespace orvane::listener
