#include "listener/vless/inbound.h"

namespace orvane::listener::vless {

namespace S = structure;

const S::Fields& VlessUserOption::StructureFields() {
  static const S::Fields f = {
      S::Field<&VlessUserOption::username>("Username", R"(inbound:"username,omitempty")"),
      S::Field<&VlessUserOption::uuid>("UUID", R"(inbound:"uuid")"),
      S::Field<&VlessUserOption::flow>("Flow", R"(inbound:"flow,omitempty")"),
  };
  return f;
}

const S::Fields& XHTTPOption::StructureFields() {
  static const S::Fields f = {
      S::Field<&XHTTPOption::path>("Path", R"(inbound:"path,omitempty")"),
      S::Field<&XHTTPOption::host>("Host", R"(inbound:"host,omitempty")"),
      S::Field<&XHTTPOption::mode>("Mode", R"(inbound:"mode,omitempty")"),
      S::Field<&XHTTPOption::x_padding_bytes>("XPaddingBytes", R"(inbound:"x-padding-bytes,omitempty")"),
      S::Field<&XHTTPOption::x_padding_obfs_mode>("XPaddingObfsMode", R"(inbound:"x-padding-obfs-mode,omitempty")"),
      S::Field<&XHTTPOption::x_padding_key>("XPaddingKey", R"(inbound:"x-padding-key,omitempty")"),
      S::Field<&XHTTPOption::x_padding_header>("XPaddingHeader", R"(inbound:"x-padding-header,omitempty")"),
      S::Field<&XHTTPOption::x_padding_placement>("XPaddingPlacement", R"(inbound:"x-padding-placement,omitempty")"),
      S::Field<&XHTTPOption::x_padding_method>("XPaddingMethod", R"(inbound:"x-padding-method,omitempty")"),
      S::Field<&XHTTPOption::uplink_http_method>("UplinkHTTPMethod", R"(inbound:"uplink-http-method,omitempty")"),
      S::Field<&XHTTPOption::session_placement>("SessionPlacement", R"(inbound:"session-placement,omitempty")"),
      S::Field<&XHTTPOption::session_key>("SessionKey", R"(inbound:"session-key,omitempty")"),
      S::Field<&XHTTPOption::seq_placement>("SeqPlacement", R"(inbound:"seq-placement,omitempty")"),
      S::Field<&XHTTPOption::seq_key>("SeqKey", R"(inbound:"seq-key,omitempty")"),
      S::Field<&XHTTPOption::uplink_data_placement>("UplinkDataPlacement", R"(inbound:"uplink-data-placement,omitempty")"),
      S::Field<&XHTTPOption::uplink_data_key>("UplinkDataKey", R"(inbound:"uplink-data-key,omitempty")"),
      S::Field<&XHTTPOption::uplink_chunk_size>("UplinkChunkSize", R"(inbound:"uplink-chunk-size,omitempty")"),
      S::Field<&XHTTPOption::no_sse_header>("NoSSEHeader", R"(inbound:"no-sse-header,omitempty")"),
      S::Field<&XHTTPOption::sc_stream_up_server_secs>("ScStreamUpServerSecs", R"(inbound:"sc-stream-up-server-secs,omitempty")"),
      S::Field<&XHTTPOption::sc_max_buffered_posts>("ScMaxBufferedPosts", R"(inbound:"sc-max-buffered-posts,omitempty")"),
      S::Field<&XHTTPOption::sc_max_each_post_bytes>("ScMaxEachPostBytes", R"(inbound:"sc-max-each-post-bytes,omitempty")"),
  };
  return f;
}

config::XHTTPConfig XHTTPOption::Build() const {
  return {
          .path = path,
          .host = host,
          .mode = mode,
          .x_padding_bytes = x_padding_bytes,
          .x_padding_obfs_mode = x_padding_obfs_mode,
          .x_padding_key = x_padding_key,
          .x_padding_header = x_padding_header,
          .x_padding_placement = x_padding_placement,
          .x_padding_method = x_padding_method,
          .uplink_http_method = uplink_http_method,
          .session_placement = session_placement,
          .session_key = session_key,
          .seq_placement = seq_placement,
          .seq_key = seq_key,
          .uplink_data_placement = uplink_data_placement,
          .uplink_data_key = uplink_data_key,
          .uplink_chunk_size = uplink_chunk_size,
          .no_sse_header = no_sse_header,
          .sc_stream_up_server_secs = sc_stream_up_server_secs,
          .sc_max_buffered_posts = sc_max_buffered_posts,
          .sc_max_each_post_bytes = sc_max_each_post_bytes};
}

const S::Fields& VlessOption::StructureFields() {
  static const S::Fields f = {
      S::Embed<&VlessOption::base>("BaseOption"),
      S::Field<&VlessOption::users>("Users", R"(inbound:"users")"),
      S::Field<&VlessOption::decryption>("Decryption", R"(inbound:"decryption,omitempty")"),
      S::Embed<&VlessOption::server>("ServerOptions"),
      S::Field<&VlessOption::xhttp_config>("XHTTPConfig", R"(inbound:"xhttp-config,omitempty")"),
  };
  return f;
}

config::VlessServer BuildServer(const VlessOption& o, std::string listen) {
  config::VlessServer s{.enable = true,
                        .listen = std::move(listen),
                        .decryption = o.decryption,
                        .xhttp_config = o.xhttp_config.Build()};
  for (const auto& u : o.users) s.users.push_back({u.username, u.uuid, u.flow});
  o.server.CopyTo(s);
  return s;
}

std::string OptionToString(const VlessOption& o) {
  return inbound::ServerOptionText(o.base, BuildServer(o, "").String());
}

}  // namespace orvane::listener::vless

namespace orvane::listener {

void RegisterVless(inbound::InboundTypes& types) {
  using namespace vless;
  inbound::AddServerListener<Listener>(types, "vless", VlessOption{}, "Vless", BuildServer,
                                       CheckServer);
}

}  // namespace orvane::listener
