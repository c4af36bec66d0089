// The bridge from YAML text into the engine's one dynamic value, boost::json::value.
//
// A complete YAML 1.2 reader (libfyaml's event parser) reads the text; this layer gives it the
// meaning the configuration format expects:
//  - plain scalars resolve by the YAML 1.2 core schema: null, true/false (yes/no/on/off stay
//    texts), integers (decimal, 0o octal, 0x hex), floats (.inf, .nan); quoted scalars are texts;
//  - "<<" merge keys are expanded (explicit keys win, earlier merged maps win over later ones);
//  - a key that appears twice in one mapping is an error;
//  - the text's size, nesting depth and the values produced by aliases are bounded;
//  - every error names the line and column: "yaml: line 3, column 5: ...".
// Only the first document of the text is read; an empty text gives null.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace orvane::yamljson {

// The deepest nesting of sequences and mappings any document of the engine may have, whether it
// comes as YAML or as JSON (the ordered map's JSON reader takes the same limit).
inline constexpr size_t kMaxDepth = 256;

struct Limits {
  // Largest text read at all; a bigger one is refused before reading.
  size_t max_bytes = 64u << 20;
  // Deepest nesting of sequences and mappings, aliases expanded.
  size_t max_depth = kMaxDepth;
  // Values that aliases may copy into the result (defuses exponential alias documents); the
  // copies kept of anchored nodes have a bound of the same size.
  size_t max_alias_values = 1'000'000;
};

Result<boost::json::value> Parse(std::string_view yaml, const Limits& limits = {});

// Resolve gives the core-schema value of a plain scalar: "yes" stays a text, "0x1F" is 31.
boost::json::value ResolvePlain(std::string_view text);

// ToYaml writes a value as block YAML that Parse reads back to the same value: texts that would
// read as something else are quoted, floats always carry a point or an exponent.
std::string ToYaml(const boost::json::value& value);

}  // namespace orvane::yamljson
