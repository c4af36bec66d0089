// The per-user tokens of the helper's callers.
//
// The helper judges a connection by the user that owns its client end. A proxy that a user runs on
// loopback (the core's mixed port, any relay) dials on behalf of whoever uses it, as that user, so
// the owner of a connection alone does not tell a user from a stranger that the user's proxy
// relays. Each user the helper serves therefore also gets a token: a file that the helper writes
// when it starts and that only that user (and root) can read. Every request carries the token of
// its user; a relay never has it. The application and the helper agree on the file here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velora::platform {

// The helper's port: 47890, or the one that VELORA_HELPER_PORT names (tests run their helpers on
// ports of their own; the service never sets it). 0 when the variable is not a port.
uint16_t HelperPortFromEnvironment();

// The request header that carries the token.
inline constexpr std::string_view kHelperTokenHeader = "x-pondel-helper-token";

// The folder of the tokens of the helper on `port`: one root's folder per port, so that helpers on
// other ports (tests) never replace each other's tokens.
std::filesystem::path HelperTokenFolder(uint16_t port);
// The token file of user `uid` in `folder`.
std::filesystem::path HelperTokenFile(const std::filesystem::path& folder, uint32_t uid);

// Whether the text has the token's form: 64 lowercase hexadecimal characters.
bool IsHelperToken(std::string_view text);

// The token that the helper on `port` wrote for `uid`, read with the caller's own rights; empty
// when there is none or it cannot be read (a symbolic link is not followed).
std::string ReadHelperToken(uint16_t port, uint32_t uid);

}  // namespace velora::platform
