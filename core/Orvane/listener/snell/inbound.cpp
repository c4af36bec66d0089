#include "listener/snell/inbound.h"

namespace orvane::listener::snell {

namespace S = structure;

const S::Fields& SnellObfsOption::StructureFields() {
  static const S::Fields f = {
      S::Field<&SnellObfsOption::mode>("Mode", R"(inbound:"mode,omitempty")"),
      S::Field<&SnellObfsOption::host>("Host", R"(inbound:"host,omitempty")"),
  };
  return f;
}

const S::Fields& SnellOption::StructureFields() {
  static const S::Fields f = {
      S::Embed<&SnellOption::base>("BaseOption"),
      S::Field<&SnellOption::psk>("Psk", R"(inbound:"psk")"),
      S::Field<&SnellOption::version>("Version", R"(inbound:"version,omitempty")"),
      S::Field<&SnellOption::udp>("UDP", R"(inbound:"udp,omitempty")"),
      S::Field<&SnellOption::obfs_opts>("ObfsOpts", R"(inbound:"obfs-opts,omitempty")"),
      S::Field<&SnellOption::shadow_tls>("ShadowTLS", R"(inbound:"shadow-tls,omitempty")"),
      S::Field<&SnellOption::res_tls>("ResTLS", R"(inbound:"res-tls,omitempty")"),
      S::Field<&SnellOption::jls_config>("JLSConfig", R"(inbound:"jls-config,omitempty")"),
  };
  return f;
}

SnellServer BuildServer(const SnellOption& o, std::string listen) {
  return SnellServer{.listen = std::move(listen),
                     .psk = o.psk,
                     .version = o.version,
                     .udp = o.udp,
                     .obfs_mode = o.obfs_opts.mode,
                     .obfs_host = o.obfs_opts.host,
                     .shadow_tls = o.shadow_tls.Build(),
                     .res_tls = o.res_tls.Build(),
                     .jls_config = o.jls_config.Build()};
}

std::string OptionToString(const SnellOption& o) {
  return inbound::ServerOptionText(o.base, BuildServer(o, "").String());
}

}  // namespace orvane::listener::snell

namespace orvane::listener {

void RegisterSnell(inbound::InboundTypes& types) {
  using namespace snell;
  inbound::AddListener(
      types, "snell", SnellOption{},
      [](std::shared_ptr<SnellOption> o)
          -> Result<std::shared_ptr<inbound::ServerInbound>> {
        auto c = std::make_shared<inbound::Config<SnellOption>>(o);
        auto record = std::make_shared<SnellServer>();
        auto l =
            inbound::ServerInbound::New(o->base, c, "Snell", inbound::OpenServer<Listener>(record),
                                        "inbound");
        if (!l) return Fail(l.error());
        // The base is checked first; then the version, written back so that the record and the
        // comparison of running entries carry it.
        if (o->version == 0) o->version = 4;
        if (o->version < 1 || o->version > 5) {
          return Fail(Errorf("snell inbound version %d is not supported", o->version));
        }
        *record = BuildServer(*o, (*l)->RawAddress());
        // What New would refuse: the entry stays without its listener, the profile applies.
        if (record->psk.empty()) {
          (*l)->Refuse(Error::New("snell inbound requires psk"));
        } else if (!record->obfs_mode.empty() && record->obfs_mode != "tls" &&
                   record->obfs_mode != "http") {
          (*l)->Refuse(Errorf("snell inbound obfs mode error: %s", record->obfs_mode));
        }
        return l;
      });
}

}  // namespace orvane::listener
