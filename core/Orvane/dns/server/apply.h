// One configuration apply of the DNS subsystem, in the order the engine needs: the hosts table
// and switches, then (with DNS enabled) the resolvers, the fake-IP pools, the enhancer (carrying
// over the installed one's mapping and fake addresses), the handler chain and its service, the
// front's slots, and last the server on the listen address. With DNS disabled the front's
// resolvers, enhancer and service are cleared and the server stops.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "component/fakeip/pool.h"
#include "dns/front.h"
#include "dns/server/server.h"

namespace orvane::dns::server {

// What the configuration gives the DNS subsystem (the parser fills it).
struct Settings {
  // Set on every apply, DNS enabled or not.
  HostsTablePtr hosts;        // null: an empty table
  bool general_ipv6 = false;  // the general ipv6 switch
  bool ip4p_convert = false;  // experimental dialer-ip4p-convert

  // The dns section.
  bool enable = false;
  std::string listen;
  Config resolver;
  bool ipv6 = false;
  DNSMode enhanced_mode = DNSMode::kNormal;
  netip::Prefix fake_ip_range = netip::MustParsePrefix("198.18.0.1/16");
  std::optional<netip::Prefix> fake_ip_range6;
  size_t fake_ip_pool_size = 1000;
  bool store_fake_ip = false;  // the profile's store-fake-ip: pools live in the cache file
  component::fakeip::Skipper fake_ip_filter;
  int64_t fake_ip_ttl = 1;
  bool use_hosts = false;
  bool use_system_hosts = false;
};

class Subsystem {
 public:
  struct Options {
    ResolverFrontPtr front;
    ResolverEnv env;
    Server::Options server;
    // The cache file's fake-IP buckets (null until the cache file exists: store-fake-ip then
    // keeps the pools in memory).
    component::fakeip::PersistentStoreFactory persistent;
  };
  explicit Subsystem(Options o);
  // The cache file's fake-IP buckets, for the applies from now on (the owner of the cache file
  // is made after the subsystem).
  void SetPersistentStores(component::fakeip::PersistentStoreFactory persistent);

  // Applies one configuration. The hosts table and the switches are installed first, always; a
  // fake-IP range that is not usable then fails before the DNS part changes.
  Status Apply(const Settings& s);
  // The installed enhancer (null with DNS disabled).
  std::shared_ptr<ResolverEnhancer> Enhancer() const;
  Server& DnsServer() { return server_; }
  // Shutdown: the persistent pools write their cursors.
  void StoreFakePoolState() const;

 private:
  Options opts_;
  Server server_;
  mutable std::mutex mu_;  // enhancer_, persistent_
  std::shared_ptr<ResolverEnhancer> enhancer_;
  component::fakeip::PersistentStoreFactory persistent_;
};

}  // namespace orvane::dns::server
