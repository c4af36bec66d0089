#include "common/structure/structure.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>

#include "common/base64/base64.h"

namespace orvane::structure {
namespace json = boost::json;

const std::string* FieldInfo::Tag(std::string_view key) const {
  for (const auto& [k, v] : tags)
    if (k == key) return &v;
  return nullptr;
}

std::vector<std::pair<std::string, std::string>> ParseTags(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const size_t key_start = i;
    while (i < text.size() && text[i] > ' ' && text[i] != ':' && text[i] != '"') ++i;
    if (i == key_start || i + 1 >= text.size() || text[i] != ':' || text[i + 1] != '"') break;
    std::string key(text.substr(key_start, i - key_start));
    i += 2;
    std::string value;
    while (i < text.size() && text[i] != '"') {
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      value += text[i++];
    }
    if (i >= text.size()) break;
    ++i;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::string DefaultKeyRewriter(std::string_view key) {
  std::string out(key);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

Decoder NewTagDecoder(std::string_view tag_key) {
  const bool rewrite = tag_key == "proxy" || tag_key == "inbound";
  return Decoder(
      DecoderSettings{std::string(tag_key), true, rewrite ? &DefaultKeyRewriter : nullptr});
}

namespace {

std::string_view SourceTypeName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string:
      return "string";
    case json::kind::int64:
      return "int";
    case json::kind::uint64:
      return "uint64";
    case json::kind::double_:
      return "float64";
    case json::kind::bool_:
      return "bool";
    case json::kind::array:
      return "[]interface {}";
    case json::kind::object:
      return "map[string]interface {}";
    case json::kind::null:
      return "<nil>";
  }
  return "<nil>";
}

std::string_view SourceKindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::array:
      return "slice";
    case json::kind::object:
      return "map";
    default:
      return SourceTypeName(v);
  }
}

int64_t FloatToInt64(double f) {
  // Out of range (and NaN) gives the integer indefinite value, as the hardware conversion does.
  if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0))
    return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

uint64_t FloatToUint64(double f) {
  if (f >= 9223372036854775808.0 && f < 18446744073709551616.0) return static_cast<uint64_t>(f);
  return static_cast<uint64_t>(FloatToInt64(f));
}

double ToWidth(double v, unsigned bits) {
  if (bits != 32 || !std::isfinite(v)) return v;
  constexpr double kMax = std::numeric_limits<float>::max();
  if (v > kMax || v < -kMax) {
    // Beyond the last float: rounds to infinity unless within half a step of the maximum.
    const double half_ulp = std::ldexp(1.0, 127 - 24);
    if (v >= kMax + half_ulp) return std::numeric_limits<double>::infinity();
    if (v <= -kMax - half_ulp) return -std::numeric_limits<double>::infinity();
    return v > 0 ? kMax : -kMax;
  }
  return v;
}

Error JoinProblems(std::vector<Error>& problems) {
  if (problems.size() == 1) return problems.front();
  std::string text;
  for (size_t i = 0; i < problems.size(); ++i) {
    if (i) text += ',';
    text += problems[i].Text();
  }
  return Error::New(std::move(text));
}

struct Box {
  const TypeInfo* type;
  void* p;
  explicit Box(const TypeInfo& t) : type(&t), p(t.make()) {}
  ~Box() { type->destroy(p); }
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;
};

class Run {
 public:
  explicit Run(const DecoderSettings& s) : s_(s) {}

