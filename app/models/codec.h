// Descriptor tables for the application's value records. Each record lists its fields once, with
// the JSON key and the codec of each; reading, writing, equality and the text form all follow that
// one table, so the byte form always has the declaration order.
#pragma once

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "app/models/json_writer.h"
#include "common/errors/error.h"

namespace velora::models {

namespace json = boost::json;
using orvane::Error;
using orvane::Fail;
using orvane::Result;
using orvane::Status;

// ---- Collections with the application's semantics ----

// A map that keeps the order in which keys were first inserted; equal when the entries are the
// same, whatever their order.
template <class K, class V>
class OrderedMap {
 public:
  using Entry = std::pair<K, V>;
  OrderedMap() = default;
  // Goes through set, so a key listed twice keeps its first place and takes its last value.
  OrderedMap(std::initializer_list<Entry> init) {
    for (const auto& e : init) set(e.first, e.second);
  }
  // Replaces in place: with a:1, b:2, setting a to 3 gives a:3, b:2. Each call searches from the
  // start, so the cost grows with the number of keys.
  void set(const K& k, V v) {
    for (auto& e : entries_) {
      if (e.first == k) {
        e.second = std::move(v);
        return;
      }
    }
    entries_.emplace_back(k, std::move(v));
  }
  // Returns null when the key is absent. The pointer leads into the vector, so a later set that
  // adds a key can leave it dangling.
  const V* find(const K& k) const {
    for (const auto& e : entries_) {
      if (e.first == k) return &e.second;
    }
    return nullptr;
  }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }
  // With equal sizes and no repeated keys, finding each entry of one map in the other is enough;
  // the reverse check is not needed.
  friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
    if (a.size() != b.size()) return false;
    for (const auto& e : a.entries_) {
      const V* v = b.find(e.first);
      if (!v || !(*v == e.second)) return false;
    }
    return true;
  }

 private:
  // No two entries have equal keys. set is the only writer and keeps it so.
  std::vector<Entry> entries_;
};

// A set that keeps insertion order (a repeated item counts once); equal by membership.
template <class T>
class OrderedSet {
 public:
  OrderedSet() = default;
  OrderedSet(std::initializer_list<T> init) {
    for (const auto& v : init) insert(v);
  }
  // Returns false for an item already present, which keeps its earlier place.
  bool insert(const T& v) {
    if (contains(v)) return false;
    items_.push_back(v);
    return true;
  }
  bool contains(const T& v) const {
    for (const auto& i : items_) {
      if (i == v) return true;
    }
    return false;
  }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  const std::vector<T>& items() const { return items_; }
  // Comparing in one direction is enough, as the sizes match and neither side holds an item twice.
  friend bool operator==(const OrderedSet& a, const OrderedSet& b) {
    if (a.size() != b.size()) return false;
    for (const auto& v : a.items_) {
      if (!b.contains(v)) return false;
    }
    return true;
  }

 private:
  // Holds no equal items; code that adds a second way to write here has to keep that, or the
  // comparison above breaks.
  std::vector<T> items_;
};

using DateTime = std::chrono::sys_time<std::chrono::microseconds>;

// ---- Enumerations ----

// EnumDef<E> gives the enumeration's name, its member names in declaration order and, for the
// enumerations that mirror the engine, the engine texts that are written instead of the names.
template <class E>
struct EnumDef;

// EnumDef is only declared for the general case, so an enum without a definition makes this false
// instead of stopping the compilation. It is what selects the enumeration codec and generator.
template <class E>
concept Enumeration = std::is_enum_v<E> && requires { EnumDef<E>::names; };

std::string joinNames(const std::string_view* names, size_t n);
Error unsupportedValue(std::string_view value, const std::string_view* supported, size_t n);
Error missingValue(const std::string_view* supported, size_t n);
Error typeError(std::string_view expected, const json::value& got);

