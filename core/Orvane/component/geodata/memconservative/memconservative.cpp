/*
 * Looks up one entry of a geo-data file by its code, keeps the decoded record and hands out copies
 * of its ranges or domains. A load goes from the loader to the cache for its kind; on a miss
 * Decode opens and measures the file, EmitBytes extracts the raw entry, and the router decoder
 * turns it into a record. The error that ends a scan decides what follows: a missing code is
 * final, while read or layout errors lead to decoding the whole file. Cached records are not
 * refreshed, so a loader holding an entry does not notice a changed file.
 */
#include "component/geodata/memconservative/memconservative.h"

#include <malloc.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "component/trie/text.h"
#include "log/log.h"

namespace orvane::component::geodata::memconservative {

using router::CIDR;
using router::Domain;

// Each function returns a reference to its one static Error, so that callers can tell the outcomes
// apart with ==, as IsScanError and Unmarshal do.
#define GEO_ERROR(name, text)                \
  const Error& name() {                      \
    static const Error e = Error::New(text); \
    return e;                                \
  }
GEO_ERROR(ErrCodeNotFound, "code not found")
GEO_ERROR(ErrFailedToReadBytes, "failed to read bytes")
GEO_ERROR(ErrFailedToReadExpectedLenBytes, "failed to read expected length of bytes")
GEO_ERROR(ErrInvalidGeodataFile, "invalid geodata file")
GEO_ERROR(ErrInvalidGeodataVarintLength, "invalid geodata varint length")
#undef GEO_ERROR

namespace {

struct File {
  FILE* f = nullptr;
  ~File() {
    if (f) std::fclose(f);
  }
};

// Exactly n bytes, or the scan's error for what happened instead.
Status ReadExact(FILE* f, void* out, size_t n) {
  // For an empty code n is 0; fread then returns 0, which equals n, and the call succeeds.
  size_t got = std::fread(out, 1, n, f);
  if (got == n) return Ok();
  if (std::ferror(f)) return Fail(ErrFailedToReadBytes());
  // Reading nothing at the end of the file means the scan ran out of entries. Tags and varints are
  // read one byte at a time, so a file cut inside a varint ends here too.
  if (got == 0) return Fail(ErrCodeNotFound());
  return Fail(ErrFailedToReadExpectedLenBytes());
}

// A varint read byte by byte; its value and the number of bytes it took.
Status ReadVarint(FILE* f, uint64_t& value, size_t& width) {
  value = 0;
  width = 0;
  for (;;) {
    uint8_t b;
    if (auto st = ReadExact(f, &b, 1); !st) return st;
    // Nine bytes carry 63 bits, so the tenth may add only bit 63; a larger value would overflow 64
    // bits.
    if (width == 9 && b > 1) return Fail(ErrInvalidGeodataVarintLength());
    if (width == 10) return Fail(ErrInvalidGeodataVarintLength());
    // Low groups come first: AC 02 gives 0x2C + (2 << 7) = 300, with a width of 2.
    value |= uint64_t{b & 0x7fu} << (7 * width);
    ++width;
    if (b < 0x80) return Ok();
  }
}

// Walks the entries in file order and returns the first match without its outer tag and length,
// the form that DecodeGeoIP and DecodeGeoSite take. For 0A 06 0A 02 43 4E 12 00 and code "cn",
// entry_len is 6, code_len is 2, and the last six bytes are returned.
Result<std::string> EmitBytes(FILE* f, const std::string& code, uint64_t file_size) {
  for (;;) {
    uint8_t tag;
    if (auto st = ReadExact(f, &tag, 1); !st) return Fail(st.error());
    // 0x0A is field 1 with wire type 2: (1 << 3) | 2.
    if (tag != 0x0A) return Fail(ErrInvalidGeodataFile());
    uint64_t entry_len;
    size_t w;
    if (auto st = ReadVarint(f, entry_len, w); !st) return Fail(st.error());
    // The code must be the first field of the entry. Protobuf allows other orders; such a file
    // fails here and is left to the full decode in Unmarshal.
    if (auto st = ReadExact(f, &tag, 1); !st) return Fail(st.error());
    if (tag != 0x0A) return Fail(ErrInvalidGeodataFile());
    uint64_t code_len;
    size_t code_w;
    if (auto st = ReadVarint(f, code_len, code_w); !st) return Fail(st.error());
    long here = std::ftell(f);
    uint64_t left = here < 0 ? 0 : file_size - static_cast<uint64_t>(here);
    // Lengths come from the file: never reserve more than the file holds.
    if (code_len > left) {
      // With no bytes left, the error is the same one ReadExact gives at the end of the file.
      return Fail(left == 0 ? ErrCodeNotFound() : ErrFailedToReadExpectedLenBytes());
    }
    std::string entry_code(code_len, '\0');
    if (auto st = ReadExact(f, entry_code.data(), code_len); !st) return Fail(st.error());
    // An entry shorter than its own code would send the scan backwards, or nowhere.
    uint64_t head = 1 + code_w + code_len;
    // For "CN" head is 1 + 1 + 2 = 4, so an entry_len of 3 is refused. The check also keeps the
    // subtraction for skip from wrapping.
    if (entry_len < head) return Fail(ErrInvalidGeodataFile());
    if (router::EqualFold(entry_code, code)) {
      // Steps back to the inner tag, because the code just read is part of the message to return.
      std::fseek(f, -static_cast<long>(head), SEEK_CUR);
      long start = std::ftell(f);
      uint64_t avail = start < 0 ? 0 : file_size - static_cast<uint64_t>(start);
      if (entry_len > avail) return Fail(ErrFailedToReadExpectedLenBytes());
      std::string out(entry_len, '\0');
      if (auto st = ReadExact(f, out.data(), entry_len); !st) return Fail(st.error());
      return out;
    }
    uint64_t skip = entry_len - head;
    if (skip > static_cast<uint64_t>(LONG_MAX)) return Fail(ErrCodeNotFound());
    // Seeking past the end succeeds and the next tag read finds nothing, so an overlong entry with
    // another code ends the scan as "code not found".
    std::fseek(f, static_cast<long>(skip), SEEK_CUR);
  }
}

// Asks glibc to give free heap memory back to the system.
void ReleaseMemory() { malloc_trim(0); }

// ErrCodeNotFound is absent from this list, so a code the scan did not find does not cause a
// second, full read of the file.
bool IsScanError(const Error& e) {
  return e == ErrFailedToReadBytes() || e == ErrFailedToReadExpectedLenBytes() ||
         e == ErrInvalidGeodataFile() || e == ErrInvalidGeodataVarintLength();
}

// GeoIPCache and GeoSiteCache: decoded entries by "path:code" in lower case.
template <class Record, class List>
class Cache {
 public:
  Cache(const char* kind, const char* not_found_format,
        Result<Record> (*decode)(std::span<const uint8_t>),
        Result<List> (*decode_list)(std::span<const uint8_t>))
      : kind_(kind), not_found_(not_found_format), decode_(decode), decode_list_(decode_list) {}

