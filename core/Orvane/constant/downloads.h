// Default download addresses of the engine: the geo-data files, the engine's own releases and the
// web dashboard archive. Every one is a setting that the configuration (or the updater's caller)
// may replace; these defaults all live on one host of our own, so that nothing is fetched from a
// third party unless a configuration asks for it.
#pragma once

#include <string_view>

namespace orvane::constant {

#define ORVANE_DOWNLOAD_HOST "https://downloads.velora.invalid"

inline constexpr std::string_view kDownloadHost = ORVANE_DOWNLOAD_HOST;

// geox-url: geoip, mmdb, asn, geosite.
inline constexpr std::string_view kDefaultGeoIpUrl = ORVANE_DOWNLOAD_HOST "/geo/geoip.dat";
inline constexpr std::string_view kDefaultMmdbUrl = ORVANE_DOWNLOAD_HOST "/geo/country.mmdb";
inline constexpr std::string_view kDefaultAsnUrl = ORVANE_DOWNLOAD_HOST "/geo/asn.mmdb";
inline constexpr std::string_view kDefaultGeoSiteUrl = ORVANE_DOWNLOAD_HOST "/geo/geosite.dat";

// Base addresses of the two release channels; each holds "version.txt" and the packages.
inline constexpr std::string_view kReleaseChannelUrl = ORVANE_DOWNLOAD_HOST "/engine/release";
inline constexpr std::string_view kAlphaChannelUrl = ORVANE_DOWNLOAD_HOST "/engine/alpha";

// external-ui-url: the dashboard packed as a zip archive.
inline constexpr std::string_view kDefaultExternalUiUrl =
    ORVANE_DOWNLOAD_HOST "/dashboard/dashboard.zip";

#undef ORVANE_DOWNLOAD_HOST

}  // namespace orvane::constant