  Status Decode(const std::string& name, const json::value& src, const TypeInfo* type,
                void* target) {
    if (src.is_null()) return Ok();
    while (type->kind == Kind::kPtr) {
      target = type->ensure(target);
      type = type->elem;
    }
    if (type->unmarshal_text) {
      if (auto text = ToText(name, src, *type)) {
        if (auto st = type->unmarshal_text(target, *text); !st)
          return Fail(Errorf("cannot parse '%s' as %s: %s", name, type->name, st.error()));
        return Ok();
      }
    }
    switch (type->kind) {
      case Kind::kBool:
        return DecodeBool(name, src, *type, target);
      case Kind::kInt:
        return DecodeInt(name, src, *type, target);
      case Kind::kUint:
        return DecodeUint(name, src, *type, target);
      case Kind::kFloat:
        return DecodeFloat(name, src, *type, target);
      case Kind::kString: {
        auto text = ToText(name, src, *type);
        if (!text) return Fail(text.error());
        type->set_string(target, std::move(*text));
        return Ok();
      }
      case Kind::kInterface:
        type->set_any(target, src);
        return Ok();
      case Kind::kMap:
        if (!src.is_object())
          return Fail(Errorf("'%s' expected a map, got '%s'", name, SourceKindName(src)));
        return DecodeMap(name, src.get_object(), *type, target);
      case Kind::kSlice:
        return DecodeSlice(name, src, *type, target);
      case Kind::kStruct:
        if (!src.is_object())
          return Fail(Errorf("'%s' expected a map, got '%s'", name, SourceKindName(src)));
        return DecodeStruct(name, src.get_object(), *type, target);
      case Kind::kPtr:
      case Kind::kOpaque:
        break;
    }
    return Unconvertible(name, *type, src);
  }

  Status DecodeMap(const std::string& name, const json::object& src, const TypeInfo& type,
                   void* target) {
    std::vector<Error> problems;
    for (const auto& [key, value] : src) {
      std::string entry = name + "[" + std::string(key) + "]";
      Box k(*type.key);
      if (type.key->kind == Kind::kString) {
        type.key->set_string(k.p, std::string(key));
      } else if (auto st = Decode(entry, json::value(key), type.key, k.p); !st) {
        problems.push_back(st.error());
        continue;
      }
      if (value.is_null()) {
        problems.push_back(Errorf("filed %s invalid", entry));
        continue;
      }
      Box v(*type.elem);
      if (auto st = Decode(entry, value, type.elem, v.p); !st) {
        problems.push_back(st.error());
        continue;
      }
      type.insert(target, k.p, v.p);
    }
    if (problems.empty()) return Ok();
    return Fail(JoinProblems(problems));
  }

