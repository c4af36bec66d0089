// The proxy groups and proxy providers of the configuration, built by their own packages: fills
// the group and provider builders of a ParseEnv (every group kind, the providers of
// proxy-providers, the provider "default" over the document's outbounds and the built-in select
// group "GLOBAL" over it).
#pragma once

#include "adapter/outboundgroup/parser.h"
#include "adapter/provider/proxyset.h"
#include "config/config.h"

namespace orvane::config {

struct GroupDeps {
  adapter::outboundgroup::GroupParseEnv groups;
  adapter::provider::ProxyProviderDeps providers;
  // Where provider files live (required once a provider is parsed).
  constant::path::RecordPtr paths;
};

void UseGroupsAndProviders(ParseEnv& env, GroupDeps deps);

}  // namespace orvane::config
