#include "component/ech/keys.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/base64/base64.h"
#include "constant/path/path.h"

namespace orvane::component::ech {

namespace {

bool ReadPrefixed16(std::span<const uint8_t>& b, std::vector<uint8_t>* out) {
  if (b.size() < 2) return false;
  size_t n = static_cast<size_t>(b[0] << 8 | b[1]);
  if (b.size() < 2 + n) return false;
  out->assign(b.begin() + 2, b.begin() + 2 + static_cast<std::ptrdiff_t>(n));
  b = b.subspan(2 + n);
  return true;
}

// What decides that a key file changed: its modification time and size.
struct FileStamp {
  std::filesystem::file_time_type mtime{};
  uintmax_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> Stamp(const std::string& path) {
  std::error_code ec;
  auto mtime = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return FileStamp{mtime, size};
}

Result<std::vector<ECHServerKey>> ReadKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open %s: cannot read the file", path));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(Errorf("read %s: cannot read the file", path));
  return ParseECHKeysPEM(text);
}

// The keys of one file; a handshake takes the shared lock, a reload the exclusive one.
class FileKeys {
 public:
  FileKeys(std::string path, std::vector<ECHServerKey> keys, std::optional<FileStamp> stamp)
      : path_(std::move(path)), keys_(std::move(keys)), stamp_(stamp) {}

  std::vector<ECHServerKey> Current() {
    auto now = Stamp(path_);
    {
      std::shared_lock lock(mu_);
      if (!now || now == stamp_) return keys_;
    }
    std::unique_lock lock(mu_);
    if (now != stamp_) {
      // A file that no longer parses keeps the keys already served; its stamp is remembered so a
      // broken file is not re-read at every handshake.
      stamp_ = now;
      if (auto fresh = ReadKeyFile(path_)) keys_ = std::move(*fresh);
    }
    return keys_;
  }

 private:
  std::string path_;
  std::shared_mutex mu_;
  std::vector<ECHServerKey> keys_;
  std::optional<FileStamp> stamp_;
};

// The first PEM block of text: its type, its decoded body and what follows its end line (the
// end line's own line break included in the block). Lines before the block are passed over.
struct PemBlock {
  std::string type;
  std::vector<uint8_t> body;
  std::string_view rest;
};

std::optional<PemBlock> DecodeFirstPem(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ", kDashes = "-----";
  size_t at = 0;
  while (true) {
    at = text.find(kBegin, at);
    if (at == std::string_view::npos) return std::nullopt;
    if (at == 0 || text[at - 1] == '\n') break;
    at += kBegin.size();
  }
  size_t type_end = text.find(kDashes, at + kBegin.size());
  size_t line_end = text.find('\n', at);
  if (type_end == std::string_view::npos || line_end == std::string_view::npos ||
      type_end + kDashes.size() > line_end) {
    return std::nullopt;
  }
  PemBlock block;
  block.type = std::string(text.substr(at + kBegin.size(), type_end - at - kBegin.size()));
  const std::string end_line = "-----END " + block.type + "-----";
  size_t body_start = line_end + 1;
  size_t end_at = text.find(end_line, body_start);
  if (end_at == std::string_view::npos || (end_at != body_start && text[end_at - 1] != '\n')) {
    return std::nullopt;
  }
  std::string b64;
  for (char c : text.substr(body_start, end_at - body_start)) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64.push_back(c);
  }
  auto body = base64::Decode(base64::kStdEncoding, b64);
  if (!body) return std::nullopt;
  block.body.assign(body->begin(), body->end());
  // The rest of the end line (spaces only) and its line break belong to the block.
  size_t after = end_at + end_line.size();
  while (after < text.size() && (text[after] == ' ' || text[after] == '\t' || text[after] == '\r')) ++after;
  if (after < text.size() && text[after] == '\n') ++after;
  block.rest = text.substr(after);
  return block;
}

}  // namespace

Result<std::vector<ECHServerKey>> UnmarshalECHKeys(std::span<const uint8_t> data) {
  std::vector<ECHServerKey> keys;
  while (!data.empty()) {
    ECHServerKey k;
    if (!ReadPrefixed16(data, &k.private_key)) return Fail("error parsing private key");
    if (!ReadPrefixed16(data, &k.config)) return Fail("error parsing config");
    keys.push_back(std::move(k));
  }
  if (keys.empty()) return Fail("empty ECH keys");
  return keys;
}

Result<std::vector<ECHServerKey>> ParseECHKeysPEM(std::string_view text) {
  auto block = DecodeFirstPem(text);
  if (!block || block->type != "ECH KEYS" || !block->rest.empty()) {
    return Fail("invalid ECH keys pem");
  }
  auto keys = UnmarshalECHKeys(block->body);
  if (!keys) return Fail(Errorf("parse ECH keys: %w", keys.error()));
  return keys;
}

Status LoadECHKey(std::string_view key, tls::ServerConfig& cfg,
                  const constant::path::RecordPtr& paths) {
  if (key.empty()) return Ok();
  auto inline_keys = ParseECHKeysPEM(key);
  if (inline_keys) {
    cfg.encrypted_client_hello_keys = [keys = std::move(*inline_keys)] { return keys; };
    return Ok();
  }
  if (!paths) {
    return Fail(Errorf("parse ECH keys failed, maybe format error:%s, or path error: %s",
                       inline_keys.error().Text(),
                       Errorf("open %s: no such file or directory", key).Text()));
  }
  const auto& record = *paths;
  std::string path = record.Resolve(key);
  Error path_error;
  if (!record.IsSafePath(path)) {
    path_error = record.ErrNotSafePath(path);
  } else {
    auto stamp = Stamp(path);
    auto from_file = ReadKeyFile(path);
    if (from_file) {
      auto source = std::make_shared<FileKeys>(path, std::move(*from_file), stamp);
      cfg.encrypted_client_hello_keys = [source] { return source->Current(); };
      return Ok();
    }
    path_error = from_file.error();
  }
  return Fail(Errorf("parse ECH keys failed, maybe format error:%s, or path error: %s",
                     inline_keys.error().Text(), path_error.Text()));
}

}  // namespace orvane::component::ech