  Status DecodeStruct(const std::string& name, const json::object& src, const TypeInfo& type,
                      void* target) {
    struct Pending {
      const FieldInfo* field;
      void* storage;
    };
    std::vector<Error> problems;
    std::vector<Pending> pending;
    Pending remain{nullptr, nullptr};
    std::deque<std::pair<const TypeInfo*, void*>> records{{&type, target}};
    while (!records.empty()) {
      auto [rec_type, rec] = records.front();
      records.pop_front();
      for (const FieldInfo& f : rec_type->fields()) {
        const TypeInfo* ft = f.type;
        void* storage = f.addr(rec);
        if (ft->kind == Kind::kPtr && ft->elem->kind == Kind::kStruct) {
          if (void* inner = ft->get_if(storage)) ft = ft->elem, storage = inner;
        }
        const std::string* tag = f.Tag(s_.TagKey);
        bool squash = false, remainder = false;
        if (tag) {
          std::string_view opts = *tag;
          size_t comma = opts.find(',');
          opts = comma == std::string_view::npos ? std::string_view() : opts.substr(comma + 1);
          while (!opts.empty()) {
            size_t c = opts.find(',');
            std::string_view opt = opts.substr(0, c);
            opts = c == std::string_view::npos ? std::string_view() : opts.substr(c + 1);
            if (opt == "squash") {
              squash = true;
              break;
            }
            if (opt == "remain") {
              remainder = true;
              break;
            }
          }
        }
        if (f.embedded || squash) {
          if (ft->kind != Kind::kStruct) {
            problems.push_back(
                Errorf("%s: unsupported type for squash: %s", f.name, ft->kind_name));
          } else {
            records.emplace_back(ft, storage);
          }
          continue;
        }
        if (remainder) {
          remain = {&f, storage};
          continue;
        }
        pending.push_back({&f, storage});
      }
    }

    std::vector<bool> used(src.size(), false);
    std::vector<std::string> rewritten;  // source keys through the rewriter, made on first need
    std::vector<std::string> unset;
    for (const Pending& p : pending) {
      const std::string* tag = p.field->Tag(s_.TagKey);
      std::string_view tag_name = tag ? std::string_view(*tag).substr(0, tag->find(',')) : "";
      if (tag_name == "-") continue;
      bool optional = false;
      if (tag) {
        std::string_view opts = *tag;
        for (size_t c = opts.find(','); c != std::string_view::npos; c = opts.find(',')) {
          opts = opts.substr(c + 1);
          if (opts.substr(0, opts.find(',')) == "omitempty") optional = true;
        }
      }
      std::string key(tag_name.empty() ? std::string_view(p.field->name) : tag_name);

      const json::key_value_pair* found = nullptr;
      if (auto it = src.find(key); it != src.end()) {
        found = &*it;
      } else {
        if (s_.KeyRewriter) key = s_.KeyRewriter(key);
        if (rewritten.empty() && !src.empty()) {
          rewritten.reserve(src.size());
          for (const auto& kv : src)
            rewritten.push_back(s_.KeyRewriter ? s_.KeyRewriter(kv.key()) : std::string(kv.key()));
        }
        for (size_t i = 0; i < rewritten.size(); ++i) {
          if (EqualFold(rewritten[i], key)) {
            found = src.begin() + i;
            break;
          }
        }
      }
      if (!found) {
        if (!optional) unset.push_back(key);
        continue;
      }
      used[static_cast<size_t>(found - src.begin())] = true;
      if (!p.field->writable) continue;
      std::string full = name.empty() ? key : name + "." + key;
      if (auto st = Decode(full, found->value(), p.field->type, p.storage); !st)
        problems.push_back(st.error());
    }

    if (remain.field) {
      json::object rest;
      for (size_t i = 0; i < src.size(); ++i) {
        const auto& kv = *(src.begin() + i);
        if (!used[i]) rest.emplace(kv.key(), kv.value());
      }
      if (!rest.empty()) {
        if (auto st =
                Decode(name, json::value(std::move(rest)), remain.field->type, remain.storage);
            !st)
          problems.push_back(st.error());
      }
    }
    if (!unset.empty()) {
      std::sort(unset.begin(), unset.end());
      std::string keys;
      for (size_t i = 0; i < unset.size(); ++i) {
        if (i) keys += ", ";
        keys += unset[i];
      }
      problems.push_back(Errorf("'%s' has unset fields: %s", name, keys));
    }
    if (problems.empty()) return Ok();
    return Fail(JoinProblems(problems));
  }

 private:
  Status Unconvertible(const std::string& name, const TypeInfo& type, const json::value& src) {
    return Fail(Errorf("'%s' expected type '%s', got unconvertible type '%s'", name, type.name,
                       SourceTypeName(src)));
  }

  // The text form of a value for text targets.
  Result<std::string> ToText(const std::string& name, const json::value& src,
                             const TypeInfo& type) {
    switch (src.kind()) {
      case json::kind::string:
        return std::string(src.get_string());
      case json::kind::int64:
        if (s_.Lenient) return std::to_string(src.get_int64());
        break;
      case json::kind::uint64:
        if (s_.Lenient) return std::to_string(src.get_uint64());
        break;
      case json::kind::double_:
        if (s_.Lenient) return FormatFloat(src.get_double(), 64);
        break;
      default:
        break;
    }
    return Fail(Unconvertible(name, type, src).error());
  }

  Status DecodeBool(const std::string& name, const json::value& src, const TypeInfo& type,
                    void* target) {
    if (src.is_bool()) {
      type.set_bool(target, src.get_bool());
    } else if (s_.Lenient && src.is_int64()) {
      type.set_bool(target, src.get_int64() != 0);
    } else if (s_.Lenient && src.is_uint64()) {
      type.set_bool(target, src.get_uint64() != 0);
    } else {
      return Unconvertible(name, type, src);
    }
    return Ok();
  }

