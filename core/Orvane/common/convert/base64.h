// Base64 decoding as share links need it: the standard and URL-safe alphabets, with and without
// padding, line breaks ("\r", "\n") ignored anywhere, and the bytes decoded before an error kept,
// since several link formats use whatever prefix decodes.
#pragma once

#include <string>
#include <string_view>

namespace orvane::common::convert {

enum class Base64Alphabet { kStd, kUrl };

struct Base64Result {
  std::string data;  // on failure: the whole 4-character groups decoded before the error
  bool ok = false;
};

Base64Result DecodeBase64(std::string_view s, Base64Alphabet alphabet, bool padded);

// Unpadded, then padded standard Base64 (the form of whole subscription bodies).
Base64Result DecodeBase64Std(std::string_view s);

std::string EncodeBase64RawUrl(std::string_view data);

}  // namespace orvane::common::convert