// True when the definition has a texts table besides its names.
template <Enumeration E>
constexpr bool kEnumByText = requires { EnumDef<E>::texts; };

// The value is used directly as an index: the members must count up from 0 without gaps, in the
// order of the table.
template <Enumeration E>
std::string_view enumName(E e) {
  return EnumDef<E>::names[static_cast<size_t>(e)];
}

// The text an enumeration travels as: the engine text where it has one, else the member name.
template <Enumeration E>
std::string_view enumText(E e) {
  if constexpr (kEnumByText<E>) {
    // Indexed like the names, so both tables need the same order and length.
    return EnumDef<E>::texts[static_cast<size_t>(e)];
  } else {
    return enumName(e);
  }
}

// "Type.member", the text form of a member.
template <Enumeration E>
std::string enumString(E e) {
  return std::string(EnumDef<E>::typeName) + "." + std::string(enumName(e));
}

// The match is exact, including case. The failure lists the names that would have been accepted.
template <Enumeration E>
Result<E> enumFromName(std::string_view s) {
  const auto& names = EnumDef<E>::names;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == s) return static_cast<E>(i);
  }
  return Fail(unsupportedValue(s, names.data(), names.size()));
}

template <Enumeration E>
Result<E> enumFromText(std::string_view s) {
  if constexpr (kEnumByText<E>) {
    const auto& texts = EnumDef<E>::texts;
    // Should two members share a text, the earlier one is returned.
    for (size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == s) return static_cast<E>(i);
    }
    return Fail(unsupportedValue(s, texts.data(), texts.size()));
  } else {
    return enumFromName<E>(s);
  }
}

// ---- Codecs ----
// A codec has write(JsonWriter&, const T&), read(const json::value&) -> Result<T> for a present,
// non-null value, and text(std::string&, const T&) for the record text form.

template <class T>
struct Codec;

template <class R>
struct RecordDesc;

// A type becomes a record by having a static descriptor(); that alone gives it the functions and
// the codec below.
template <class R>
concept Record = requires { R::descriptor(); };

void appendQuoted(std::string& out, std::string_view s);

template <>
struct Codec<bool> {
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
  // Nothing is converted: 1 and "true" are both refused.
  static Result<bool> read(const json::value& v) {
    if (!v.is_bool()) return Fail(typeError("bool", v));
    return v.get_bool();
  }
  static void text(std::string& out, bool v) { out += v ? "true" : "false"; }
};

// Integers accept any JSON number and keep its integer part.
template <>
struct Codec<int64_t> {
  static void write(JsonWriter& w, int64_t v) { w.integer(v); }
  static Result<int64_t> read(const json::value& v);
  static void text(std::string& out, int64_t v) { out += std::to_string(v); }
};

template <>
struct Codec<double> {
  static void write(JsonWriter& w, double v) { w.number(v); }
  static Result<double> read(const json::value& v);
  static void text(std::string& out, double v);
};

template <>
struct Codec<std::string> {
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
  static Result<std::string> read(const json::value& v) {
    if (!v.is_string()) return Fail(typeError("String", v));
    return std::string(v.get_string());
  }
  // Added without quotes or escapes, so the record text form is for people and cannot be parsed
  // back reliably.
  static void text(std::string& out, const std::string& v) { out += v; }
};

// ISO 8601 date-times: written in UTC with milliseconds (microseconds when there are any); read
// with or without a zone (no zone means local time).
Result<DateTime> parseIso8601(std::string_view s);
std::string formatIso8601(DateTime t);

template <>
struct Codec<DateTime> {
  static void write(JsonWriter& w, DateTime v) { w.string(formatIso8601(v)); }
  static Result<DateTime> read(const json::value& v) {
    if (!v.is_string()) return Fail(typeError("String", v));
    // Written values end in Z and so read back as the same instant, whatever the local zone.
    return parseIso8601(v.get_string());
  }
  static void text(std::string& out, DateTime v) { out += formatIso8601(v); }
};

