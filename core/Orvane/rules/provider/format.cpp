/*
 * Turns rule-set bytes into a filled strategy, and a finished strategy back into VBX bytes.
 * RulesParse resets the strategy, picks a reader by format and finishes the set. The yaml and text
 * readers share a line splitter and insert entries one at a time, while the VBX reader
 * decompresses everything first and lets the strategy load the set itself. EncodeVbx writes its
 * fields in the order in which RulesVbxParse reads them, so the two must change together.
 */
#include "rules/provider/format.h"

#include <zstd.h>

#include <cstring>

#include "common/strings/strings.h"
#include "common/yamljson/yamljson.h"

namespace orvane::rules::provider {

namespace {

// Written and compared as one block of four, so content that differs only in the last byte is
// refused as well.
constexpr uint8_t kVbxMagic[4] = {'V', 'B', 'X', 1};

// Calls fn(line) for every line of bytes, each with its line feed; reports whether the last
// line had one.
template <class F>
bool ForEachLine(std::string_view text, F&& fn) {
  size_t pos = 0;
  // Stays true for empty text, which lets ParseYaml take an empty file as an empty set instead of
  // a missing header.
  bool last_lf = true;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      fn(text.substr(pos));
      last_lf = false;
      break;
    }
    fn(text.substr(pos, lf + 1 - pos));
    pos = lf + 1;
  }
  return last_lf;
}

// The `payload` and `rules` lists of a small YAML document; false when it does not decode into
// lists of texts.
struct RulePayload {
  std::vector<std::string> payload, rules;
};
bool DecodeRulePayload(std::string_view doc, RulePayload& out) {
  auto v = yamljson::Parse(doc);
  if (!v) return false;
  // ParseYaml passes the same struct for each line, so earlier entries must go first; otherwise
  // element 0 would remain the first entry decoded.
  out = {};
  if (v->is_null()) return true;
  if (!v->is_object()) return false;
  auto list = [](const boost::json::value* x, std::vector<std::string>& to) {
    if (!x || x->is_null()) return true;
    if (!x->is_array()) return false;
    for (const auto& e : x->as_array()) {
      if (e.is_string()) {
        to.emplace_back(e.as_string());
      } else if (e.is_int64() || e.is_uint64() || e.is_double() || e.is_bool()) {
        // Unquoted scalars count as text: the list item 443 arrives as a number and becomes "443".
        to.push_back(boost::json::serialize(e));
      } else if (e.is_null()) {
        to.emplace_back();
      } else {
        return false;
      }
    }
    return true;
  };
  const auto& o = v->as_object();
  return list(o.if_contains("payload"), out.payload) && list(o.if_contains("rules"), out.rules);
}

// Keeps only the header line in buf and decodes it with one entry line at a time, so the document
// is never decoded as a whole. With "payload:" and its line feed the header is 9 bytes; the line "
// - a.com" is appended, decoded as element 0, and buf is cut back to 9 bytes for the next line.
Status ParseYaml(std::string_view text, RuleStrategy& s) {
  std::string buf;
  size_t header = 0;
  RulePayload rp;
  bool last_lf = ForEachLine(text, [&](std::string_view line) {
    std::string_view t = strings::TrimSpace(line);
    if (t.empty() || t.front() == '#') return;
    buf.append(line);
    if (header == 0) {
      header = buf.size();
      if (buf.back() != '\n') buf.push_back('\n');
      // A line is the header if a made-up empty item below it decodes into a non-empty list. A
      // line such as "version: 1" fails this test, and the next line is tried afresh.
      buf.append("  - ''");
      bool ok = DecodeRulePayload(buf, rp) && (!rp.payload.empty() || !rp.rules.empty());
      // The header length was taken before the probe was added, so this cut removes both the probe
      // item and a line feed added for it.
      buf.resize(header);
      if (ok) return;  // the header line stays
      buf.clear();
      header = 0;
      return;
    }
    bool ok = DecodeRulePayload(buf, rp);
    buf.resize(header);
    // An entry line that does not decode is dropped without an error; buf is already back to the
    // header, so the next line is unaffected.
    if (!ok) return;
    std::string entry = !rp.payload.empty() ? rp.payload[0] : !rp.rules.empty() ? rp.rules[0] : "";
    if (!entry.empty()) s.Insert(entry);
  });
  if (!last_lf && header == 0) return Fail("file must have a `payload` field");
  return Ok();
}

void ParseText(std::string_view text, RuleStrategy& s) {
  ForEachLine(text, [&](std::string_view line) {
    std::string_view t = strings::TrimSpace(line);
    if (t.empty() || t.starts_with("#") || t.starts_with("//")) return;
    s.Insert(t);
  });
}

