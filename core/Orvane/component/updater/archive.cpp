#include "component/updater/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace orvane::component::updater {

namespace fs = std::filesystem;

namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

Error ArchiveError(archive* a, std::string_view step) {
  const char* s = archive_error_string(a);
  return Errorf("%s: %s", step, s ? s : "archive error");
}

Error SysError(std::string_view step, const std::string& path, int e) {
  return Error::FromCode(std::error_code(e, std::generic_category()),
                         gofmt::Sprintf("%s %s: %s", step, path, std::strerror(e)));
}

Status WriteAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

Error TooManyBytes(uint64_t limit) {
  return Errorf("archive unpacks to more than %d bytes", limit);
}

// Creates (or truncates) path with mode and fills it from the archive's current entry. The last
// path element is never followed if it is a link. *budget is what may still be written; the
// entry fails once it would go past it.
Status WriteEntry(archive* a, const std::string& path, mode_t mode, uint64_t* budget,
                  uint64_t limit) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SysError("open", path, errno));
  std::vector<char> buf(64 * 1024);
  Status st = Ok();
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      st = Fail(ArchiveError(a, "read entry"));
      break;
    }
    if (static_cast<uint64_t>(n) > *budget) {
      st = Fail(TooManyBytes(limit));
      break;
    }
    *budget -= static_cast<uint64_t>(n);
    if (st = WriteAll(fd, buf.data(), static_cast<size_t>(n), path); !st) break;
  }
  if (::close(fd) != 0 && st) st = Fail(SysError("close", path, errno));
  return st;
}

Status MkdirAll(const std::string& path, fs::perms mode) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Fail(Error::FromCode(ec, "mkdir " + path + ": " + ec.message()));
  fs::permissions(path, mode, fs::perm_options::replace, ec);
  return Ok();
}

std::string ParentOf(const std::string& p) { return fs::path(p).parent_path().string(); }

enum class Kind { kZip, kTar };

Status ExtractArchive(std::string_view data, const std::string& folder, Kind kind,
                      const ExtractLimits& limits) {
  ArchivePtr a(archive_read_new());
  if (kind == Kind::kZip) {
    archive_read_support_format_zip_seekable(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return Fail(ArchiveError(a.get(), "open archive"));
  }
  uint64_t budget = limits.max_bytes, entries = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return Ok();
    if (rc < ARCHIVE_WARN) return Fail(ArchiveError(a.get(), "read archive"));
    if (++entries > limits.max_entries) {
      return Fail(Errorf("archive holds more than %d entries", limits.max_entries));
    }
    // A size given in the header is believed when it is too large; the bytes are counted anyway.
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0 &&
        static_cast<uint64_t>(archive_entry_size(e)) > budget) {
      return Fail(TooManyBytes(limits.max_bytes));
    }
    const char* name = archive_entry_pathname(e);
    const std::string target = JoinEntry(folder, name ? name : "");
    if (!InDest(target, folder)) return Fail(Errorf("invalid file path: %s", target));
    const mode_t type = archive_entry_filetype(e);
    const bool hardlink = archive_entry_hardlink(e) != nullptr;
    const mode_t perm = archive_entry_perm(e) & 0777;
    if (type == AE_IFDIR) {
      if (kind == Kind::kZip) {
        std::error_code ec;
        fs::create_directories(target, ec);  // an error here shows at the first file inside
      } else if (auto st = MkdirAll(target, static_cast<fs::perms>(perm)); !st) {
        return st;
      }
      continue;
    }
    if (type != AE_IFREG || hardlink) continue;  // links, devices, ...: skipped
    if (auto st = MkdirAll(ParentOf(target), fs::perms(0777)); !st) return st;
    if (auto st = WriteEntry(a.get(), target, perm, &budget, limits.max_bytes); !st) return st;
  }
}

// The last element of a slash-separated name, ignoring trailing slashes.
std::string LastElement(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  auto at = name.rfind('/');
  return std::string(at == std::string_view::npos ? name : name.substr(at + 1));
}

Result<std::string> OutputPath(const std::string& dir, const std::string& base) {
  if (base.empty() || base == "." || base == "..") {
    return Fail(Errorf("invalid file path: %s", base));
  }
  return (fs::path(dir) / base).string();
}

}  // namespace

std::string_view String(CompressionType t) {
  switch (t) {
    case CompressionType::kZip:
      return "zip";
    case CompressionType::kTarGz:
      return "tar.gz";
    default:
      return "unknown";
  }
}

