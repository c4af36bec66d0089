// Test support: geo-data list files encoded by protoc from text form, so that the decoder is
// checked against the reference encoder rather than against itself; and a scratch home directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "constant/path/path.h"

namespace orvane::component::geodata::geotest {

inline std::string SourceDir() {
  const char* s = std::getenv("VELORA_SOURCE_DIR");
  return s ? s : std::filesystem::current_path().string();
}

// message: "GeoSiteList", "GeoIPList", "GeoSite" or "GeoIP"; text: protobuf text format.
inline std::string Encode(const std::string& message, const std::string& text) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("geotest-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path in = dir / "in.txt", out = dir / "out.bin";
  std::ofstream(in) << text;
  std::string proto_dir = SourceDir() + "/core/Orvane/component/geodata/router";
  std::string cmd = "protoc --proto_path=" + proto_dir +
                    " --encode=brannoc.component.geodata.router." + message + " config.proto < " +
                    in.string() + " > " + out.string();
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << cmd;
  std::ifstream f(out, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  f.close();
  std::error_code ec;
  fs::remove_all(dir, ec);  // one process encodes many messages; leave no trace between them
  return ss.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A fresh home directory for an engine, removed at the end of the test.
class ScratchHome {
 public:
  ScratchHome() {
    static int n = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("velora-geo-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    std::filesystem::create_directories(dir_);
    paths_ = std::make_shared<constant::path::Record>(constant::path::HostRules(), dir_.string(),
                                                      false, std::vector<std::string>{});
  }
  ~ScratchHome() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& Dir() const { return dir_; }
  // A path record whose home directory is this one.
  const constant::path::RecordPtr& Paths() const { return paths_; }

 private:
  std::filesystem::path dir_;
  constant::path::RecordPtr paths_;
};

// A GeoSite list file with the lists CN and private.
inline std::string SampleGeoSite() {
  return Encode("GeoSiteList", R"(
entry { country_code: "CN"
  domain { type: Domain value: "sample.test" attribute { key: "ads" bool_value: true } }
  domain { type: Full value: "full.test" }
  domain { type: Plain value: "keyword" attribute { key: "ads" } attribute { key: "cn" } }
  domain { type: Regex value: "^re[0-9]+\\.test$" }
}
entry { country_code: "private" domain { type: Domain value: "lan" } }
)");
}

// A GeoIP list file with the entries CN, PRIVATE and v6.
inline std::string SampleGeoIP() {
  return Encode("GeoIPList", R"(
entry { country_code: "CN" cidr { ip: "\n\000\000\000" prefix: 8 } cidr { ip: "\n\001\000\000" prefix: 16 } }
entry { country_code: "PRIVATE" cidr { ip: "\300\250\000\000" prefix: 16 } }
entry { country_code: "v6" cidr { ip: " \001\r\270\000\000\000\000\000\000\000\000\000\000\000\000" prefix: 32 } }
)");
}

}  // namespace orvane::component::geodata::geotest