  bool Has(const std::string& key) const { return map_.contains(key); }
  // The pointer refers into map_. It stays valid as the map grows, because unordered_map does not
  // move its elements and nothing here erases them.
  const Record* Get(const std::string& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  void Set(const std::string& key, Record r) { map_[key] = std::move(r); }

  Result<const Record*> Unmarshal(const std::string& home_dir, const std::string& filename,
                                  const std::string& code) {
    std::string path = router::GeoFilePath(home_dir, filename);
    // Lower-casing lets "CN" and "cn" share one record, in line with the case-blind match of the
    // scan.
    std::string key = trie::ToLower(path + ":" + code);
    if (const Record* r = Get(key)) return r;
    auto bytes = Decode(path, code);
    if (bytes) {
      auto rec = decode_(router::Bytes(*bytes));
      // An entry that was found but does not decode is a final error; only scan errors reach the
      // fallback below.
      if (!rec) return Fail(rec.error());
      Set(key, std::move(*rec));
      return Get(key);
    }
    const Error& err = bytes.error();
    if (err == ErrCodeNotFound()) return Fail(NotFound(filename, code));
    // A file that could not be opened leaves here with its own error, without a second attempt.
    if (!IsScanError(err)) return Fail(err);
    log::Warnln("failed to decode %s file: %s%s", kind_, filename,
                ", fallback to the original ReadFile method");
    auto data = router::ReadWholeFile(path);
    if (!data) return Fail(data.error());
    auto list = decode_list_(router::Bytes(*data));
    if (!list) return Fail(list.error());
    for (auto& e : list->entry) {
      if (router::EqualFold(e.country_code, code)) {
        // The list is a local about to be discarded, so the record can be moved out of it.
        Set(key, std::move(e));
        return Get(key);
      }
    }
    return Fail(NotFound(filename, code));
  }

 private:
  Error NotFound(const std::string& filename, const std::string& code) const {
    // The format has three %s, filled to read like "list cn not found in GeoSite.dat".
    return Errorf(not_found_, code, " not found in ", filename);
  }
  const char* kind_;
  const char* not_found_;
  Result<Record> (*decode_)(std::span<const uint8_t>);
  Result<List> (*decode_list_)(std::span<const uint8_t>);
  std::unordered_map<std::string, Record> map_;
};

class MemConservativeLoader : public router::LoaderImplementation {
 public:
  explicit MemConservativeLoader(std::string home_dir) : home_dir_(std::move(home_dir)) {}
  Result<std::vector<CIDR>> LoadIPByBytes(std::span<const uint8_t>, const std::string&) override {
    return Fail("memConservative do not support LoadIPByBytes");
  }
  Result<std::vector<CIDR>> LoadIPByPath(const std::string& filename,
                                         const std::string& code) override {
    auto r = geoip_.Unmarshal(home_dir_, filename, code);
    // Copies the ranges, since the record itself stays in the cache for later calls.
    Result<std::vector<CIDR>> out =
        r ? Result<std::vector<CIDR>>((*r)->cidr)
          : Fail(Errorf("failed to decode geodata file: %s, base error: %s", filename,
                        r.error().Text()));
    // Runs once Unmarshal has returned and its file buffers are freed, so that their memory can be
    // given back.
    ReleaseMemory();
    return out;
  }
  Result<std::vector<Domain>> LoadSiteByBytes(std::span<const uint8_t>,
                                              const std::string&) override {
    return Fail("memConservative do not support LoadSiteByBytes");
  }
  Result<std::vector<Domain>> LoadSiteByPath(const std::string& filename,
                                             const std::string& list) override {
    auto r = geosite_.Unmarshal(home_dir_, filename, list);
    Result<std::vector<Domain>> out =
        r ? Result<std::vector<Domain>>((*r)->domain)
          : Fail(Errorf("failed to decode geodata file: %s, base error: %s", filename,
                        r.error().Text()));
    ReleaseMemory();
    return out;
  }