CompressionType DetectCompression(std::string_view d) {
  if (d.size() >= 4 && d.substr(0, 4) == std::string_view("PK\x03\x04", 4)) {
    return CompressionType::kZip;
  }
  if (d.size() >= 4 && d.substr(0, 2) == "\x1f\x8b") return CompressionType::kTarGz;
  return CompressionType::kUnknown;
}

std::string JoinEntry(const std::string& folder, std::string_view name) {
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  fs::path p = fs::path(folder) / fs::path(std::string(name));
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool InDest(const std::string& target, const std::string& folder) {
  fs::path rel =
      fs::path(target).lexically_normal().lexically_relative(fs::path(folder).lexically_normal());
  if (rel.empty() || rel.is_absolute()) return false;
  auto first = rel.begin();
  return first == rel.end() || *first != "..";
}

Status Extract(std::string_view data, const std::string& folder, const ExtractLimits& limits) {
  switch (DetectCompression(data)) {
    case CompressionType::kZip:
      return Unzip(data, folder, limits);
    case CompressionType::kTarGz:
      return Untgz(data, folder, limits);
    default:
      return Fail("unknown or unsupported file type");
  }
}

Status Unzip(std::string_view data, const std::string& folder, const ExtractLimits& limits) {
  return ExtractArchive(data, folder, Kind::kZip, limits);
}

Status Untgz(std::string_view data, const std::string& folder, const ExtractLimits& limits) {
  return ExtractArchive(data, folder, Kind::kTar, limits);
}

Result<std::string> UnzipFirstEntry(const std::string& package, const std::string& dir,
                                    fs::perms perms) {
  ArchivePtr a(archive_read_new());
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), package.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return Fail(ArchiveError(a.get(), "open archive " + package));
  }
  archive_entry* e = nullptr;
  int rc = archive_read_next_header(a.get(), &e);
  if (rc == ARCHIVE_EOF) return Fail("no files in the zip archive");
  if (rc < ARCHIVE_WARN) return Fail(ArchiveError(a.get(), "open entry"));
  const char* name = archive_entry_pathname(e);
  auto out = OutputPath(dir, LastElement(name ? name : ""));
  if (!out) return out;
  if (archive_entry_filetype(e) == AE_IFDIR) return Fail("the target file is a directory");
  if (archive_entry_filetype(e) != AE_IFREG) return Fail(Errorf("invalid file path: %s", *out));
  uint64_t budget = ExtractLimits{}.max_bytes;
  if (auto st = WriteEntry(a.get(), *out, static_cast<mode_t>(perms) & 0777, &budget, budget);
      !st) {
    return Fail(st.error());
  }
  return *out;
}

Result<std::string> GunzipFile(const std::string& package, const std::string& dir,
                               fs::perms perms) {
  std::ifstream in(package, std::ios::binary);
  if (!in) return Fail(SysError("open", package, errno));
  std::string data((std::istreambuf_iterator<char>(in)), {});
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Fail("gzip stream: init failed");
  std::unique_ptr<z_stream, void (*)(z_stream*)> guard(&zs, [](z_stream* z) { inflateEnd(z); });
  gz_header head{};
  std::vector<unsigned char> name_buf(1024, 0);
  head.name = name_buf.data();
  head.name_max = static_cast<uInt>(name_buf.size() - 1);
  inflateGetHeader(&zs, &head);
  zs.next_in = reinterpret_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  std::vector<char> buf(64 * 1024);
  // The header comes before the first output; the file is opened once it has been read.
  int fd = -1;
  std::string out_path;
  Status st = Ok();
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      st = Fail(Errorf("gzip stream: %s", zs.msg ? zs.msg : "invalid data"));
      break;
    }
    if (fd < 0) {
      std::string base;
      if (head.done == 1 && name_buf[0] != 0) {
        base = LastElement(reinterpret_cast<const char*>(name_buf.data()));
      } else {
        base = fs::path(package).filename().string();
        if (base.size() >= 3 && base.ends_with(".gz")) base.resize(base.size() - 3);
      }
      auto out = OutputPath(dir, base);
      if (!out) {
        st = Fail(out.error());
        break;
      }
      out_path = *out;
      fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(perms) & 0777);
      if (fd < 0) {
        st = Fail(SysError("create", out_path, errno));
        break;
      }
    }
    if (st = WriteAll(fd, buf.data(), buf.size() - zs.avail_out, out_path); !st) break;
    if (rc == Z_STREAM_END) break;
    if (zs.avail_in == 0) {
      st = Fail("gzip stream: unexpected EOF");
      break;
    }
  }
  if (fd >= 0 && ::close(fd) != 0 && st) st = Fail(SysError("close", out_path, errno));
  if (!st) return Fail(st.error());
  return out_path;
}

}  // namespace orvane::component::updater
