// The application's reading of what it keeps and what the IP services answer: the stored settings
// text (hand-edited or damaged), its tolerant members on their own, the WebDAV password's stored
// form, and the four answer forms of the IP check. Checks: nothing but a refusal comes of bad
// input; settings that are read write out and read back as the same record; an IP answer either
// gives both texts or fails with "invalid json".
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/common/common.h"
#include "app/models/codec.h"
#include "app/models/config.h"
#include "app/models/core_records.h"

namespace {

void expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "stored_settings: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velora;
  static const bool ready = [] {
    common::setLogSink([](std::string_view, common::LogLevel) {});
    std::array<uint8_t, 32> key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    models::setDavPasswordKey(key);
    return true;
  }();
  (void)ready;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)models::decodeDavPassword(std::string(text));
  auto v = models::parseJson(text);
  if (!v) return 0;

  auto config = models::configRealFromJson(&*v);
  if (config) {
    const std::string written = models::toJson(*config);
    auto again = models::fromJsonText<models::Config>(written);
    expect(static_cast<bool>(again), "written settings do not read back");
    expect(*again == *config, "written settings read back as another record");
  }
  if (v->is_object()) {
    const auto& o = v->get_object();
    (void)models::appSettingPropsSafeFromJson(o.if_contains("appSettingProps"));
    (void)models::themePropsSafeFromJson(o.if_contains("themeProps"));
    (void)models::dashboardWidgetsSafeFromJson(o.if_contains("dashboardWidgets"));
  }

  for (auto read : {&models::ipInfoFromIpCountryJson, &models::ipInfoFromIpCountryCodeJson,
                    &models::ipInfoFromQueryJson, &models::ipInfoFromIpCcJson}) {
    auto ip = read(*v);
    if (!ip) expect(ip.error().Text() == "invalid json", "an IP answer failed otherwise");
  }
  return 0;
}
