#include "core/host/rpc.h"

#include <strings.h>

#include <cmath>

#include "common/gofmt/gofmt.h"
#include "common/jsonw/jsonw.h"

namespace velora::core {

namespace {

const char* KindWord(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

Error Mismatch(const json::value& v, std::string_view go_type, std::string_view field = {}) {
  if (field.empty())
    return orvane::Errorf("json: cannot unmarshal %s into value of type %s", KindWord(v), go_type);
  return orvane::Errorf("json: cannot unmarshal %s into field %s of type %s", KindWord(v),
                        field, go_type);
}

}  // namespace

Result<MethodCall> DecodeMethodCall(std::string_view payload) {
  boost::system::error_code ec;
  json::value v = json::parse(payload, ec);
  if (ec) {
    if (payload.empty()) return orvane::Fail("unexpected end of JSON input");
    return orvane::Fail(orvane::Errorf("invalid character in JSON input: %s", ec.message()));
  }
  if (v.is_null()) return MethodCall{};
  if (!v.is_object()) return orvane::Fail(Mismatch(v, "MethodCall"));
  MethodCall call;
  ArgReader r(v);
  if (auto s = r.Read("id", call.id); !s) return orvane::Fail(s.error());
  if (auto s = r.Read("method", call.method); !s) return orvane::Fail(s.error());
  if (const json::value* a = r.Find("arguments")) call.arguments = *a;
  return call;
}

std::string EncodeResponse(const std::string& id, const json::value& result,
                           const json::value* error) {
  orvane::jsonw::Writer w;
  w.BeginObject();
  if (!id.empty()) w.Key("id").String(id);
  w.Key("result").Value(result);
  if (error) w.Key("error").Value(*error);
  w.EndObject();
  return w.Take();
}

void Response::Success(json::value result) const {
  if (!Claim()) return;
  send_(EncodeResponse(id_, result, nullptr));
}

void Response::Failure(std::string_view code, std::string message, json::value details) const {
  if (!Claim()) return;
  json::object err;
  err["code"] = code;
  err["message"] = std::move(message);
  err["details"] = std::move(details);
  json::value e(std::move(err));
  send_(EncodeResponse(id_, nullptr, &e));
}

void Response::NotImplemented(std::string_view method) const {
  Failure(codes::kNotImplemented, orvane::gofmt::Sprintf("unknown method: %s", method));
}

orvane::Status ArgReader::Object() const {
  if (v_.is_object() || v_.is_null()) return {};
  return orvane::Fail(Mismatch(v_, "struct"));
}

const json::value* ArgReader::Find(std::string_view key) const {
  if (!v_.is_object()) return nullptr;
  const auto& o = v_.get_object();
  if (auto it = o.find(key); it != o.end()) return &it->value();
  for (const auto& kv : o) {
    if (kv.key().size() == key.size() &&
        ::strncasecmp(kv.key().data(), key.data(), key.size()) == 0)
      return &kv.value();
  }
  return nullptr;
}

Result<std::string> ArgString(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_null()) return std::string();
  return orvane::Fail(Mismatch(v, "string"));
}

Result<bool> ArgBool(const json::value& v) {
  if (v.is_bool()) return v.get_bool();
  if (v.is_null()) return false;
  return orvane::Fail(Mismatch(v, "bool"));
}

Result<int64_t> ArgInt64(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(v.get_uint64());
  if (v.is_double()) {
    // In range before the conversion (out of range it is undefined); 2^63 itself is out.
    double d = v.get_double();
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && std::trunc(d) == d)
      return static_cast<int64_t>(d);
  }
  if (v.is_null()) return int64_t{0};
  return orvane::Fail(Mismatch(v, "int64"));
}

orvane::Status ArgReader::Read(std::string_view key, std::string& out) const {
  const json::value* v = Find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return orvane::Fail(Mismatch(*v, "string", key));
  out = v->get_string();
  return {};
}

orvane::Status ArgReader::Read(std::string_view key, bool& out) const {
  const json::value* v = Find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_bool()) return orvane::Fail(Mismatch(*v, "bool", key));
  out = v->get_bool();
  return {};
}

orvane::Status ArgReader::Read(std::string_view key, int64_t& out) const {
  const json::value* v = Find(key);
  if (!v || v->is_null()) return {};
  auto r = ArgInt64(*v);
  if (!r) return orvane::Fail(Mismatch(*v, "int64", key));
  out = *r;
  return {};
}

orvane::Status ArgReader::Read(std::string_view key, std::vector<std::string>& out) const {
  const json::value* v = Find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return orvane::Fail(Mismatch(*v, "[]string", key));
  std::vector<std::string> list;
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) return orvane::Fail(Mismatch(e, "string", key));
    list.emplace_back(e.get_string());
  }
  out = std::move(list);
  return {};
}

orvane::Status ArgReader::Read(std::string_view key,
                               std::vector<std::pair<std::string, std::string>>& out) const {
  const json::value* v = Find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return orvane::Fail(Mismatch(*v, "map[string]string", key));
  for (const auto& kv : v->get_object()) {
    if (!kv.value().is_string()) return orvane::Fail(Mismatch(kv.value(), "string", key));
    out.emplace_back(std::string(kv.key()), std::string(kv.value().get_string()));
  }
  return {};
}

}  // namespace velora::core
