#include "config/live_general.h"

#include "component/iface/iface.h"
#include "log/log.h"

namespace orvane::config {

General EngineGeneral::Get() const {
  General g;
  if (o_.tunnel) {
    g.mode = o_.tunnel->Mode();
    g.find_process_mode =
        static_cast<component::process::FindProcessMode>(o_.tunnel->GetFindProcessMode());
  }
  g.log_level = log::Level();
  if (o_.ipv6) g.ipv6 = o_.ipv6();
  if (o_.dial) {
    auto d = o_.dial->Load();
    g.interface_name = d->default_interface;
    g.routing_mark = d->routing_mark;
    g.tcp_concurrent = d->tcp_concurrent;
    g.keep_alive_idle = d->keep_alive_idle.count();
    g.keep_alive_interval = d->keep_alive_interval.count();
    g.disable_keep_alive = d->disable_keep_alive;
  }
  if (o_.geo) {
    g.geodata_mode = o_.geo->GeodataMode();
    g.geodata_loader = o_.geo->LoaderName();
    g.geosite_matcher = o_.geo->SiteMatcherName();
    g.geox_url = {o_.geo->GeoIpUrl(), o_.geo->MmdbUrl(), o_.geo->ASNUrl(), o_.geo->GeoSiteUrl()};
  }
  if (o_.http) g.global_ua = o_.http->UA();
  if (o_.delay) g.unified_delay = o_.delay->UnifiedDelay();
  if (o_.inbound) {
    g.inbound.inbound_tfo = o_.inbound->Tfo();
    g.inbound.inbound_mptcp = o_.inbound->MPTCP();
  }
  if (o_.etag) g.etag_support = o_.etag();
  if (o_.tunnel) g.sniffing = o_.tunnel->IsSniffing();
  if (o_.read_inbound) o_.read_inbound(g.inbound);
  if (o_.read_geo_update) o_.read_geo_update(g);
  return g;
}

void EngineGeneral::Update(const General& g, bool logging) {
  if (o_.tunnel) {
    o_.tunnel->SetMode(g.mode);
    o_.tunnel->SetFindProcessMode(static_cast<tunnel::FindProcessMode>(g.find_process_mode));
  }
  if (o_.set_ipv6) o_.set_ipv6(g.ipv6);
  if (o_.dial) {
    o_.dial->SetTcpConcurrent(g.tcp_concurrent);
    if (logging && g.tcp_concurrent) log::Infoln("Use tcp concurrent");
  }
  if (o_.inbound) {
    o_.inbound->SetTfo(g.inbound.inbound_tfo);
    o_.inbound->SetMPTCP(g.inbound.inbound_mptcp);
  }
  if (o_.dial) {
    o_.dial->SetKeepAliveIdle(std::chrono::seconds(g.keep_alive_idle));
    o_.dial->SetKeepAliveInterval(std::chrono::seconds(g.keep_alive_interval));
    o_.dial->SetDisableKeepAlive(g.disable_keep_alive);
  }
  if (o_.delay) o_.delay->SetUnifiedDelay(g.unified_delay);
  if (o_.dial) {
    o_.dial->SetDefaultInterface(g.interface_name);
    o_.dial->SetDefaultRoutingMark(static_cast<int32_t>(g.routing_mark));
    if (logging && g.routing_mark > 0) {
      log::Infoln("Use routing mark: %#x", static_cast<uint32_t>(g.routing_mark));
    }
  }
  if (o_.flush_interfaces) o_.flush_interfaces();
  if (o_.geo) {
    o_.geo->SetGeodataMode(g.geodata_mode);
    o_.geo->SetLoader(g.geodata_loader);
    o_.geo->SetSiteMatcher(g.geosite_matcher);
    o_.geo->SetGeoIpUrl(g.geox_url.geo_ip);
    o_.geo->SetGeoSiteUrl(g.geox_url.geo_site);
    o_.geo->SetMmdbUrl(g.geox_url.mmdb);
    o_.geo->SetASNUrl(g.geox_url.asn);
  }
  if (o_.http) o_.http->SetUA(g.global_ua);
  if (o_.set_etag) o_.set_etag(g.etag_support);
}

}  // namespace orvane::config