 private:
  std::string home_dir_;
  Cache<router::GeoIP, router::GeoIPList> geoip_{"geoip", "country code %s%s%s",
                                                 &router::DecodeGeoIP, &router::DecodeGeoIPList};
  Cache<router::GeoSite, router::GeoSiteList> geosite_{
      "geosite", "list %s%s%s", &router::DecodeGeoSite, &router::DecodeGeoSiteList};
};

}  // namespace

Result<std::string> Decode(const std::string& path, const std::string& code) {
  File file;
  file.f = std::fopen(path.c_str(), "rb");
  if (file.f == nullptr) {
    return Fail(Errorf("failed to open file: %s, base error: %s", path, std::strerror(errno)));
  }
  std::fseek(file.f, 0, SEEK_END);
  long size = std::ftell(file.f);
  std::fseek(file.f, 0, SEEK_SET);
  // The size bounds the lengths read from the file. The File destructor closes the handle after
  // the scan, whatever its result.
  return EmitBytes(file.f, code, size < 0 ? 0 : static_cast<uint64_t>(size));
}

router::LoaderImplementationPtr NewMemConservativeLoader(std::string home_dir) {
  return std::make_unique<MemConservativeLoader>(std::move(home_dir));
}

}  // namespace orvane::component::geodata::memconservative
