// Lexical path rules of the two path flavours the engine meets: POSIX (used at run time here) and
// Windows (drive letters, UNC shares, "\" and "/" both separators, letter case ignored, reserved
// device names). Nothing here touches the file system, so both flavours are tested everywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace orvane::constant::path {

struct Rules {
  char separator;
  bool (*IsAbs)(std::string_view);
  std::string (*Clean)(std::string_view);
  // Join joins the non-empty elements with the separator and cleans the result.
  std::string (*Join)(const std::vector<std::string_view>&);
  // Rel is the lexical path from base to target; fails when one is absolute and the other is not,
  // or (Windows) when their volumes differ.
  Result<std::string> (*Rel)(std::string_view base, std::string_view target);
  // IsLocal: not empty, not absolute, does not leave through "..", and on Windows has no ":" and
  // names no reserved device.
  bool (*IsLocal)(std::string_view);
  // SplitList splits an environment list (":" here; ";" on Windows, where quotes group).
  std::vector<std::string> (*SplitList)(std::string_view);
};

const Rules& PosixRules();
const Rules& WindowsRules();
// The rules of the system the engine runs on.
const Rules& HostRules();

// SlashJoin joins and cleans with "/" only (a "\" is an ordinary character), as the engine does
// for the files it keeps in its home directory.
std::string SlashJoin(const std::vector<std::string_view>& elems);

}  // namespace orvane::constant::path
