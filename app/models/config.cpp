/*
 * Defines how the app's settings are turned into and out of JSON, which defaults apply, and how
 * the WebDAV password is sealed for storage. Each descriptor() returns a static table that pairs
 * members with JSON keys and, where the plain codec is not enough, a codec from the top of the
 * file. Those codecs check the JSON type and then hand over to the SafeFromJson functions or to
 * the password encode and decode functions. The password path shares one mutex-guarded key slot,
 * so setDavPasswordKey has to run before a configuration holding a sealed password is read, or
 * before a non-empty password is written.
 */
#include "app/models/config.h"

#include <mutex>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "app/common/common.h"
#include "app/models/tolerant.h"

namespace velora::models {

namespace {

// Replaces only read(); the other codec functions are inherited from Codec<AppSettingProps>. The
// functions are static, so the replacement works by name hiding and takes effect only where this
// type is named as the field's codec, as in Config::descriptor(). A value that is not an object is
// returned as an error here, before the restoring path is reached.
struct AppSettingsField : Codec<AppSettingProps> {
  static Result<AppSettingProps> read(const json::value& v) {
    if (!v.is_object()) return Fail(typeError("Map", v));
    return appSettingPropsSafeFromJson(&v);
  }
};

// Same split as AppSettingsField: a wrong JSON type is an error for the caller, while trouble
// inside the object is left to themePropsSafeFromJson.
struct ThemeField : Codec<ThemeProps> {
  static Result<ThemeProps> read(const json::value& v) {
    if (!v.is_object()) return Fail(typeError("Map", v));
    return themePropsSafeFromJson(&v);
  }
};

// The widget list must be an array; a member this version does not know resets the list only.
struct WidgetsField : Codec<std::vector<DashboardWidget>> {
  static Result<std::vector<DashboardWidget>> read(const json::value& v) {
    if (!v.is_array()) return Fail(typeError("List", v));
    // By this point the value is an array, so only its elements can still fail to decode, and that
    // is handled together with the default list.
    return dashboardWidgetsSafeFromJson(&v);
  }
};

// Keeps the password in memory as plain text and in JSON in sealed form. Reading a string does not
// fail: one that cannot be opened comes back as an empty password.
struct DavPasswordField : Codec<std::string> {
  // encodeDavPassword can throw DavPasswordNotProtected, in which case no string is handed to the
  // writer and the exception leaves through the code that is serialising the record.
  static void write(JsonWriter& w, const std::string& v) { w.string(encodeDavPassword(v)); }
  static Result<std::string> read(const json::value& v) {
    if (!v.is_string()) return Fail(typeError("String", v));
    return decodeDavPassword(std::string(v.get_string()));
  }
  // The text form prints a fixed mask, whatever the value, so neither the password nor its length
  // shows. An empty password prints the same mask.
  static void text(std::string& out, const std::string&) { out += "***"; }
};

// Masks the text form only. Reading and writing stay those of Codec<std::string>, so this codec
// does not seal the value the way DavPasswordField does.
struct MaskedText : Codec<std::string> {
  static void text(std::string& out, const std::string&) { out += "***"; }
};

}  // namespace

// Lists the platforms on which a widget can be offered. The order differs between cases, so
// callers should test for membership and not rely on position.
std::vector<SupportPlatform> platforms(DashboardWidget w) {
  using P = SupportPlatform;
  switch (w) {
    case DashboardWidget::tunButton:
    case DashboardWidget::systemProxyButton:
      return {P::Linux, P::MacOS, P::Windows};
    case DashboardWidget::vpnButton:
      return {P::Android};
    // A widget added to the enum later lands here and counts as available on all four platforms
    // until it gets its own case.
    default:
      return {P::Windows, P::MacOS, P::Linux, P::Android};
  }
}

// The list is built on the first call and shared afterwards, so the reference stays valid and
// callers that want to change it must copy it. Element order is part of the default.
const std::vector<DashboardWidget>& defaultDashboardWidgets() {
  using W = DashboardWidget;
  static const std::vector<W> v{W::networkSpeed,     W::systemProxyButton, W::tunButton,
                                W::outboundMode,     W::networkDetection,  W::trafficUsage,
                                W::intranetIp};
  return v;
}

const std::vector<std::string>& defaultBypassDomain() {
  static const std::vector<std::string> v{
      "*velora.invalid", "*velora.example", "*velora.test", "*velora.localhost",
      "time.velora.invalid", "localhost", "*.local", "127.*", "10.*", "172.16.*", "172.17.*",
      "172.18.*", "172.19.*", "172.2*", "172.30.*", "172.31.*", "192.168.*"};
  return v;
}

// The values need int64_t: 4286141768, for example, is above 2147483647, the largest signed 32-bit
// integer.
const std::vector<int64_t>& defaultPrimaryColors() {
  static const std::vector<int64_t> v{4286141768, 4278430196, 4294967040, 4290496972,
                                      4289450903, 4292395203, 4284896144};
  return v;
}

// Gives at most one "username:password" entry. With enable set, username "u" and password "p" the
// result is {"u:p"}, and an empty password still gives {"u:"}. When disabled or without a username
// the list is empty.
std::vector<std::string> credentials(const AuthenticationProps& a) {
  if (a.enable && !a.username.empty()) return {a.username + ":" + a.password};
  return {};
}

std::pair<double, double> size(const WindowProps& w) {
  // Both dimensions are replaced together: a stored 800 by 0 gives 680 by 580, not 800 by 580, so
  // a half-valid size is never mixed with the default.
  if (w.width <= 0 || w.height <= 0) return {680, 580};
  return {w.width, w.height};
}

const RecordDesc<AppSettingProps>& AppSettingProps::descriptor() {
  using A = AppSettingProps;
  static const RecordDesc<A> d{
      "AppSettingProps",
      {
          field<&A::locale>("locale", "locale"),
          field<&A::dashboardWidgets, WidgetsField>("dashboardWidgets", "dashboardWidgets"),
          field<&A::onlyStatisticsProxy>("onlyStatisticsProxy", "onlyStatisticsProxy"),
          field<&A::showNotificationStopAction>("showNotificationStopAction",
                                                "showNotificationStopAction"),
          field<&A::autoLaunch>("autoLaunch", "autoLaunch"),
          field<&A::silentLaunch>("silentLaunch", "silentLaunch"),
          field<&A::autoRun>("autoRun", "autoRun"),
          field<&A::openLogs>("openLogs", "openLogs"),
          field<&A::closeConnections>("closeConnections", "closeConnections"),
          field<&A::testUrl>("testUrl", "testUrl"),
          field<&A::isAnimateToPage>("isAnimateToPage", "isAnimateToPage"),
          field<&A::autoCheckUpdate>("autoCheckUpdate", "autoCheckUpdate"),
          field<&A::showLabel>("showLabel", "showLabel"),
          field<&A::disclaimerAccepted>("disclaimerAccepted", "disclaimerAccepted"),
          field<&A::crashlyticsTip>("crashlyticsTip", "crashlyticsTip"),
          field<&A::crashlytics>("crashlytics", "crashlytics"),
          field<&A::minimizeOnExit>("minimizeOnExit", "minimizeOnExit"),
          field<&A::hidden>("hidden", "hidden"),
          field<&A::developerMode>("developerMode", "developerMode"),
          field<&A::restoreStrategy>("restoreStrategy", "restoreStrategy"),
          field<&A::showTrayTitle>("showTrayTitle", "showTrayTitle"),
          field<&A::checkCertificate>("checkCertificate", "checkCertificate"),
          field<&A::customUserAgent>("customUserAgent", "customUserAgent"),
      }};
  return d;
}

const RecordDesc<AuthenticationProps>& AuthenticationProps::descriptor() {
  using A = AuthenticationProps;
  static const RecordDesc<A> d{"AuthenticationProps",
                               {
                                   field<&A::enable>("enable", "enable"),
                                   field<&A::username>("username", "username"),
                                   field<&A::password, MaskedText>("password", "password"),
                               }};
  return d;
}

const RecordDesc<NetworkProps>& NetworkProps::descriptor() {
  using N = NetworkProps;
  static const RecordDesc<N> d{"NetworkProps",
                               {
                                   field<&N::systemProxy>("systemProxy", "systemProxy"),
                                   field<&N::bypassDomain>("bypassDomain", "bypassDomain"),
                                   field<&N::routeMode>("routeMode", "routeMode"),
                                   field<&N::autoSetSystemDns>("autoSetSystemDns",
                                                               "autoSetSystemDns"),
                                   field<&N::appendSystemDns>("appendSystemDns",
                                                              "appendSystemDns"),
                                   field<&N::authentication>("authentication", "authentication"),
                               }};
  return d;
}

const RecordDesc<AccessControlProps>& AccessControlProps::descriptor() {
  using A = AccessControlProps;
  static const RecordDesc<A> d{
      "AccessControlProps",
      {
          field<&A::enable>("enable", "enable"),
          field<&A::mode>("mode", "mode"),
          field<&A::acceptList>("acceptList", "acceptList"),
          field<&A::rejectList>("rejectList", "rejectList"),
          field<&A::sort>("sort", "sort"),
          field<&A::isFilterSystemApp>("isFilterSystemApp", "isFilterSystemApp"),
          field<&A::isFilterNonInternetApp>("isFilterNonInternetApp", "isFilterNonInternetApp"),
      }};
  return d;
}

const RecordDesc<VpnProps>& VpnProps::descriptor() {
  using V = VpnProps;
  static const RecordDesc<V> d{"VpnProps",
                               {
                                   field<&V::enable>("enable", "enable"),
                                   field<&V::systemProxy>("systemProxy", "systemProxy"),
                                   field<&V::ipv6>("ipv6", "ipv6"),
                                   field<&V::allowBypass>("allowBypass", "allowBypass"),
                                   field<&V::dnsHijacking>("dnsHijacking", "dnsHijacking"),
                                   field<&V::accessControlProps>("accessControlProps",
                                                                 "accessControlProps"),
                               }};
  return d;
}

const RecordDesc<TextScale>& TextScale::descriptor() {
  static const RecordDesc<TextScale> d{"TextScale",
                                       {
                                           field<&TextScale::enable>("enable", "enable"),
                                           field<&TextScale::scale>("scale", "scale"),
                                       }};
  return d;
}

const RecordDesc<ThemeProps>& ThemeProps::descriptor() {
  using T = ThemeProps;
  static const RecordDesc<T> d{
      "ThemeProps",
      {
          field<&T::primaryColor>("primaryColor", "primaryColor", Missing::kNone),
          field<&T::primaryColors>("primaryColors", "primaryColors"),
          field<&T::themeMode>("themeMode", "themeMode"),
          field<&T::schemeVariant>("schemeVariant", "schemeVariant"),
          field<&T::pureBlack>("pureBlack", "pureBlack"),
          field<&T::textScale>("textScale", "textScale"),
      }};
  return d;
}

const RecordDesc<ProxiesStyleProps>& ProxiesStyleProps::descriptor() {
  using P = ProxiesStyleProps;
  static const RecordDesc<P> d{"ProxiesStyleProps",
                               {
                                   field<&P::type>("type", "type"),
                                   field<&P::sortType>("sortType", "sortType"),
                                   field<&P::layout>("layout", "layout"),
                                   field<&P::iconStyle>("iconStyle", "iconStyle"),
                                   field<&P::cardType>("cardType", "cardType"),
                               }};
  return d;
}

const RecordDesc<WindowProps>& WindowProps::descriptor() {
  using W = WindowProps;
  static const RecordDesc<W> d{"WindowProps",
                               {
                                   field<&W::width>("width", "width"),
                                   field<&W::height>("height", "height"),
                                   field<&W::top>("top", "top"),
                                   field<&W::left>("left", "left"),
                               }};
  return d;
}

const RecordDesc<HotKeyAction>& HotKeyAction::descriptor() {
  using H = HotKeyAction;
  static const RecordDesc<H> d{"HotKeyAction",
                               {
                                   field<&H::action>("action", "action", Missing::kRequired),
                                   field<&H::key>("key", "key"),
                                   field<&H::modifiers>("modifiers", "modifiers"),
                               }};
  return d;
}

namespace {
// Supplies the error for an absent key. uri and user both use it, so the message names both keys
// whichever of them is missing.
struct RequiredText : Codec<std::string> {
  static Error missing() { return Error::New("Required keys are missing: uri, user."); }
};
}  // namespace

const RecordDesc<DAVProps>& DAVProps::descriptor() {
  using D = DAVProps;
  static const RecordDesc<D> d{
      "DAVProps",
      {
          field<&D::uri, RequiredText>("uri", "uri", Missing::kRequired),
          field<&D::user, RequiredText>("user", "user", Missing::kRequired),
          field<&D::password, DavPasswordField>("password", "password"),
          field<&D::fileName>("fileName", "fileName"),
      }};
  return d;
}

// Only appSettingProps and themeProps go through the restoring codecs. The other sections use the
// codec chosen by their member type, so a section that should fall back to defaults on bad data
// needs its own codec here.
const RecordDesc<Config>& Config::descriptor() {
  using C = Config;
  static const RecordDesc<C> d{
      "Config",
      {
          field<&C::currentProfileId>("currentProfileId", "currentProfileId"),
          field<&C::overrideDns>("overrideDns", "overrideDns"),
          field<&C::hotKeyActions>("hotKeyActions", "hotKeyActions"),
          field<&C::appSettingProps, AppSettingsField>("appSettingProps", "appSettingProps"),
          field<&C::davProps>("davProps", "davProps"),
          field<&C::networkProps>("networkProps", "networkProps"),
          field<&C::vpnProps>("vpnProps", "vpnProps"),
          field<&C::themeProps, ThemeField>("themeProps", "themeProps"),
          field<&C::proxiesStyleProps>("proxiesStyleProps", "proxiesStyleProps"),
          field<&C::windowProps>("windowProps", "windowProps"),
          field<&C::patchBrannocConfig>("patchBrannocConfig", "patchBrannocConfig"),
          field<&C::excludeSSIDs>("excludeSSIDs", "excludeSSIDs"),
      }};
  return d;
}

// Absent input and JSON null both mean a default Config. Anything else is read strictly at this
// level, and an error is returned to the caller instead of being swapped for defaults.
Result<Config> configRealFromJson(const json::value* v) {
  if (v == nullptr || v->is_null()) return Config{};
  return readRecord<Config>(*v);
}

AppSettingProps appSettingPropsSafeFromJson(const json::value* v) {
  // This check has to come first, because the lambda below dereferences v.
  if (v == nullptr || v->is_null()) return AppSettingProps{};
  return decodeOrRestoreDefault<AppSettingProps>(
      "app settings", [&] { return readRecord<AppSettingProps>(*v); },
      [] { return AppSettingProps{}; });
}

std::vector<DashboardWidget> dashboardWidgetsSafeFromJson(const json::value* v) {
  if (v == nullptr || v->is_null()) return defaultDashboardWidgets();
  return decodeOrRestoreDefault<std::vector<DashboardWidget>>(
      "dashboard widgets", [&] { return Codec<std::vector<DashboardWidget>>::read(*v); },
      [] { return defaultDashboardWidgets(); });
}

ThemeProps themePropsSafeFromJson(const json::value* v) {
  if (v == nullptr || v->is_null()) return ThemeProps{};
  return decodeOrRestoreDefault<ThemeProps>(
      "theme settings", [&] { return readRecord<ThemeProps>(*v); }, [] { return ThemeProps{}; });
}

// ---- WebDAV password ----

namespace {

std::mutex& keyMutex() {
  static std::mutex mu;
  return mu;
}
// Hands out a reference to the shared slot, so keyMutex() must be held for as long as the
// reference is used. An empty optional means no key is set.
std::optional<std::array<uint8_t, 32>>& keySlot() {
  static std::optional<std::array<uint8_t, 32>> k;
  return k;
}
// Returns a copy taken under the lock. Encryption and decryption then run without holding the
// mutex, and a key change in the meantime does not disturb a call already under way.
std::optional<std::array<uint8_t, 32>> currentKey() {
  std::lock_guard lock(keyMutex());
  return keySlot();
}

// Both sizes are part of the stored format. open() rejects a nonce of any other length and cuts
// the tag off by kTagSize, so changing either makes values already saved unreadable.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// Encrypts with AES-256-GCM and returns "v2.<nonce>.<ciphertext and tag>", the last two parts in
// base64. A 5-byte password gives 5 bytes of ciphertext plus 16 of tag, so 21 bytes are encoded.
// Any failure gives nullopt.
std::optional<std::string> seal(const std::array<uint8_t, 32>& key, std::string_view plain) {
  unsigned char nonce[kNonceSize];
  // Every call draws a new nonce, since GCM loses its protection if a nonce repeats under the same
  // key. The same password therefore seals to a different string each time.
  if (RAND_bytes(nonce, sizeof nonce) != 1) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return std::nullopt;
  std::string out(plain.size() + kTagSize, '\0');
  int len = 0, fin = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded. The tag exists only after the final step, and it is written directly behind
  // the ciphertext. The && chain stops at the first failing call.
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                              reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) ==
                1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize,
                                out.data() + plain.size()) == 1;
  // The context is freed before ok is tested, so success and failure both release it.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return "v2." +
         common::base64Encode(std::string_view(reinterpret_cast<char*>(nonce), kNonceSize), true) +
         "." + common::base64Encode(out, true);
}

