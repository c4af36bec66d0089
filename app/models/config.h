// The application's own stored settings (one JSON text under the preferences key "config") with
// their defaults, their tolerant members and the stored form of the WebDAV password.
#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/common/build_settings.h"
#include "app/models/codec.h"
#include "app/models/patch.h"

namespace velora::models {

enum class DashboardWidget {
  networkSpeed,
  outboundModeV2,
  outboundMode,
  trafficUsage,
  networkDetection,
  tunButton,
  vpnButton,
  systemProxyButton,
  intranetIp,
  memoryInfo
};
VELORA_ENUM_NAMES(DashboardWidget, "networkSpeed", "outboundModeV2", "outboundMode",
                  "trafficUsage", "networkDetection", "tunButton", "vpnButton",
                  "systemProxyButton", "intranetIp", "memoryInfo");

enum class SupportPlatform { Windows, MacOS, Linux, Android };
VELORA_ENUM_NAMES(SupportPlatform, "Windows", "MacOS", "Linux", "Android");
// The platforms on which a dashboard widget is offered.
std::vector<SupportPlatform> platforms(DashboardWidget w);

enum class RestoreStrategy { compatible, override };
VELORA_ENUM_NAMES(RestoreStrategy, "compatible", "override");
enum class AccessControlMode { acceptSelected, rejectSelected };
VELORA_ENUM_NAMES(AccessControlMode, "acceptSelected", "rejectSelected");
enum class AccessSortType { none, name, time };
VELORA_ENUM_NAMES(AccessSortType, "none", "name", "time");
enum class ProxiesType { tab, list };
VELORA_ENUM_NAMES(ProxiesType, "tab", "list");
enum class ProxiesSortType { none, delay, name };
VELORA_ENUM_NAMES(ProxiesSortType, "none", "delay", "name");
enum class ProxiesLayout { loose, standard, tight };
VELORA_ENUM_NAMES(ProxiesLayout, "loose", "standard", "tight");
enum class ProxiesIconStyle { none, standard, icon };
VELORA_ENUM_NAMES(ProxiesIconStyle, "none", "standard", "icon");
enum class ProxyCardType { expand, shrink, min };
VELORA_ENUM_NAMES(ProxyCardType, "expand", "shrink", "min");
// The position of a member is its hotkey identifier with the native hotkey service.
enum class HotAction { start, view, mode, proxy, tun };
VELORA_ENUM_NAMES(HotAction, "start", "view", "mode", "proxy", "tun");
// The position of a member selects the native modifier.
enum class KeyboardModifier { alt, capsLock, control, fn, meta, shift };
VELORA_ENUM_NAMES(KeyboardModifier, "alt", "capsLock", "control", "fn", "meta", "shift");
enum class ThemeMode { system, light, dark };
VELORA_ENUM_NAMES(ThemeMode, "system", "light", "dark");
enum class SchemeVariant {
  tonalSpot,
  fidelity,
  monochrome,
  neutral,
  vibrant,
  expressive,
  content,
  rainbow,
  fruitSalad
};
VELORA_ENUM_NAMES(SchemeVariant, "tonalSpot", "fidelity", "monochrome", "neutral", "vibrant",
                  "expressive", "content", "rainbow", "fruitSalad");

// The address used for delay tests when a group names none: the build's setting (a setting the
// user may change), which is to answer 204 with no body.
inline constexpr std::string_view kDefaultTestUrl = VELORA_DELAY_TEST_URL;

const std::vector<DashboardWidget>& defaultDashboardWidgets();
const std::vector<std::string>& defaultBypassDomain();
const std::vector<int64_t>& defaultPrimaryColors();
inline constexpr int64_t kDefaultPrimaryColor = 4292395203;

struct AppSettingProps {
  std::optional<std::string> locale;
  std::vector<DashboardWidget> dashboardWidgets = defaultDashboardWidgets();
  bool onlyStatisticsProxy = false;
  bool showNotificationStopAction = true;
  bool autoLaunch = false;
  bool silentLaunch = false;
  bool autoRun = false;
  bool openLogs = false;
  bool closeConnections = true;
  std::string testUrl = std::string(kDefaultTestUrl);
  bool isAnimateToPage = true;
  bool autoCheckUpdate = true;
  bool showLabel = false;
  bool disclaimerAccepted = false;
  bool crashlyticsTip = false;
  bool crashlytics = false;
  bool minimizeOnExit = true;
  bool hidden = false;
  bool developerMode = false;
  RestoreStrategy restoreStrategy = RestoreStrategy::compatible;
  bool showTrayTitle = true;
  bool checkCertificate = true;
  std::string customUserAgent;

  static const RecordDesc<AppSettingProps>& descriptor();
  bool operator==(const AppSettingProps& o) const { return recordEqual(*this, o); }
};

struct AuthenticationProps {
  bool enable = false;
  std::string username;
  std::string password;

  static const RecordDesc<AuthenticationProps>& descriptor();
  bool operator==(const AuthenticationProps& o) const { return recordEqual(*this, o); }
};
// "user:password" for the local listeners when enabled with a user name, else empty.
std::vector<std::string> credentials(const AuthenticationProps& a);

struct NetworkProps {
  bool systemProxy = true;
  std::vector<std::string> bypassDomain = defaultBypassDomain();
  RouteMode routeMode = RouteMode::config;
  bool autoSetSystemDns = true;
  bool appendSystemDns = false;
  AuthenticationProps authentication;

