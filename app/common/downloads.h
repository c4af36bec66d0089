// Default download addresses of the application: the four geo-data files it hands to the core
// unless the user set others. They live on one host of our own, so that nothing is fetched from
// a third party unless the user asks for it.
#pragma once

#include <string_view>

namespace velora::common {

#define VELORA_DOWNLOAD_HOST "https://downloads.velora.invalid"

inline constexpr std::string_view kDownloadHost = VELORA_DOWNLOAD_HOST;

inline constexpr std::string_view kDefaultMmdbUrl = VELORA_DOWNLOAD_HOST "/geo/country.mmdb";
inline constexpr std::string_view kDefaultAsnUrl = VELORA_DOWNLOAD_HOST "/geo/asn.mmdb";
inline constexpr std::string_view kDefaultGeoIpUrl = VELORA_DOWNLOAD_HOST "/geo/geoip.dat";
inline constexpr std::string_view kDefaultGeoSiteUrl = VELORA_DOWNLOAD_HOST "/geo/geosite.dat";

#undef VELORA_DOWNLOAD_HOST

}  // namespace velora::common