// Reverses seal() on the decoded nonce and data. A wrong key or a changed byte makes the tag check
// fail and gives nullopt.
std::optional<std::string> open(const std::array<uint8_t, 32>& key, std::string_view nonce,
                                std::string_view sealed) {
  // The length check also protects the subtraction below: with fewer than 16 bytes the unsigned
  // result would wrap to a huge size.
  if (nonce.size() != kNonceSize || sealed.size() < kTagSize) return std::nullopt;
  size_t n = sealed.size() - kTagSize;
  std::string out(n, '\0');
  // A separate copy, because the OpenSSL control call takes a non-const pointer while sealed is a
  // read-only view.
  std::string tag(sealed.substr(n));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return std::nullopt;
  int len = 0, fin = 0;
  // The tag must be set before the final call, which is the step that verifies it. Until then the
  // bytes in out are unverified, so out is returned only when the whole chain succeeds.
  bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(),
                         reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(sealed.data()),
                        static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}


}  // namespace

// Passing nullopt clears the key. Later non-empty passwords then fail to encode, and sealed ones
// decode to empty.
void setDavPasswordKey(std::optional<std::array<uint8_t, 32>> key) {
  std::lock_guard lock(keyMutex());
  keySlot() = key;
}

// Never falls back to returning the plain password: it yields a sealed string or throws. An empty
// password is stored as an empty string and needs no key.
std::string encodeDavPassword(std::string_view password) {
  if (password.empty()) return {};
  auto key = currentKey();
  if (!key) throw DavPasswordNotProtected("no storage key is available");
  auto sealed = seal(*key, password);
  if (!sealed) throw DavPasswordNotProtected("sealing failed");
  return *sealed;
}

std::string decodeDavPassword(const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return {};
  std::vector<std::string_view> parts;
  std::string_view s = *stored;
  // Splits on dots and keeps empty pieces: "v2.a.b" gives three parts, "a..b" also three, and text
  // without a dot gives one. The views point into *stored, which outlives them.
  for (size_t start = 0;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == s.npos ? s.npos : dot - start));
    if (dot == s.npos) break;
    start = dot + 1;
  }
  // Text without the v2 three-part shape is taken as an unsealed password and returned unchanged.
  // Base64 contains no dot, so a string made by seal() always splits into exactly three parts.
  if (parts.size() != 3 || parts[0] != "v2") return *stored;
  auto key = currentKey();
  // The second argument has to match the one seal() gives to base64Encode.
  auto nonce = common::base64Decode(parts[1], true);
  auto sealed = common::base64Decode(parts[2], true);
  // From here on every failure gives an empty string: no key, bad base64, a failed tag check or a
  // result that is not valid UTF-8. Callers cannot tell these apart from a password that was never
  // set.
  if (!key || !nonce || !sealed) return {};
  auto plain = open(*key, *nonce, *sealed);
  if (!plain || !JsonWriter::isValidUtf8(*plain)) return {};
  return *plain;
}

}  // namespace velora::models
