// The option decoder: fills option records from configuration maps (boost::json::value) by field
// tags, converting leniently where asked, collecting every problem instead of stopping at the
// first, and reporting required fields that are missing.
//
// A record describes its fields once, in declaration order, with member pointers and Go-style tag
// texts (one tag per decoder):
//
//   struct ShadowsocksOption {
//     BasicOption basic;
//     std::string name;
//     int port = 0;
//     bool udp = false;
//     static const structure::Fields& StructureFields() {
//       static const structure::Fields f = {
//           structure::Embed<&ShadowsocksOption::basic>("BasicOption"),
//           structure::Field<&ShadowsocksOption::name>("Name", R"(proxy:"name")"),
//           structure::Field<&ShadowsocksOption::port>("Port", R"(proxy:"port")"),
//           structure::Field<&ShadowsocksOption::udp>("UDP", R"(proxy:"udp,omitempty")"),
//       };
//       return f;
//     }
//   };
//   ShadowsocksOption opt;            // defaults first
//   auto st = structure::NewTagDecoder("proxy").Decode(mapping, &opt);
//
// Field types: bool, integers of every width, float, double, std::string, std::vector<T>,
// std::map / std::unordered_map<K, V>, boost::json::object (a map of any values),
// std::optional<T> (an optional reference), boost::json::value (any value), records with
// StructureFields(), and text-readable types: `Status UnmarshalText(std::string_view)`.
// In messages the C++ int is named "int" and unsigned int "uint"; 64-bit fields are "int64" and
// "uint64", as in the configuration's own texts.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors/error.h"

namespace orvane::structure {

enum class Kind {
  kBool,
  kInt,
  kUint,
  kFloat,
  kString,
  kSlice,
  kMap,
  kStruct,
  kPtr,
  kInterface,
  kOpaque
};

struct FieldInfo;
using Fields = std::vector<FieldInfo>;

// What the decoder knows about one C++ type.
struct TypeInfo {
  Kind kind = Kind::kOpaque;
  std::string name;                // type name in messages: "int", "[]string", "map[string]int"
  std::string kind_name;           // kind name in messages: "int", "slice", "map", "struct", "ptr"
  unsigned bits = 0;               // integers and floats
  const TypeInfo* elem = nullptr;  // slice, map value, optional
  const TypeInfo* key = nullptr;   // map key

  void* (*make)() = nullptr;  // a new zero value
  void (*destroy)(void*) = nullptr;

  void (*set_bool)(void*, bool) = nullptr;
  void (*set_bits)(void*, uint64_t) = nullptr;  // stores the low bits
  void (*set_double)(void*, double) = nullptr;
  void (*set_string)(void*, std::string) = nullptr;
  void (*set_any)(void*, const boost::json::value&) = nullptr;
  // slice: grow by one zero element and return it; move a whole list into the target
  void* (*grow)(void* list) = nullptr;
  void (*reserve)(void* list, size_t n) = nullptr;
  void (*assign)(void* target, void* list) = nullptr;
  void (*set_bytes)(void* target, std::string bytes) = nullptr;  // lists of uint8
  // map: move key and value in, replacing an existing entry
  void (*insert)(void* map, void* key, void* value) = nullptr;
  // optional: make the value present (zero) when absent, and return it
  void* (*ensure)(void* opt) = nullptr;
  void* (*get_if)(void* opt) = nullptr;
  // record
  const Fields& (*fields)() = nullptr;
  // text-readable types
  Status (*unmarshal_text)(void*, std::string_view) = nullptr;
};

struct FieldInfo {
  std::string name;                                       // the field's own name
  std::vector<std::pair<std::string, std::string>> tags;  // tag key -> tag text
  bool embedded = false;
  bool writable = true;
  const TypeInfo* type = nullptr;
  void* (*addr)(void* record) = nullptr;

  // The tag text for a decoder's tag key, or nullptr.
  const std::string* Tag(std::string_view key) const;
};

// Parses a Go-style tag text: proxy:"name,omitempty" group:"name".
std::vector<std::pair<std::string, std::string>> ParseTags(std::string_view text);

template <class T>
const TypeInfo& TypeOf();

namespace detail {
template <class>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Class = C;
  using Type = M;
};

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};

