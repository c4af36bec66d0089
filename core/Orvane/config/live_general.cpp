#include "config/live_general.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "component/iface/iface.h"
#include "log/log.h"

namespace orvane::config {

namespace {

const GeneralOwners& Checked(const GeneralOwners& o) {
  const std::pair<bool, const char*> required[] = {
      {o.tunnel != nullptr, "tunnel"},
      {o.dial != nullptr, "dial settings"},
      {o.geo != nullptr, "geo settings"},
      {o.http != nullptr, "http settings"},
      {o.delay != nullptr, "delay settings"},
      {o.inbound != nullptr, "inbound settings"},
      {o.set_ipv6 && o.ipv6, "ipv6 switch"},
      {o.set_etag && o.etag, "etag switch"},
      {static_cast<bool>(o.flush_interfaces), "interface cache"},
      {static_cast<bool>(o.read_inbound), "inbound reader"},
      {static_cast<bool>(o.read_geo_update), "geo update reader"},
  };
  for (const auto& [ok, name] : required) {
    if (!ok) {
      throw std::invalid_argument(std::string("live general settings: no ") + name + " given");
    }
  }
  return o;
}

}  // namespace

EngineGeneral::EngineGeneral(GeneralOwners owners) : o_((Checked(owners), std::move(owners))) {}

General EngineGeneral::Get() const {
  General g;
  g.mode = o_.tunnel->Mode();
  g.find_process_mode =
      static_cast<component::process::FindProcessMode>(o_.tunnel->GetFindProcessMode());
  g.log_level = log::Level();
  g.ipv6 = o_.ipv6();
  auto d = o_.dial->Load();
  g.interface_name = d->default_interface;
  g.routing_mark = d->routing_mark;
  g.tcp_concurrent = d->tcp_concurrent;
  g.keep_alive_idle = d->keep_alive_idle.count();
  g.keep_alive_interval = d->keep_alive_interval.count();
  g.disable_keep_alive = d->disable_keep_alive;
  g.geodata_mode = o_.geo->GeodataMode();
  g.geodata_loader = o_.geo->LoaderName();
  g.geosite_matcher = o_.geo->SiteMatcherName();
  g.geox_url = {o_.geo->GeoIpUrl(), o_.geo->MmdbUrl(), o_.geo->ASNUrl(), o_.geo->GeoSiteUrl()};
  g.global_ua = o_.http->UA();
  g.unified_delay = o_.delay->UnifiedDelay();
  g.inbound.inbound_tfo = o_.inbound->Tfo();
  g.inbound.inbound_mptcp = o_.inbound->MPTCP();
  g.etag_support = o_.etag();
  g.sniffing = o_.tunnel->IsSniffing();
  o_.read_inbound(g.inbound);
  o_.read_geo_update(g);
  return g;
}

void EngineGeneral::Update(const General& g, bool logging) {
  o_.tunnel->SetMode(g.mode);
  o_.tunnel->SetFindProcessMode(static_cast<tunnel::FindProcessMode>(g.find_process_mode));
  o_.set_ipv6(g.ipv6);
  o_.dial->SetTcpConcurrent(g.tcp_concurrent);
  if (logging && g.tcp_concurrent) log::Infoln("Use tcp concurrent");
  o_.inbound->SetTfo(g.inbound.inbound_tfo);
  o_.inbound->SetMPTCP(g.inbound.inbound_mptcp);
  o_.dial->SetKeepAliveIdle(std::chrono::seconds(g.keep_alive_idle));
  o_.dial->SetKeepAliveInterval(std::chrono::seconds(g.keep_alive_interval));
  o_.dial->SetDisableKeepAlive(g.disable_keep_alive);
  o_.delay->SetUnifiedDelay(g.unified_delay);
  o_.dial->SetDefaultInterface(g.interface_name);
  o_.dial->SetDefaultRoutingMark(static_cast<int32_t>(g.routing_mark));
  if (logging && g.routing_mark > 0) {
    log::Infoln("Use routing mark: %#x", static_cast<uint32_t>(g.routing_mark));
  }
  o_.flush_interfaces();
  o_.geo->SetGeodataMode(g.geodata_mode);
  o_.geo->SetLoader(g.geodata_loader);
  o_.geo->SetSiteMatcher(g.geosite_matcher);
  o_.geo->SetGeoIpUrl(g.geox_url.geo_ip);
  o_.geo->SetGeoSiteUrl(g.geox_url.geo_site);
  o_.geo->SetMmdbUrl(g.geox_url.mmdb);
  o_.geo->SetASNUrl(g.geox_url.asn);
  o_.http->SetUA(g.global_ua);
  o_.set_etag(g.etag_support);
}

}  // namespace orvane::config
