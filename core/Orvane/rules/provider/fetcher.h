// Rule providers load through the engine's resource fetcher; these names keep their code short.
#pragma once

#include "component/resource/fetcher.h"
#include "component/resource/vehicle.h"

namespace orvane::rules::provider {

using component::resource::BundleContent;
using component::resource::BundleReader;
using component::resource::ClientHttpGet;
using component::resource::Fetcher;
using component::resource::FetcherDeps;
using component::resource::FileStamp;
using component::resource::HttpGet;
using component::resource::NewFileVehicle;
using component::resource::StatFile;
using component::resource::VehiclePtr;
using component::resource::WallClock;
using constant::provider::Vehicle;

// Passes its seven arguments on in the same order. The class-type ones are taken by value and
// moved, so a caller that moves them in pays for no copy. url, path and proxy are neighbouring
// strings, so the compiler will not notice if two are swapped: path is the local file, and proxy
// may be empty.
inline VehiclePtr NewHTTPVehicle(std::string url, std::string path, std::string proxy,
                                 component::http::Header header, std::chrono::seconds timeout,
                                 int64_t size_limit, HttpGet get) {
  return component::resource::NewHTTPVehicle(std::move(url), std::move(path), std::move(proxy),
                                             std::move(header), timeout, size_limit,
                                             std::move(get));
}

}  // namespace orvane::rules::provider
