/*
 * Opens MaxMind DB files with libmaxminddb and turns an address into country codes, or into an AS
 * number and organisation. Databases keeps one slot per database and hands out its shared Reader;
 * IPReader and ASNReader pick the fields to read from the database type stored in the file. Lookup
 * finds the record of an address, and GetString and GetUint follow a path of keys inside it.
 * Failures on the way come out as empty or zero answers, not as errors, so a caller can't tell a
 * missing record from an unreadable file.
 */
#include "component/mmdb/mmdb.h"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "component/trie/text.h"
#include "constant/path/path.h"
#include "log/log.h"

namespace orvane::component::mmdb {

Result<ReaderPtr> Reader::Open(const std::string& path) {
  auto* db = new MMDB_s;
  int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db);
  if (rc != MMDB_SUCCESS) {
    // A failed MMDB_open releases what it had set up itself, so only the struct is freed here and
    // MMDB_close is not called.
    delete db;
    std::string text = MMDB_strerror(rc);
    if (rc == MMDB_IO_ERROR) text += std::string(": ") + std::strerror(errno);
    return Fail(Error::New(text));
  }
  ReaderPtr r(new Reader());
  // From here the Reader owns db, and its destructor closes and deletes it.
  r->db_ = db;
  r->database_type_ = db->metadata.database_type ? db->metadata.database_type : "";
  return r;
}

Reader::~Reader() {
  if (db_) {
    MMDB_close(static_cast<MMDB_s*>(db_));
    delete static_cast<MMDB_s*>(db_);
  }
}

namespace {

// The record of addr, or false for no record or an error.
bool Lookup(const ReaderPtr& r, std::span<const uint8_t> addr, MMDB_entry_s& entry) {
  // A database that failed to open arrives here as a null reader.
  if (!r) return false;
  sockaddr_storage ss{};
  // The length alone picks the family, so an IPv4-mapped address given as 16 bytes is looked up as
  // IPv6. The bytes are already in network order and are copied unchanged.
  if (addr.size() == 4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    std::memcpy(&sa->sin_addr, addr.data(), 4);
  } else if (addr.size() == 16) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    std::memcpy(&sa->sin6_addr, addr.data(), 16);
  } else {
    return false;
  }
  int mmdb_error = 0;
  auto res = MMDB_lookup_sockaddr(static_cast<MMDB_s*>(r->Raw()),
                                  reinterpret_cast<const sockaddr*>(&ss), &mmdb_error);
  // A failed lookup sets mmdb_error, while an address without a record only leaves found_entry
  // false. The entry refers to the open database, so it may be used only while the caller holds
  // the reader.
  if (mmdb_error != MMDB_SUCCESS || !res.found_entry) return false;
  entry = res.entry;
  return true;
}

bool GetString(MMDB_entry_s& entry, std::string& out, const char* const* path) {
  MMDB_entry_data_s data;
  if (MMDB_aget_value(&entry, &data, path) != MMDB_SUCCESS || !data.has_data) return false;
  if (data.type != MMDB_DATA_TYPE_UTF8_STRING) return false;
  // The library's text points into the mapped file and has no ending zero, so the length must be
  // passed. The copy lets out outlive the reader.
  out.assign(data.utf8_string, data.data_size);
  return true;
}

// Accepts several integer widths, as the stored type depends on the file. When it returns false,
// out is untouched, and LookupASN relies on that to keep its starting zero.
bool GetUint(MMDB_entry_s& entry, uint64_t& out, const char* const* path) {
  MMDB_entry_data_s data;
  if (MMDB_aget_value(&entry, &data, path) != MMDB_SUCCESS || !data.has_data) return false;
  switch (data.type) {
    case MMDB_DATA_TYPE_UINT16:
      out = data.uint16;
      return true;
    case MMDB_DATA_TYPE_UINT32:
      out = data.uint32;
      return true;
    case MMDB_DATA_TYPE_UINT64:
      out = data.uint64;
      return true;
    case MMDB_DATA_TYPE_INT32:
      // Going through uint32_t first prevents sign extension: -1 becomes 4294967295, not the
      // largest 64-bit value.
      out = static_cast<uint64_t>(static_cast<uint32_t>(data.int32));
      return true;
    default:
      return false;
  }
}

}  // namespace

// The mutex is held during the open, so callers racing for the first use wait and then share one
// reader.
ReaderPtr Databases::OpenOnce(Slot& inst, const std::string& path, const char* load_text,
                              const char* fail_text) {
  std::lock_guard lk(inst.mu);
  if (!inst.opened) {
    // Set before the attempt, so a file that fails to open is tried and logged once, not on every
    // call, until a reload clears the flag.
    inst.opened = true;
    log::Infoln(load_text, path);
    auto r = Reader::Open(path);
    if (r) {
      inst.reader = std::move(*r);
    } else {
      // After a reload the slot may still hold the previous reader. A failed open drops it, so new
      // callers get null and not the old data.
      inst.reader.reset();
      log::Errorln(fail_text, r.error().Text());
    }
  }
  return inst.reader;
}

uint8_t KindOf(const std::string& t) {
  if (t == "sing-geoip") return 1;
  if (t == "Orvane-geoip0") return 2;
  return 0;
}

IPReader NewIPReader(ReaderPtr r) {
  IPReader out;
  // The kind must be read before r is moved from on the next line. A null reader gets kind 0,
  // which does no harm because Lookup refuses it first.
  out.kind = r ? KindOf(r->DatabaseType()) : 0;
  out.reader = std::move(r);
  return out;
}