Result<std::vector<uint8_t>> Decompress(std::span<const uint8_t> in, size_t limit) {
  std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> ds(ZSTD_createDStream(),
                                                              ZSTD_freeDStream);
  if (!ds) return Fail("zstd: out of memory");
  std::vector<uint8_t> out;
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  // The nonzero start makes empty input enter the loop, where it ends as "unexpected EOF" instead
  // of an empty result.
  size_t last = 1;
  std::vector<uint8_t> chunk(ZSTD_DStreamOutSize());
  // ZSTD_decompressStream returns 0 once a frame is decoded and flushed, so the loop runs on while
  // input remains or the current frame is still open.
  while (ib.pos < ib.size || last != 0) {
    ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
    const size_t before = ib.pos;
    last = ZSTD_decompressStream(ds.get(), &ob, &ib);
    if (ZSTD_isError(last)) return Fail(Errorf("zstd: %s", ZSTD_getErrorName(last)));
    // Checked before the append, so out never grows past limit; exactly limit bytes still pass.
    if (out.size() + ob.pos > limit) return Fail("zstd: decompressed size exceeds the limit");
    out.insert(out.end(), chunk.data(), chunk.data() + ob.pos);
    // With no input left and nothing produced the decoder cannot advance; a nonzero last then
    // means that the frame was cut short.
    if (ib.pos == ib.size && ob.pos == 0 && before == ib.pos) {
      if (last != 0) return Fail("unexpected EOF");
      break;
    }
  }
  return out;
}

}  // namespace

Status RulesVbxParse(std::span<const uint8_t> bytes, RuleStrategy& strategy, size_t limit) {
  auto* vbx = dynamic_cast<VbxStrategy*>(&strategy);
  if (!vbx) return Fail("invalid format");
  auto plain = Decompress(bytes, limit);
  if (!plain) return Fail(plain.error());
  component::trie::BinReader r(*plain);
  uint8_t magic[4];
  if (auto st = r.Read(magic, 4); !st) return Fail(st.error());
  if (std::memcmp(magic, kVbxMagic, 4) != 0) return Fail("invalid VbxMagic bytes");
  auto behavior = r.ReadU8();
  if (!behavior) return Fail(behavior.error());
  // The behaviour byte must equal that of the strategy, since the set that follows is laid out for
  // one kind of strategy.
  if (*behavior != constant::provider::Byte(strategy.Behavior())) return Fail("invalid behavior");
  auto count = r.ReadI64();
  if (!count) return Fail(count.error());
  auto extra = r.ReadI64();
  if (!extra) return Fail(extra.error());
  // The extra length comes from the file: it is checked against the bytes present.
  if (*extra < 0 || static_cast<uint64_t>(*extra) > r.Remaining()) return Fail("length is invalid");
  // The extra bytes are read only to move the reader to the start of the set, and are then
  // dropped.
  std::vector<uint8_t> skip(static_cast<size_t>(*extra));
  if (auto st = r.Read(skip.data(), skip.size()); !st) return Fail(st.error());
  return vbx->FromVbx(r, *count);
}

Status RulesParse(std::span<const uint8_t> bytes, RuleStrategy& strategy, RuleFormat format,
                  size_t vbx_limit) {
  strategy.Reset();
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  switch (format) {
    case RuleFormat::kVbxRule:
      return RulesVbxParse(bytes, strategy, vbx_limit);
    case RuleFormat::kYamlRule:
      if (auto st = ParseYaml(text, strategy); !st) return st;
      break;
    case RuleFormat::kTextRule:
      ParseText(text, strategy);
      break;
    // A format without a reader is accepted only with no bytes at all, and then gives a finished
    // empty set.
    default:
      if (!text.empty()) return Fail("invalid format");
      break;
  }
  strategy.FinishInsert();
  return Ok();
}

void RulesParseInline(const std::vector<std::string>& entries, RuleStrategy& strategy) {
  strategy.Reset();
  for (const auto& e : entries) {
    if (!e.empty()) strategy.Insert(e);
  }
  strategy.FinishInsert();
}

Result<std::vector<uint8_t>> EncodeVbx(const VbxStrategy& strategy,
                                       std::span<const uint8_t> extra) {
  component::trie::StringWriter w;
  (void)w.Write(kVbxMagic, 4);
  (void)w.WriteU8(constant::provider::Byte(strategy.Behavior()));
  (void)w.WriteU64(static_cast<uint64_t>(strategy.Count()));
  (void)w.WriteU64(extra.size());
  (void)w.Write(extra.data(), extra.size());
  // Must come last: the reader hands everything after the extra bytes to FromVbx.
  if (auto st = strategy.WriteVbx(w); !st) return Fail(st.error());
  return std::vector<uint8_t>(w.out.begin(), w.out.end());
}

Result<std::vector<uint8_t>> CompressVbx(std::span<const uint8_t> plain, int level) {
  // ZSTD_compressBound is the worst-case size for one-shot compression, so even incompressible
  // input fits; the buffer is cut to the real size afterwards.
  std::vector<uint8_t> out(ZSTD_compressBound(plain.size()));
  size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), level);
  if (ZSTD_isError(n)) return Fail(Errorf("zstd: %s", ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

}  // namespace orvane::rules::provider