  static const RecordDesc<NetworkProps>& descriptor();
  bool operator==(const NetworkProps& o) const { return recordEqual(*this, o); }
};

struct AccessControlProps {
  bool enable = false;
  AccessControlMode mode = AccessControlMode::rejectSelected;
  std::vector<std::string> acceptList;
  std::vector<std::string> rejectList;
  AccessSortType sort = AccessSortType::none;
  bool isFilterSystemApp = true;
  bool isFilterNonInternetApp = true;

  static const RecordDesc<AccessControlProps>& descriptor();
  bool operator==(const AccessControlProps& o) const { return recordEqual(*this, o); }
};

struct VpnProps {
  bool enable = true;
  bool systemProxy = true;
  bool ipv6 = false;
  bool allowBypass = true;
  bool dnsHijacking = false;
  AccessControlProps accessControlProps;

  static const RecordDesc<VpnProps>& descriptor();
  bool operator==(const VpnProps& o) const { return recordEqual(*this, o); }
};

struct TextScale {
  bool enable = false;
  double scale = 1.0;

  static const RecordDesc<TextScale>& descriptor();
  bool operator==(const TextScale& o) const { return recordEqual(*this, o); }
};

struct ThemeProps {
  std::optional<int64_t> primaryColor = kDefaultPrimaryColor;
  std::vector<int64_t> primaryColors = defaultPrimaryColors();
  ThemeMode themeMode = ThemeMode::dark;
  SchemeVariant schemeVariant = SchemeVariant::content;
  bool pureBlack = false;
  TextScale textScale;

  static const RecordDesc<ThemeProps>& descriptor();
  bool operator==(const ThemeProps& o) const { return recordEqual(*this, o); }
};

struct ProxiesStyleProps {
  ProxiesType type = ProxiesType::tab;
  ProxiesSortType sortType = ProxiesSortType::none;
  ProxiesLayout layout = ProxiesLayout::standard;
  ProxiesIconStyle iconStyle = ProxiesIconStyle::standard;
  ProxyCardType cardType = ProxyCardType::expand;

  static const RecordDesc<ProxiesStyleProps>& descriptor();
  bool operator==(const ProxiesStyleProps& o) const { return recordEqual(*this, o); }
};

struct WindowProps {
  double width = 0;
  double height = 0;
  std::optional<double> top;
  std::optional<double> left;

  static const RecordDesc<WindowProps>& descriptor();
  bool operator==(const WindowProps& o) const { return recordEqual(*this, o); }
};
// The stored size when neither side is 0 or less, else 680 by 580.
std::pair<double, double> size(const WindowProps& w);

struct HotKeyAction {
  HotAction action = HotAction::start;
  std::optional<int64_t> key;
  OrderedSet<KeyboardModifier> modifiers;

  static const RecordDesc<HotKeyAction>& descriptor();
  bool operator==(const HotKeyAction& o) const { return recordEqual(*this, o); }
};

struct DAVProps {
  std::string uri;
  std::string user;
  std::string password;
  std::string fileName = "backup.zip";

  static const RecordDesc<DAVProps>& descriptor();
  bool operator==(const DAVProps& o) const { return recordEqual(*this, o); }
};

struct Config {
  std::optional<int64_t> currentProfileId;
  bool overrideDns = false;
  std::vector<HotKeyAction> hotKeyActions;
  AppSettingProps appSettingProps;
  std::optional<DAVProps> davProps;
  NetworkProps networkProps;
  VpnProps vpnProps;
  ThemeProps themeProps;
  ProxiesStyleProps proxiesStyleProps;
  WindowProps windowProps;
  PatchBrannocConfig patchBrannocConfig;
  std::vector<std::string> excludeSSIDs;

  static const RecordDesc<Config>& descriptor();
  bool operator==(const Config& o) const { return recordEqual(*this, o); }
};

// realFromJson: none gives the built-in Config; otherwise the strict reading.
Result<Config> configRealFromJson(const json::value* v);

// Tolerant members: a damaged object gives the built-in member and one warning.
AppSettingProps appSettingPropsSafeFromJson(const json::value* v);
std::vector<DashboardWidget> dashboardWidgetsSafeFromJson(const json::value* v);
ThemeProps themePropsSafeFromJson(const json::value* v);

// The WebDAV password never appears in the stored settings in readable form: it is sealed with
// AES-256-GCM under a key that the application keeps in the system's credential store and hands
// over once at start. Stored form: "v2.<nonce>.<sealed>", both parts padded URL-safe Base64.
void setDavPasswordKey(std::optional<std::array<uint8_t, 32>> key);
// A password that cannot be sealed (no key was handed over, or sealing failed): the save that
// needs it fails as a whole, so the stored text keeps what it had.
class DavPasswordNotProtected : public std::runtime_error {
 public:
  explicit DavPasswordNotProtected(const std::string& why)
      : std::runtime_error("Failed to obfuscate the legacy WebDAV password: " + why) {}
};
// The empty password gives the empty text; any other password fails with DavPasswordNotProtected
// unless it can be sealed.
std::string encodeDavPassword(std::string_view password);
// Texts not in the sealed form are older plain passwords and come back unchanged; a damaged
// sealed text (or one sealed under another key) gives the empty text.
std::string decodeDavPassword(const std::optional<std::string>& stored);

}  // namespace velora::models
