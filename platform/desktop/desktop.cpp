// The pure rules of the desktop registrations, shared by every implementation.
#include "platform/desktop/desktop.h"

namespace velora::platform::desktop {

std::string GVariantStringList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '\'';
    for (char c : items[i]) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    out += '\'';
  }
  // An empty list needs its type, which the tool cannot guess from "[]".
  return items.empty() ? "@as []" : out + "]";
}

bool StartupApprovalAllows(const std::optional<std::string>& value) {
  if (!value || value->size() < 2) return true;
  return (static_cast<unsigned char>((*value)[0]) & 1) == 0;
}

std::string ProtocolRegistrationPlan::KeyPath() const { return "Software\\Classes\\" + scheme; }

std::string ProtocolRegistrationPlan::OpenCommand() const {
  return "\"" + exe + "\" \"%1\"";
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s[0])) return false;
  for (char c : s) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string DesktopExec(const fs::path& exe, std::string_view field_codes) {
  // Inside the double quotes of an Exec argument, '"', '`', '$' and '\' take a backslash; '%'
  // is doubled so it is not a field code; then the value as a whole escapes its backslashes
  // (and a line break, which a key's value cannot hold).
  std::string quoted = "\"";
  for (char c : exe.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '\n') {
      value += "\\n";
    } else if (c == '\r') {
      value += "\\r";
    } else if (c == '\t') {
      value += "\\t";
    } else {
      value += c;
    }
  }
  if (!field_codes.empty()) {
    value += ' ';
    value += field_codes;
  }
  return value;
}

}  // namespace velora::platform::desktop
