// Input rules of the helper's HTTP API.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velora::helper {

inline constexpr std::string_view kCorePipePrefix = "\\\\.\\pipe\\PondelCore_";

// 32 characters, each 0-9 or a-f.
bool is_session_id(std::string_view s);
// The pipe prefix (byte for byte) followed by a session identifier, nothing else.
bool is_core_address(std::string_view s);

// A JSON text that is one object whose members are all texts, each key among `keys`, each at most
// once, every key present; white space only around it. Anything else gives nothing.
std::optional<std::map<std::string, std::string>> parse_strict_object(
    std::string_view body, const std::vector<std::string_view>& keys);

// The `coreSha256` of a ping query (form-decoded, the only parameter, exactly once).
std::optional<std::string> parse_ping_query(std::optional<std::string_view> query);

}  // namespace velora::helper