// Durations travel as whole microseconds.
template <>
struct Codec<std::chrono::microseconds> {
  static void write(JsonWriter& w, std::chrono::microseconds v) { w.integer(v.count()); }
  // Goes through the integer codec and shares its rules: 1500.7 reads as 1500 microseconds, and a
  // number out of range fails.
  static Result<std::chrono::microseconds> read(const json::value& v) {
    auto n = Codec<int64_t>::read(v);
    if (!n) return Fail(n.error());
    return std::chrono::microseconds(*n);
  }
  static void text(std::string& out, std::chrono::microseconds v) {
    out += std::to_string(v.count()) + "us";
  }
};

// The two outputs differ: JSON gets the travelling text, the record text form gets "Type.member".
template <Enumeration E>
struct Codec<E> {
  static void write(JsonWriter& w, E v) { w.string(enumText(v)); }
  static Result<E> read(const json::value& v) {
    if (!v.is_string()) return Fail(typeError("String", v));
    return enumFromText<E>(v.get_string());
  }
  static void text(std::string& out, E v) { out += enumString(v); }
  // field() looks for this function when a required value is absent, so the error can list what
  // would be accepted. It picks the same table that reading searches.
  static Error missing() {
    if constexpr (kEnumByText<E>) {
      return missingValue(EnumDef<E>::texts.data(), EnumDef<E>::texts.size());
    } else {
      return missingValue(EnumDef<E>::names.data(), EnumDef<E>::names.size());
    }
  }
};