template <class T>
concept TextReadable = requires(T& t, std::string_view s) {
  { t.UnmarshalText(s) } -> std::same_as<Status>;
};
template <class T>
concept Record = requires {
  { T::StructureFields() } -> std::same_as<const Fields&>;
};

template <class T>
std::string IntName() {
  constexpr bool s = std::is_signed_v<T>;
  if constexpr (std::is_same_v<T, int>) return "int";
  if constexpr (std::is_same_v<T, unsigned>) return "uint";
  return std::string(s ? "int" : "uint") + std::to_string(sizeof(T) * 8);
}

template <class T>
TypeInfo MakeTypeInfo() {
  TypeInfo t;
  t.make = [] { return static_cast<void*>(new T()); };
  t.destroy = [](void* p) { delete static_cast<T*>(p); };
  if constexpr (TextReadable<T>) {
    t.unmarshal_text = [](void* p, std::string_view s) {
      return static_cast<T*>(p)->UnmarshalText(s);
    };
  }
  if constexpr (std::is_same_v<T, bool>) {
    t.kind = Kind::kBool;
    t.name = t.kind_name = "bool";
    t.set_bool = [](void* p, bool v) { *static_cast<T*>(p) = v; };
  } else if constexpr (std::is_integral_v<T>) {
    t.kind = std::is_signed_v<T> ? Kind::kInt : Kind::kUint;
    t.name = t.kind_name = IntName<T>();
    t.bits = sizeof(T) * 8;
    t.set_bits = [](void* p, uint64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
  } else if constexpr (std::is_floating_point_v<T>) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8);
    t.kind = Kind::kFloat;
    t.name = t.kind_name = sizeof(T) == 4 ? "float32" : "float64";
    t.bits = sizeof(T) * 8;
    t.set_double = [](void* p, double v) { *static_cast<T*>(p) = static_cast<T>(v); };
  } else if constexpr (std::is_same_v<T, std::string>) {
    t.kind = Kind::kString;
    t.name = t.kind_name = "string";
    t.set_string = [](void* p, std::string v) { *static_cast<T*>(p) = std::move(v); };
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    t.kind = Kind::kInterface;
    t.name = "interface {}";
    t.kind_name = "interface";
    t.set_any = [](void* p, const boost::json::value& v) { *static_cast<T*>(p) = v; };
  } else if constexpr (std::is_same_v<T, boost::json::object>) {
    t.kind = Kind::kMap;
    t.name = "map[string]interface {}";
    t.kind_name = "map";
    t.key = &TypeOf<std::string>();
    t.elem = &TypeOf<boost::json::value>();
    t.insert = [](void* m, void* k, void* v) {
      static_cast<T*>(m)->insert_or_assign(*static_cast<std::string*>(k),
                                           std::move(*static_cast<boost::json::value*>(v)));
    };
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    static_assert(!std::is_same_v<E, bool>, "use std::vector<char> or a record, not vector<bool>");
    t.kind = Kind::kSlice;
    t.elem = &TypeOf<E>();
    t.name = "[]" + t.elem->name;
    t.kind_name = "slice";
    t.grow = [](void* l) -> void* { return &static_cast<T*>(l)->emplace_back(); };
    t.reserve = [](void* l, size_t n) { static_cast<T*>(l)->reserve(n); };
    t.assign = [](void* dst, void* l) { *static_cast<T*>(dst) = std::move(*static_cast<T*>(l)); };
    if constexpr (std::is_same_v<E, uint8_t>) {
      t.set_bytes = [](void* dst, std::string b) {
        static_cast<T*>(dst)->assign(b.begin(), b.end());
      };
    }
  } else if constexpr (IsMap<T>::value) {
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    t.kind = Kind::kMap;
    t.key = &TypeOf<K>();
    t.elem = &TypeOf<V>();
    t.name = "map[" + t.key->name + "]" + t.elem->name;
    t.kind_name = "map";
    t.insert = [](void* m, void* k, void* v) {
      static_cast<T*>(m)->insert_or_assign(std::move(*static_cast<K*>(k)),
                                           std::move(*static_cast<V*>(v)));
    };
  } else if constexpr (IsOptional<T>::value) {
    using E = typename T::value_type;
    t.kind = Kind::kPtr;
    t.elem = &TypeOf<E>();
    t.name = "*" + t.elem->name;
    t.kind_name = "ptr";
    t.ensure = [](void* o) -> void* {
      auto* opt = static_cast<T*>(o);
      if (!opt->has_value()) opt->emplace();
      return &**opt;
    };
    t.get_if = [](void* o) -> void* {
      auto* opt = static_cast<T*>(o);
      return opt->has_value() ? &**opt : nullptr;
    };
  } else if constexpr (Record<T>) {
    t.kind = Kind::kStruct;
    t.name = "struct";
    t.kind_name = "struct";
    t.fields = &T::StructureFields;
  } else if constexpr (TextReadable<T>) {
    t.kind = Kind::kOpaque;
    t.name = "text";
    t.kind_name = "struct";
  } else {
    static_assert(sizeof(T) == 0, "type cannot be decoded");
  }
  if constexpr (requires { T::kStructureName; }) t.name = std::string(T::kStructureName);
  return t;
}
}  // namespace detail

