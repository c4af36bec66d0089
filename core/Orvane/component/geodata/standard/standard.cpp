/*
 * Serves each request by reading and decoding the complete list again, since the loader keeps
 * nothing but the home directory between calls. The path methods read the file and pass its bytes
 * to the matching bytes method, so the lookup rules are the same for both. Errors from reading and
 * decoding go back to the caller.
 */
#include "component/geodata/standard/standard.h"

namespace orvane::component::geodata::standard {

using router::CIDR;
using router::Domain;

namespace {

class StandardLoader : public router::LoaderImplementation {
 public:
  explicit StandardLoader(std::string home_dir) : home_dir_(std::move(home_dir)) {}
  Result<std::vector<CIDR>> LoadIPByBytes(std::span<const uint8_t> data,
                                          const std::string& code) override {
    auto list = router::DecodeGeoIPList(data);
    if (!list) return Fail(list.error());
    for (auto& e : list->entry) {
      // The first entry that fits wins; later ones with the same code are ignored. The decoded
      // list is local and about to be dropped, so its records can be moved out instead of copied.
      if (router::EqualFold(e.country_code, code)) return std::move(e.cidr);
    }
    return Fail(Errorf("country %s not found", code));
  }
  Result<std::vector<CIDR>> LoadIPByPath(const std::string& filename,
                                         const std::string& code) override {
    auto data = Read(filename);
    if (!data) return Fail(data.error());
    // The bytes method receives a span, so the string in data has to live until that call returns.
    return LoadIPByBytes(router::Bytes(*data), code);
  }
  Result<std::vector<Domain>> LoadSiteByBytes(std::span<const uint8_t> data,
                                              const std::string& list) override {
    auto sites = router::DecodeGeoSiteList(data);
    if (!sites) return Fail(sites.error());
    for (auto& e : sites->entry) {
      if (router::EqualFold(e.country_code, list)) return std::move(e.domain);
    }
    return Fail(Errorf("list %s not found", list));
  }
  Result<std::vector<Domain>> LoadSiteByPath(const std::string& filename,
                                             const std::string& list) override {
    auto data = Read(filename);
    if (!data) return Fail(data.error());
    return LoadSiteByBytes(router::Bytes(*data), list);
  }

 private:
  std::string home_dir_;
  Result<std::string> Read(const std::string& filename) const {
    auto data = router::ReadWholeFile(router::GeoFilePath(home_dir_, filename));
    if (!data) {
      // The outer text names the bare file name, the inner one the joined path.
      return Fail(Errorf("failed to open file: %s, base error: %s", filename, data.error().Text()));
    }
    return data;
  }
};

}  // namespace

router::LoaderImplementationPtr NewStandardLoader(std::string home_dir) {
  return std::make_unique<StandardLoader>(std::move(home_dir));
}

}  // namespace orvane::component::geodata::standard
