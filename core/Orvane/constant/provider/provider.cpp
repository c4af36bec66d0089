#include "constant/provider/provider.h"

#include "common/gofmt/gofmt.h"

namespace orvane::constant::provider {

std::string_view String(ProviderType t) {
  switch (t) {
    case ProviderType::kProxy: return "Proxy";
    case ProviderType::kRule: return "Rule";
  }
  return "Unknown";
}

std::string_view String(VehicleType t) {
  switch (t) {
    case VehicleType::kFile: return "File";
    case VehicleType::kHTTP: return "HTTP";
    case VehicleType::kCompatible: return "Compatible";
    case VehicleType::kInline: return "Inline";
  }
  return "Unknown";
}

std::string_view String(RuleBehavior b) {
  switch (b) {
    case RuleBehavior::kDomain: return "Domain";
    case RuleBehavior::kIPCIDR: return "IPCIDR";
    case RuleBehavior::kClassical: return "Classical";
  }
  return "Unknown";
}

std::string_view String(RuleFormat f) {
  switch (f) {
    case RuleFormat::kYamlRule: return "YamlRule";
    case RuleFormat::kTextRule: return "TextRule";
    case RuleFormat::kVbxRule: return "VbxRule";
  }
  return "Unknown";
}

uint8_t Byte(RuleBehavior b) {
  switch (b) {
    case RuleBehavior::kDomain: return 0;
    case RuleBehavior::kIPCIDR: return 1;
    case RuleBehavior::kClassical: return 2;
  }
  return 255;
}

Result<RuleBehavior> ParseBehavior(std::string_view s) {
  if (s == "domain") return RuleBehavior::kDomain;
  if (s == "ipcidr") return RuleBehavior::kIPCIDR;
  if (s == "classical") return RuleBehavior::kClassical;
  return Fail(Errorf("unsupported behavior type: %s", s));
}

Result<RuleFormat> ParseRuleFormat(std::string_view s) {
  if (s.empty() || s == "yaml") return RuleFormat::kYamlRule;
  if (s == "text") return RuleFormat::kTextRule;
  if (s == "vbx") return RuleFormat::kVbxRule;
  return Fail(Errorf("unsupported format type: %s", s));
}

}  // namespace orvane::constant::provider