  Status DecodeInt(const std::string& name, const json::value& src, const TypeInfo& type,
                   void* target) {
    if (src.is_int64()) {
      type.set_bits(target, static_cast<uint64_t>(src.get_int64()));
    } else if (s_.Lenient && src.is_uint64()) {
      type.set_bits(target, src.get_uint64());
    } else if (s_.Lenient && src.is_double()) {
      type.set_bits(target, static_cast<uint64_t>(FloatToInt64(src.get_double())));
    } else if (s_.Lenient && src.is_string()) {
      auto v = ParseInt(src.get_string(), type.bits);
      if (!v) return Fail(Errorf("cannot parse '%s' as int: %s", name, v.error()));
      type.set_bits(target, static_cast<uint64_t>(*v));
    } else {
      return Unconvertible(name, type, src);
    }
    return Ok();
  }

  Status DecodeUint(const std::string& name, const json::value& src, const TypeInfo& type,
                    void* target) {
    if (src.is_uint64()) {
      type.set_bits(target, src.get_uint64());
    } else if (s_.Lenient && src.is_int64()) {
      type.set_bits(target, static_cast<uint64_t>(src.get_int64()));
    } else if (s_.Lenient && src.is_double()) {
      type.set_bits(target, FloatToUint64(src.get_double()));
    } else if (s_.Lenient && src.is_string()) {
      auto v = ParseUint(src.get_string(), type.bits);
      if (!v) return Fail(Errorf("cannot parse '%s' as int: %s", name, v.error()));
      type.set_bits(target, *v);
    } else {
      return Unconvertible(name, type, src);
    }
    return Ok();
  }

  Status DecodeFloat(const std::string& name, const json::value& src, const TypeInfo& type,
                     void* target) {
    if (src.is_double()) {
      type.set_double(target, ToWidth(src.get_double(), type.bits));
    } else if (src.is_uint64()) {
      type.set_double(target, ToWidth(static_cast<double>(src.get_uint64()), type.bits));
    } else if (s_.Lenient && src.is_int64()) {
      type.set_double(target, ToWidth(static_cast<double>(src.get_int64()), type.bits));
    } else if (s_.Lenient && src.is_string()) {
      auto v = ParseFloat(src.get_string(), type.bits);
      if (!v) return Fail(Errorf("cannot parse '%s' as int: %s", name, v.error()));
      type.set_double(target, *v);
    } else {
      return Unconvertible(name, type, src);
    }
    return Ok();
  }

  Status DecodeSlice(const std::string& name, const json::value& src, const TypeInfo& type,
                     void* target) {
    if (src.is_string() && type.set_bytes) {
      auto bytes = base64::Decode(base64::kStdEncoding, src.get_string());
      if (!bytes) return Fail(Errorf("try decode '%s' by base64 error: %w", name, bytes.error()));
      type.set_bytes(target, std::move(*bytes));
      return Ok();
    }
    if (!src.is_array()) return Fail(Errorf("'%s' is not a slice", name));
    const json::array& arr = src.get_array();
    Box list(type);
    type.reserve(list.p, arr.size());
    const Kind ek = type.elem->kind;
    for (size_t i = 0; i < arr.size(); ++i) {
      void* elem = type.grow(list.p);
      std::string el_name = name + "[" + std::to_string(i) + "]";
      if (arr[i].is_null()) {
        if (s_.Lenient || ek == Kind::kMap || ek == Kind::kSlice) continue;
        return Fail(Errorf("'%s' can not be null", el_name));
      }
      if (auto st = Decode(el_name, arr[i], type.elem, elem); !st) return st;
    }
    type.assign(target, list.p);
    return Ok();
  }

  const DecoderSettings& s_;
};

}  // namespace

Status Decoder::DecodeObject(const json::object& source, const TypeInfo& type, void* target) const {
  Run run(settings_);
  const TypeInfo* t = &type;
  while (t->kind == Kind::kPtr) {
    target = t->ensure(target);
    t = t->elem;
  }
  if (t->kind == Kind::kStruct && !t->unmarshal_text)
    return run.DecodeStruct("", source, *t, target);
  if (t->kind == Kind::kMap) return run.DecodeMap("", source, *t, target);
  return run.Decode("", json::value(source), t, target);
}

Status Decoder::DecodeValue(const json::value& source, const TypeInfo& type, void* target) const {
  if (source.is_object()) return DecodeObject(source.get_object(), type, target);
  Run run(settings_);
  return run.Decode("", source, &type, target);
}

}  // namespace orvane::structure
