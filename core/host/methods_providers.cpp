// Provider and geo-data methods: listing, updating and side-loading providers, geo-data updates.
#include "core/host/host.h"

namespace velora::core {

namespace {

using S = orvane::Status;

struct SideLoadParams {
  std::string provider, data;
};

S DecodeSideLoad(const json::value& v, SideLoadParams& out) {
  ArgReader a(v);
  S s = a.Object();
  if (s) s = a.Read("providerName", out.provider);
  if (s) s = a.Read("data", out.data);
  return s;
}

// The answer's code for a failed provider update, by the sentinel the engine wrapped.
const char* ProviderFailureCode(const Error& err) {
  if (orvane::Is(err, ErrProviderNotFound())) return codes::kProviderNotFound;
  if (orvane::Is(err, ErrBadResponse())) return codes::kRequestBadResponse;
  if (orvane::Is(err, ErrRequestFailed())) return codes::kRequestError;
  return codes::kProviderUpdateError;
}

// Runs one provider update under the provider's claim and answers it. A name no provider has is
// answered before anything is claimed, so calls for it never hold each other up.
template <class Update>
Task<void> ProviderUpdate(HostState& st, const std::string& name, const Response& r,
                          Update update) {
  json::object details;
  details["providerName"] = name;
  if (!co_await st.engine.HasExternalProvider(name)) {
    r.Failure(codes::kProviderNotFound, ErrProviderNotFound().Text(), details);
    co_return;
  }
  std::string key = "provider:" + name;
  if (!st.ClaimUpdate(key)) {
    r.Failure(codes::kProviderUpdating, "external provider is updating", details);
    co_return;
  }
  struct Claim {
    HostState& st;
    std::string key;
    ~Claim() { st.ReleaseUpdate(key); }
  } claim{st, key};
  S result = co_await update();
  if (result) {
    r.Success(json::value(""));
    co_return;
  }
  const Error& err = result.error();
  const char* code = ProviderFailureCode(err);
  // The application matches the missing provider's message, so it is always the same text.
  std::string message =
      code == codes::kProviderNotFound ? ErrProviderNotFound().Text() : err.Text();
  r.Failure(code, message, details);
}

bool KnownGeoKind(const std::string& kind) {
  return kind == "MMDB" || kind == "ASN" || kind == "GEOIP" || kind == "GEOSITE";
}

}  // namespace

void RegisterProviderMethods(HostState& st, MethodTable& t) {
  t["getExternalProviders"] = {[&st](const MethodCall&, const Response& r) -> Task<void> {
    AnswerValue(r, co_await st.engine.ExternalProviders());
  }};
  t["getExternalProvider"] = {[&st](const MethodCall& c, const Response& r) -> Task<void> {
    auto name = DecodeArguments<std::string>(c, r, DecodeString);
    if (!name) co_return;
    AnswerValue(r, co_await st.engine.ExternalProvider(*name));
  }};
  t["updateExternalProvider"] = {[&st](const MethodCall& c, const Response& r) -> Task<void> {
                                   auto name = DecodeArguments<std::string>(c, r, DecodeString);
                                   if (!name) co_return;
                                   co_await ProviderUpdate(st, *name, r, [&st, &name] {
                                     return st.engine.UpdateProvider(*name);
                                   });
                                 },
                                 true};
  t["sideLoadExternalProvider"] = {[&st](const MethodCall& c, const Response& r) -> Task<void> {
                                     auto p = DecodeArguments<SideLoadParams>(c, r, DecodeSideLoad);
                                     if (!p) co_return;
                                     co_await ProviderUpdate(st, p->provider, r, [&st, &p] {
                                       return st.engine.SideLoadProvider(p->provider, p->data);
                                     });
                                   },
                                   true};
  // Answered at once; the update goes on in a task of its own under the kind's claim.
  t["updateGeoData"] = {[&st](const MethodCall& c, const Response& r) -> Task<void> {
    auto kind = DecodeArguments<std::string>(c, r, DecodeString);
    if (!kind) co_return;
    if (!KnownGeoKind(*kind)) {
      st.session.LogError("updateGeoData: unknown geo resource %q", *kind);
      r.Success(json::value("unknown geo resource: " + *kind));
      co_return;
    }
    std::string key = "geo:" + *kind;
    if (!st.ClaimUpdate(key)) {
      r.Success(json::value("geo update already in progress: " + *kind));
      co_return;
    }
    st.TaskStarted();
    orvane::runtime::Spawn(
        st.runtime.Control().GetExecutor(),
        [&st, kind = *kind, key]() -> Task<void> {
          struct End {
            HostState& st;
            std::string key;
            ~End() {
              st.ReleaseUpdate(key);
              st.TaskEnded();
            }
          } end{st, key};
          std::exception_ptr fault;
          try {
            if (S s = co_await st.engine.UpdateGeoData(kind); !s)
              st.session.LogError("updateGeoData(%s) error: %v", kind, s.error());
          } catch (...) {
            fault = std::current_exception();
          }
          if (fault) {
            st.session.LogError("panic in updateGeoData(%s): %v\n%s", kind,
                                orvane::runtime::DescribeFault(fault), orvane::runtime::StackText());
          }
        },
        "updateGeoData(" + *kind + ")");
    r.Success(json::value(""));
  }};
}

}  // namespace velora::core
