#include "app/config/groups.h"

#include <string_view>

#include "app/models/codec.h"
#include "app/models/core_records.h"

namespace velora::manager {

namespace json = boost::json;

orvane::Result<std::vector<models::Group>> groupsFromProxies(const json::value& proxiesData) {
  std::vector<models::Group> out;
  const json::object* data = proxiesData.if_object();
  if (!data) return out;
  const json::value* proxiesValue = data->if_contains("proxies");
  const json::value* allValue = data->if_contains("all");
  const json::object* proxies = proxiesValue ? proxiesValue->if_object() : nullptr;
  const json::array* all = allValue ? allValue->if_array() : nullptr;
  if (!proxies || proxies->empty() || !all) return out;
  for (const json::value& nameValue : *all) {
    if (!nameValue.is_string()) continue;
    const json::value* entry = proxies->if_contains(nameValue.get_string());
    if (!entry || !entry->is_object()) continue;
    const json::value* type = entry->get_object().if_contains("type");
    if (!type || !type->is_string()) continue;
    bool isGroup = false;
    for (const auto& kind : models::groupTypeValueList()) {
      isGroup = isGroup || type->get_string() == kind;
    }
    if (!isGroup) continue;
    json::object group = entry->get_object();
    json::array members;
    if (const json::value* names = group.if_contains("all"); names && names->is_array()) {
      for (const json::value& member : names->get_array()) {
        if (!member.is_string()) continue;
        if (const json::value* m = proxies->if_contains(member.get_string())) members.push_back(*m);
      }
    }
    group["all"] = std::move(members);
    auto read = models::readRecord<models::Group>(json::value(std::move(group)));
    if (!read) return orvane::Fail(read.error());
    out.push_back(std::move(*read));
  }
  return out;
}

}  // namespace velora::manager