std::vector<std::string> IPReader::LookupCode(std::span<const uint8_t> addr) const {
  MMDB_entry_s entry;
  if (!Lookup(reader, addr, entry)) return {};
  std::string s;
  switch (kind) {
    case 0: {
      static const char* const kPath[] = {"country", "iso_code", nullptr};
      if (GetString(entry, s, kPath) && !s.empty()) return {trie::ToLower(s)};
      return {};
    }
    case 1: {
      // An empty path names the record itself, which in this layout is the text. Unlike kind 0,
      // the code is returned in the case it was stored in.
      static const char* const kPath[] = {nullptr};
      if (GetString(entry, s, kPath) && !s.empty()) return {s};
      return {};
    }
    case 2: {
      MMDB_entry_data_list_s* list = nullptr;
      // The library returns the record flattened depth first: a container is followed by its
      // contents, each item with its own contents after it.
      const int rc = MMDB_get_entry_data_list(&entry, &list);
      if (rc != MMDB_SUCCESS || list == nullptr) {
        // The library may hand out a partial list with its error: it is ours to free.
        if (list != nullptr) MMDB_free_entry_data_list(list);
        return {};
      }
      std::vector<std::string> out;
      const auto& head = list->entry_data;
      if (head.type == MMDB_DATA_TYPE_UTF8_STRING) {
        out.emplace_back(head.utf8_string, head.data_size);
      } else if (head.type == MMDB_DATA_TYPE_ARRAY) {
        // Elements that are not texts are left out.
        uint32_t n = head.data_size;
        // For ["cn", {"a": "b"}, "ads"] the list reads array, cn, map, a, b, ads. n is 3, so the
        // map has to be skipped together with its key and value for the third step to land on ads.
        auto* it = list->next;
        for (uint32_t i = 0; i < n && it != nullptr; ++i) {
          if (it->entry_data.type == MMDB_DATA_TYPE_UTF8_STRING) {
            out.emplace_back(it->entry_data.utf8_string, it->entry_data.data_size);
            it = it->next;
          } else {
            // Skip a nested value whole: count the items it spans.
            uint64_t pending = 1;
            // pending counts the items still to pass. For the map above it goes from 1 to 0, up to
            // 2 for one pair, then down to 0 over a and b, leaving it at ads. A map's size counts
            // pairs, hence the doubling.
            while (pending > 0 && it != nullptr) {
              --pending;
              if (it->entry_data.type == MMDB_DATA_TYPE_ARRAY) pending += it->entry_data.data_size;
              if (it->entry_data.type == MMDB_DATA_TYPE_MAP)
                pending += 2ull * it->entry_data.data_size;
              it = it->next;
            }
          }
        }
      }
      MMDB_free_entry_data_list(list);
      return out;
    }
    default:
      log::Errorln("unknown geoip database type: %d", static_cast<int>(kind));
      return {};
  }
}

std::pair<std::string, std::string> ASNReader::LookupASN(std::span<const uint8_t> addr) const {
  if (!reader) return {};
  const std::string& t = reader->DatabaseType();
  // Both types store the number and the organisation under the same keys.
  if (t == "GeoLite2-ASN" || t == "DBIP-ASN-Lite (compat=GeoLite2-ASN)") {
    MMDB_entry_s entry;
    uint64_t number = 0;
    std::string org;
    if (Lookup(reader, addr, entry)) {
      static const char* const kNum[] = {"autonomous_system_number", nullptr};
      static const char* const kOrg[] = {"autonomous_system_organization", nullptr};
      GetUint(entry, number, kNum);
      GetString(entry, org, kOrg);
    }
    // An address without a record gives "0" and an empty organisation here, while the layout below
    // gives two empty strings.
    return {std::to_string(number), org};
  }
  if (t == "ipinfo generic_asn_free.mmdb") {
    MMDB_entry_s entry;
    std::string asn, name;
    if (Lookup(reader, addr, entry)) {
      static const char* const kAsn[] = {"asn", nullptr};
      static const char* const kName[] = {"name", nullptr};
      GetString(entry, asn, kAsn);
      GetString(entry, name, kName);
    }
    // This layout stores the number as text with a two-character prefix, so "AS13335" gives
    // "13335". The size check matters because substr(2) throws on a shorter string.
    return {asn.size() >= 2 ? asn.substr(2) : std::string(), name};
  }
  log::Warnln("Unsupported ASN type: %s", t);
  return {};
}

// The reader is a temporary, so the file is closed again before this returns.
bool Verify(const std::string& path) { return static_cast<bool>(Reader::Open(path)); }

IPReader Databases::IP() {
  return NewIPReader(
      OpenOnce(country_, paths_->MMDB(), "Load MMDB file: %s", "Can't load MMDB: %s"));
}

ASNReader Databases::ASN() {
  return ASNReader{OpenOnce(asn_, paths_->ASN(), "Load ASN file: %s", "Can't load ASN: %s")};
}

// Only the flag is cleared. The old reader stays in the slot until the next IP() call opens the
// file and replaces it, so a reload itself does no file work.
void Databases::ReloadIP() {
  std::lock_guard lk(country_.mu);
  country_.opened = false;
}

void Databases::ReloadASN() {
  std::lock_guard lk(asn_.mu);
  asn_.opened = false;
}

}  // namespace orvane::component::mmdb
