// The engine's one Base64: the standard and URL-safe alphabets, padded or raw, with Go's decoding
// rules: line breaks ("\r", "\n") are ignored anywhere, an error names the offending input byte
// ("illegal base64 data at input byte N"), and the bytes decoded before an error can be kept
// (several share-link formats use whatever prefix decodes). Strict decoding also refuses
// non-zero trailing bits, so only the canonical text of some bytes is accepted.
#pragma once

#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace orvane::base64 {

enum class Alphabet { kStd, kUrl };

struct Encoding {
  Alphabet alphabet = Alphabet::kStd;
  bool padded = true;
  bool strict = false;
  constexpr Encoding Strict() const { return {alphabet, padded, true}; }
};

inline constexpr Encoding kStdEncoding{Alphabet::kStd, true};
inline constexpr Encoding kRawStdEncoding{Alphabet::kStd, false};
inline constexpr Encoding kURLEncoding{Alphabet::kUrl, true};
inline constexpr Encoding kRawURLEncoding{Alphabet::kUrl, false};

std::string Encode(const Encoding& enc, std::string_view data);

// On failure, partial (when given) receives the whole groups decoded before the error, and the
// last group when only what follows its padding is wrong.
Result<std::string> Decode(const Encoding& enc, std::string_view s, std::string* partial = nullptr);

// Raw, then padded standard Base64 (the form of whole subscription bodies).
Result<std::string> DecodeStdEither(std::string_view s);

}  // namespace orvane::base64
