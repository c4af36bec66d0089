#include "component/resource/vehicle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace orvane::component::resource {

const Error& ErrRequest() {
  static const Error e = Error::New("resource request failed");
  return e;
}

namespace {

// "OP PATH: cause", the cause in lower case as the system words it, carrying the code.
Error PathError(std::string_view op, const std::string& path, std::error_code ec) {
  std::string msg = ec.message();
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return MakeError(std::string(op) + " " + path + ": " + msg, {Error::FromCode(ec, msg)});
}

Error Errno(std::string_view op, const std::string& path) {
  return PathError(op, path, std::error_code(errno, std::generic_category()));
}

}  // namespace

HttpGet ClientHttpGet(std::shared_ptr<const http::Client> client) {
  return [client](const context::Context& ctx, const std::string& url, const http::Header& header,
                  uint64_t body_limit, const std::string& proxy) -> Task<Result<http::Response>> {
    std::vector<http::Option> opts;
    if (body_limit > 0) opts.push_back(http::WithBodyLimit(body_limit));
    if (!proxy.empty()) opts.push_back(http::WithSpecialProxy(proxy));
    std::string method = "GET";
    std::optional<std::string> body;
    auto req = client->Request(ctx, url, method, header, body, std::move(opts));
    co_return co_await std::move(req);
  };
}

FileStamp StatFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return FileStamp{int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_ino), true};
}

Result<std::vector<uint8_t>> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open %s: no such file or directory", path));
  std::vector<uint8_t> out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(Errorf("read %s: input/output error", path));
  return out;
}

Status SafeWrite(const std::string& path, std::span<const uint8_t> b) {
  std::filesystem::path p(path);
  std::error_code ec;
  if (p.has_parent_path() && !std::filesystem::exists(p.parent_path(), ec)) {
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return Fail(PathError("mkdir", p.parent_path().string(), ec));
    std::filesystem::permissions(p.parent_path(), std::filesystem::perms(0755),
                                 std::filesystem::perm_options::replace, ec);
  }
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail(Errno("open", tmp));
  auto fail = [&](const char* what) {
    Error e = Errno(what, tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(e);
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::write(fd, b.data() + off, b.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("fsync");
  if (::close(fd) != 0) {
    Error e = Errno("close", tmp);
    ::unlink(tmp.c_str());
    return Fail(e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = Errno("rename", tmp);
    ::unlink(tmp.c_str());
    return Fail(e);
  }
  return Ok();
}

namespace {

class FileVehicle final : public Vehicle {
 public:
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return {}; }
  Task<Result<Content>> Read(const context::Context&, utils::HashType) override {
    auto b = ReadWholeFile(path_);
    if (!b) co_return Fail(b.error());
    auto h = utils::MakeHash(*b);
    co_return Content{std::move(*b), h};
  }
  VehicleType Type() const override { return VehicleType::kFile; }
  std::string Url() const override { return "file://" + path_; }
  Status Write(std::span<const uint8_t> b) override { return SafeWrite(path_, b); }

 private:
  std::string path_;
};

}  // namespace

VehiclePtr NewFileVehicle(std::string path) {
  return std::make_shared<FileVehicle>(std::move(path));
}

void HTTPVehicle::SetInRead(InRead hook) {
  std::lock_guard lk(mu_);
  in_read_ = std::move(hook);
}

profile::cachefile::EtagWithHash HTTPVehicle::LoadTag() const {
  if (o_.cache) return o_.cache->GetETagWithHash(o_.url);
  std::lock_guard lk(mu_);
  return mem_tag_;
}

void HTTPVehicle::StoreTag(const profile::cachefile::EtagWithHash& rec) {
  if (o_.cache) {
    o_.cache->SetETagWithHash(o_.url, rec);
    return;
  }
  std::lock_guard lk(mu_);
  mem_tag_ = rec;
}

Task<Result<Vehicle::Content>> HTTPVehicle::Read(const context::Context& ctx,
                                                 utils::HashType old_hash) {
  auto [c, cancel] = context::WithTimeout(ctx, o_.timeout);
  http::Header header = o_.header;
  const bool etag = o_.etag_support && o_.etag_support();
  bool conditional = false;
  if (etag && old_hash.IsValid()) {
    auto rec = LoadTag();
    if (rec.Hash == old_hash && !rec.ETag.empty()) {
      header["If-None-Match"] = {rec.ETag};
      conditional = true;
    }
  }
  if (!o_.get) co_return Fail("resource: no HTTP client");
  // A body longer than the size limit is cut there, not refused: the request itself is bounded
  // only by the client's own cap (or the size limit, when that is larger).
  const uint64_t cut = o_.size_limit > 0 ? uint64_t(o_.size_limit) : 0;
  const uint64_t cap = cut > http::kDefaultBodyLimit ? cut : 0;
  auto resp = co_await o_.get(c, o_.url, header, cap, o_.proxy);
  cancel();
  // The request's own text stays the error's text.
  if (!resp) co_return Fail(MakeError(resp.error().Text(), {resp.error(), ErrRequest()}));
  InRead hook;
  {
    std::lock_guard lk(mu_);
    hook = in_read_;
  }
  if (hook) hook(*resp);
  if (resp->status_code >= 200 && resp->status_code <= 299) {
    size_t keep = resp->body.size();
    if (cut > 0 && keep > cut) keep = size_t(cut);
    std::vector<uint8_t> body(resp->body.begin(), resp->body.begin() + std::ptrdiff_t(keep));
    auto h = utils::MakeHash(body);
    if (etag) {
      profile::cachefile::EtagWithHash rec;
      rec.Hash = h;
      rec.ETag = resp->Get("ETag");
      rec.Time = std::chrono::system_clock::now();
      StoreTag(rec);
    }
    co_return Content{std::move(body), h};
  }
  if (resp->status_code == 304 && conditional) co_return Content{{}, old_hash};
  co_return Fail(resp->Status());
}

std::shared_ptr<HTTPVehicle> NewHTTPVehicle(HTTPVehicleOptions o) {
  return std::make_shared<HTTPVehicle>(std::move(o));
}

VehiclePtr NewHTTPVehicle(std::string url, std::string path, std::string proxy, http::Header header,
                          std::chrono::seconds timeout, int64_t size_limit, HttpGet get) {
  HTTPVehicleOptions o;
  o.url = std::move(url);
  o.path = std::move(path);
  o.proxy = std::move(proxy);
  o.header = std::move(header);
  o.timeout = timeout;
  o.size_limit = size_limit;
  o.get = std::move(get);
  return NewHTTPVehicle(std::move(o));
}

}  // namespace orvane::component::resource
