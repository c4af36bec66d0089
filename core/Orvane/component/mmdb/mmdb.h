// The country and ASN databases (MaxMind DB files) of one engine, opened from its home directory
// once on first use and shared by every caller. Readers are reference-counted: a reload or a replaced file never frees a reader that a
// caller still holds, and a database that cannot be opened is logged and answers nothing instead
// of ending the process.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "constant/path/path.h"

namespace orvane::component::mmdb {

// One open MaxMind DB; closed when the last holder lets go.
class Reader {
 public:
  static Result<std::shared_ptr<Reader>> Open(const std::string& path);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  const std::string& DatabaseType() const { return database_type_; }
  void* Raw() const { return db_; }  // MMDB_s*

 private:
  Reader() = default;
  void* db_ = nullptr;
  std::string database_type_;
};
using ReaderPtr = std::shared_ptr<Reader>;

// Country database reader. kind 0: record "country"/"iso_code" (answered in lower case);
// kind 1 ("sing-geoip"): a text; kind 2 ("Orvane-geoip0"): a text or a list of texts.
struct IPReader {
  ReaderPtr reader;
  uint8_t kind = 0;
  // addr: 4 bytes for IPv4 or 16 for IPv6, network order. Empty for no record, a lookup error or
  // a database that could not be opened.
  std::vector<std::string> LookupCode(std::span<const uint8_t> addr) const;
};

struct ASNReader {
  ReaderPtr reader;
  // The AS number as decimal text and the organisation.
  std::pair<std::string, std::string> LookupASN(std::span<const uint8_t> addr) const;
};

// Whether the file opens as a MaxMind DB.
bool Verify(const std::string& path);

// Kind by database type.
uint8_t KindOf(const std::string& database_type);
IPReader NewIPReader(ReaderPtr r);

// The engine's two databases, found through its path record; its geo data owns them.
class Databases {
 public:
  explicit Databases(constant::path::RecordPtr paths) : paths_(std::move(paths)) {}
  Databases(const Databases&) = delete;
  Databases& operator=(const Databases&) = delete;
  IPReader IP();
  ASNReader ASN();
  // The next call opens the file again; holders of the previous reader keep it.
  void ReloadIP();
  void ReloadASN();

 private:
  struct Slot {
    std::mutex mu;
    bool opened = false;
    ReaderPtr reader;
  };
  constant::path::RecordPtr paths_;
  Slot country_, asn_;
  static ReaderPtr OpenOnce(Slot& slot, const std::string& path, const char* load_text,
                            const char* fail_text);
};
using DatabasesPtr = std::shared_ptr<Databases>;

}  // namespace orvane::component::mmdb