template <class T>
struct Codec<std::optional<T>> {
  // None is written as null and not left out, so a record's JSON has the same keys whatever its
  // values.
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  static Result<std::optional<T>> read(const json::value& v) {
    // Serves values inside lists and maps. For a record's own field, readRecord handles null first
    // and calls the field's missing rule instead.
    if (v.is_null()) return std::optional<T>();
    auto r = Codec<T>::read(v);
    if (!r) return Fail(r.error());
    return std::optional<T>(std::move(*r));
  }
  static void text(std::string& out, const std::optional<T>& v) {
    if (v) {
      Codec<T>::text(out, *v);
    } else {
      out += "null";
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void write(JsonWriter& w, const std::vector<T>& v) {
    w.beginArray();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.endArray();
  }
  // One bad element fails the whole list; no shortened list is returned.
  static Result<std::vector<T>> read(const json::value& v) {
    if (!v.is_array()) return Fail(typeError("List", v));
    std::vector<T> out;
    out.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) {
      auto r = Codec<T>::read(e);
      if (!r) return Fail(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
  static void text(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      Codec<T>::text(out, v[i]);
    }
    out += ']';
  }
};

template <class T>
struct Codec<OrderedSet<T>> {
  static void write(JsonWriter& w, const OrderedSet<T>& v) {
    w.beginArray();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.endArray();
  }
  static Result<OrderedSet<T>> read(const json::value& v) {
    if (!v.is_array()) return Fail(typeError("List", v));
    OrderedSet<T> out;
    for (const auto& e : v.get_array()) {
      auto r = Codec<T>::read(e);
      if (!r) return Fail(r.error());
      // Repeats are dropped without an error: [1,2,1] reads as a set of 1 and 2, and is written
      // back with two items.
      out.insert(*r);
    }
    return out;
  }
  static void text(std::string& out, const OrderedSet<T>& v) {
    out += '{';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      Codec<T>::text(out, e);
    }
    out += '}';
  }
};

// Keys of a map travel as texts: plain texts as they are, enumeration members as their text.
template <class K>
struct KeyCodec {
  // This general form fits text keys. A map with another kind of key needs its own KeyCodec with
  // both functions, and fromKey must accept what toKey makes.
  static std::string toKey(const std::string& k) { return k; }
  static Result<std::string> fromKey(std::string_view k) { return std::string(k); }
};

template <class K, class V>
struct Codec<OrderedMap<K, V>> {
  static void write(JsonWriter& w, const OrderedMap<K, V>& m) {
    w.beginObject();
    // Members come out in the order their keys were first inserted, so equal maps can give
    // different JSON.
    for (const auto& [k, v] : m) {
      w.key(KeyCodec<K>::toKey(k));
      Codec<V>::write(w, v);
    }
    w.endObject();
  }
  static Result<OrderedMap<K, V>> read(const json::value& v) {
    if (!v.is_object()) return Fail(typeError("Map", v));
    OrderedMap<K, V> out;
    for (const auto& kv : v.get_object()) {
      auto k = KeyCodec<K>::fromKey(kv.key());
      if (!k) return Fail(k.error());
      auto val = Codec<V>::read(kv.value());
      if (!val) return Fail(val.error());
      // When two texts stand for the same key, the later value replaces the earlier one in its
      // place.
      out.set(*k, std::move(*val));
    }
    return out;
  }
  static void text(std::string& out, const OrderedMap<K, V>& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ", ";
      first = false;
      out += KeyCodec<K>::toKey(k);
      out += ": ";
      Codec<V>::text(out, v);
    }
    out += '}';
  }
};

// ---- Field and record descriptors ----

// What a missing or null key means for a field.
enum class Missing {
  kDefault,   // keep the value of the record's reading base
  kRequired,  // the reading fails
  kNone,      // an optional field becomes none (where the built-in default is not none)
};

// What the generic functions need to know about one member, as plain function pointers. They carry
// no state: the member is fixed at compile time by field(), so one table serves all objects of the
// type.
template <class R>
struct FieldDesc {
  // The name appears in the text form, the key in JSON; the two may differ.
  std::string_view name;
  std::string_view key;
  void (*write)(JsonWriter&, const R&);
  Status (*read)(R&, const json::value&);
  // Runs instead of read when the key is absent or null. It may change the record or fail the
  // reading.
  Status (*missing)(R&);
  bool (*equal)(const R&, const R&);
  void (*text)(std::string&, const R&);
  void (*randomize)(R&, std::mt19937_64&);
};

// The order of fields sets the order of writing, reading, text and random filling. The generic
// functions call descriptor() each time they run, so a descriptor returned by value would rebuild
// this vector on each call.
template <class R>
struct RecordDesc {
  std::string_view name;
  std::vector<FieldDesc<R>> fields;
  // The record that reading starts from: each key that is missing or null keeps its value.
  R (*base)() = [] { return R{}; };
};

// Takes a member pointer's type apart: double R::* gives Class R and Type double. This lets
// field() be called with the member alone.
template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

// Arbitrary values for randomized round trips.
template <class T>
struct Arbitrary;

Error requiredKey(std::string_view key);

// Builds the descriptor of one member. M is a template argument, so the lambdas capture nothing
// and can become function pointers. A second argument replaces the codec for this member only. The
// member's type needs ==, a codec and an Arbitrary, since all the lambdas are compiled even if
// randomize is not called.
template <auto M, class C = Codec<typename MemberOf<decltype(M)>::Type>>
FieldDesc<typename MemberOf<decltype(M)>::Class> field(std::string_view name, std::string_view key,
                                                       Missing missing = Missing::kDefault) {
  using R = typename MemberOf<decltype(M)>::Class;
  using T = typename MemberOf<decltype(M)>::Type;
  FieldDesc<R> f;
  f.name = name;
  f.key = key;
  f.write = [](JsonWriter& w, const R& r) { C::write(w, r.*M); };
  f.read = [](R& r, const json::value& v) -> Status {
    auto x = C::read(v);
    if (!x) return Fail(x.error());
    // The member is assigned only after its codec succeeded.
    r.*M = std::move(*x);
    return {};
  };
  switch (missing) {
    case Missing::kDefault:
      // Nothing to do: the record was copied from the base and already holds the value to keep.
      f.missing = [](R&) -> Status { return {}; };
      break;
    case Missing::kRequired:
      f.missing = [](R&) -> Status {
        // Enumerations have a missing() that lists their values; other codecs get the general
        // message.
        if constexpr (requires { C::missing(); }) {
          return Fail(C::missing());
        } else {
          return Fail(Error::New("A required value is missing"));
        }
      };
      break;
    case Missing::kNone:
      f.missing = [](R& r) -> Status {
        // The check lets this compile for members that cannot hold none; for those, kNone keeps
        // the base value just as kDefault does.
        if constexpr (requires { r.*M = std::nullopt; }) r.*M = std::nullopt;
        return {};
      };
      break;
  }
  f.equal = [](const R& a, const R& b) { return a.*M == b.*M; };
  f.text = [](std::string& out, const R& r) { C::text(out, r.*M); };
  f.randomize = [](R& r, std::mt19937_64& g) { r.*M = Arbitrary<T>::make(g); };
  return f;
}

// Writes each listed field, also when it still has its default value.
template <Record R>
void writeRecord(JsonWriter& w, const R& r) {
  w.beginObject();
  for (const auto& f : R::descriptor().fields) {
    w.key(f.key);
    f.write(w, r);
  }
  w.endObject();
}

template <Record R>
std::string toJson(const R& r) {
  JsonWriter w;
  writeRecord(w, r);
  return w.take();
}

template <Record R>
Result<R> readRecord(const json::value& v) {
  if (!v.is_object()) return Fail(typeError("Map", v));
  const auto& d = R::descriptor();
  // Reading fills a copy of the base, so a failure half way leaves no partly read record with the
  // caller.
  R r = d.base();
  const auto& obj = v.get_object();
  // Follows the table and not the JSON: the order of keys in the text does not matter, and keys
  // the table does not list are ignored. With several bad fields, the first in table order is
  // reported.
  for (const auto& f : d.fields) {
    const json::value* x = obj.if_contains(f.key);
    // An explicit null counts as an absent key. A none written as null is therefore read back as
    // none only if the base has none there or the field uses kNone.
    Status st = (x == nullptr || x->is_null()) ? f.missing(r) : f.read(r, *x);
    if (!st) return Fail(st.error());
  }
  return r;
}

// Parses one JSON text. Unlike json::parse of this Boost version, real numbers are converted
// with correct rounding, so that every written number reads back as the same double.
Result<json::value> parseJson(std::string_view text);

// Reads a record from JSON text.
template <Record R>
Result<R> fromJsonText(std::string_view text) {
  // Malformed JSON and a well-formed text that does not fit the record both come back as an error
  // of the same type.
  auto v = parseJson(text);
  if (!v) return Fail(v.error());
  return readRecord<R>(*v);
}

// Compares the listed fields only; a member left out of the table does not affect the result. A
// NaN in a double field makes a record unequal to itself.
template <Record R>
bool recordEqual(const R& a, const R& b) {
  for (const auto& f : R::descriptor().fields) {
    if (!f.equal(a, b)) return false;
  }
  return true;
}

// "Name(field: value, other: value)".
template <Record R>
std::string toText(const R& r) {
  const auto& d = R::descriptor();
  std::string out(d.name);
  out += '(';
  bool first = true;
  for (const auto& f : d.fields) {
    if (!first) out += ", ";
    first = false;
    out += f.name;
    out += ": ";
    f.text(out, r);
  }
  out += ')';
  return out;
}

// Lets records nest: one can be a field of another, an element of a list or a value in a map, with
// the same rules at each level.
template <Record R>
struct Codec<R> {
  static void write(JsonWriter& w, const R& v) { writeRecord(w, v); }
  static Result<R> read(const json::value& v) { return readRecord<R>(v); }
  static void text(std::string& out, const R& v) { out += toText(v); }
};

// ---- Arbitrary values ----

std::string arbitraryText(std::mt19937_64& g);

template <>
struct Arbitrary<bool> {
  static bool make(std::mt19937_64& g) { return g() & 1; }
};
template <>
struct Arbitrary<int64_t> {
  // Mixes zero, small values of either sign and the full 64-bit range, so that the edges of the
  // range and everyday numbers both turn up.
  static int64_t make(std::mt19937_64& g) {
    switch (g() % 4) {
      case 0:
        return 0;
      case 1:
        return static_cast<int64_t>(g() % 100000);
      case 2:
        return -static_cast<int64_t>(g() % 100000);
      default:
        return static_cast<int64_t>(g());
    }
  }
};
template <>
struct Arbitrary<double> {
  // About half the values are whole, to exercise numbers without a fraction. All are finite, as a
  // NaN would not compare equal after a round trip.
  static double make(std::mt19937_64& g) {
    std::uniform_real_distribution<double> d(-1e6, 1e6);
    return (g() & 1) ? std::floor(d(g)) : d(g);
  }
};
template <>
struct Arbitrary<std::string> {
  static std::string make(std::mt19937_64& g) { return arbitraryText(g); }
};
template <>
struct Arbitrary<DateTime> {
  static DateTime make(std::mt19937_64& g) {
    // Between 1970 and 2100, at microsecond precision.
    return DateTime(std::chrono::microseconds(static_cast<int64_t>(g() % 4102444800000000ULL)));
  }
};
template <>
struct Arbitrary<std::chrono::microseconds> {
  // Never negative, and below 100000 seconds, a little under 28 hours.
  static std::chrono::microseconds make(std::mt19937_64& g) {
    return std::chrono::microseconds(static_cast<int64_t>(g() % 100000000000ULL));
  }
};
template <Enumeration E>
struct Arbitrary<E> {
  // The remainder is a valid member because members count up from 0 in the order of the names.
  static E make(std::mt19937_64& g) { return static_cast<E>(g() % EnumDef<E>::names.size()); }
};
template <class T>
struct Arbitrary<std::optional<T>> {
  static std::optional<T> make(std::mt19937_64& g) {
    // None about one time in three, so that both states are common.
    if (g() % 3 == 0) return std::nullopt;
    return Arbitrary<T>::make(g);
  }
};
template <class T>
struct Arbitrary<std::vector<T>> {
  static std::vector<T> make(std::mt19937_64& g) {
    // 0 to 3 elements; the type must be default constructible, as the elements are made first and
    // then filled.
    std::vector<T> v(g() % 4);
    for (auto& e : v) e = Arbitrary<T>::make(g);
    return v;
  }
};
template <class T>
struct Arbitrary<OrderedSet<T>> {
  static OrderedSet<T> make(std::mt19937_64& g) {
    OrderedSet<T> s;
    // Draws up to 3 items, but repeats collapse, so the set can be smaller than the number drawn.
    for (size_t n = g() % 4; n > 0; --n) s.insert(Arbitrary<T>::make(g));
    return s;
  }
};
template <class K, class V>
struct Arbitrary<OrderedMap<K, V>> {
  static OrderedMap<K, V> make(std::mt19937_64& g) {
    OrderedMap<K, V> m;
    // A key drawn twice replaces its earlier value, so the map can end up with fewer than n
    // entries.
    for (size_t n = g() % 4; n > 0; --n) m.set(Arbitrary<K>::make(g), Arbitrary<V>::make(g));
    return m;
  }
};
template <Record R>
struct Arbitrary<R> {
  static R make(std::mt19937_64& g) {
    // Starts from the reading base, so a member the table does not list has the same value here as
    // after reading and cannot upset a round trip.
    R r = R::descriptor().base();
    for (const auto& f : R::descriptor().fields) f.randomize(r, g);
    return r;
  }
};

}  // namespace velora::models