template <class T>
const TypeInfo& TypeOf() {
  static const TypeInfo info = detail::MakeTypeInfo<T>();
  return info;
}

// Field describes one member: its own name and its tag texts.
template <auto Member>
FieldInfo Field(std::string_view name, std::string_view tags = {}) {
  using M = detail::MemberOf<decltype(Member)>;
  FieldInfo f;
  f.name = std::string(name);
  f.tags = ParseTags(tags);
  f.type = &TypeOf<typename M::Type>();
  f.addr = [](void* r) -> void* { return &(static_cast<typename M::Class*>(r)->*Member); };
  return f;
}

// Embed describes an embedded sub-record: its fields are read from the enclosing record's map.
template <auto Member>
FieldInfo Embed(std::string_view name, std::string_view tags = {}) {
  FieldInfo f = Field<Member>(name, tags);
  f.embedded = true;
  return f;
}

// Internal describes a member that the decoder may match but never writes.
template <auto Member>
FieldInfo Internal(std::string_view name, std::string_view tags = {}) {
  FieldInfo f = Field<Member>(name, tags);
  f.writable = false;
  return f;
}

// A key rewriter, applied before the case-insensitive second lookup.
using KeyRewriterFunc = std::string (*)(std::string_view);

// DefaultKeyRewriter reads "_" as "-".
std::string DefaultKeyRewriter(std::string_view key);

struct DecoderSettings {
  std::string TagKey;
  bool Lenient = false;
  KeyRewriterFunc KeyRewriter = nullptr;
};

class Decoder {
 public:
  explicit Decoder(DecoderSettings settings) : settings_(std::move(settings)) {}

  // Decode fills *target from the map; one error for the whole map, its problems joined by ",".
  template <class T>
  Status Decode(const boost::json::object& source, T* target) const {
    if (target == nullptr) return Fail("decode must recive a ptr struct");
    return DecodeObject(source, TypeOf<T>(), target);
  }
  template <class T>
  Status Decode(const boost::json::value& source, T* target) const {
    if (target == nullptr) return Fail("decode must recive a ptr struct");
    return DecodeValue(source, TypeOf<T>(), target);
  }

  const DecoderSettings& settings() const { return settings_; }

 private:
  Status DecodeObject(const boost::json::object& source, const TypeInfo& type, void* target) const;
  Status DecodeValue(const boost::json::value& source, const TypeInfo& type, void* target) const;

  DecoderSettings settings_;
};

inline Decoder NewDecoder(DecoderSettings settings) { return Decoder(std::move(settings)); }

// NewTagDecoder makes the engine's lenient decoder for a tag key: "proxy" and "inbound" read "_"
// as "-" in the second lookup; "group", "provider" and "obfs" do not.
Decoder NewTagDecoder(std::string_view tag_key);

// Number readers with the engine's messages (strconv.ParseInt: parsing "44x": invalid syntax).
Result<int64_t> ParseInt(std::string_view s, unsigned bits);
Result<uint64_t> ParseUint(std::string_view s, unsigned bits);
Result<double> ParseFloat(std::string_view s, unsigned bits);
// UnderscoreOK applies Go's rule for '_' in number literals: only between digits or after a base
// prefix (0b, 0o, 0x); a leading sign is skipped.
bool UnderscoreOK(std::string_view s);
// FormatFloat gives the shortest digits in exponent form: 1.5E+00, 1E+02.
std::string FormatFloat(double v, unsigned bits);
// EqualFold compares texts under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace orvane::structure
