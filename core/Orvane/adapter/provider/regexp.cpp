/*
 * Compiles PCRE2 patterns into immutable shared objects and runs searches and substitutions with
 * them. Compile is the sole way to get a Regexp: it pairs the compiled code with a match context
 * that holds the limits, and both live until the destructor. Match and ReplaceAll only read the
 * two, while CompileBackquoteList cuts its text with SplitAll and compiles piece by piece.
 */
#include "adapter/provider/regexp.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace orvane::adapter::provider {

Result<std::shared_ptr<const Regexp>> Regexp::Compile(std::string_view pattern) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_MATCH_INVALID_UTF lets a search run over text with malformed UTF-8, which plain UTF mode
  // would answer with an error; the pattern itself must still be valid.
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &code, &offset, nullptr);
  if (re == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(code, buf, sizeof buf);
    return Fail(Errorf("error parsing regexp: %s at offset %d: `%s`",
                       std::string(reinterpret_cast<const char*>(buf)), int(offset),
                       std::string(pattern)));
  }
  pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);  // without JIT the interpreter serves
  auto* mctx = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(mctx, kMatchLimit);
  pcre2_set_depth_limit(mctx, kDepthLimit);
  // The constructor is private, so make_shared can't reach it.
  std::shared_ptr<Regexp> r(new Regexp());
  r->source_ = std::string(pattern);
  r->code_ = re;
  r->ctx_ = mctx;
  return std::shared_ptr<const Regexp>(std::move(r));
}

Regexp::~Regexp() {
  pcre2_code_free(static_cast<pcre2_code*>(code_));
  pcre2_match_context_free(static_cast<pcre2_match_context*>(ctx_));
}

bool Regexp::Match(std::string_view text) const {
  auto* re = static_cast<pcre2_code*>(code_);
  // A search writes to its match data, so each call makes its own; code and context are only read,
  // which lets threads share them.
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md,
                       static_cast<pcre2_match_context*>(ctx_));
  pcre2_match_data_free(md);
  return rc >= 0;
}

Result<std::string> Regexp::ReplaceAll(std::string_view text, std::string_view target) const {
  auto* re = static_cast<pcre2_code*>(code_);
  std::string out(text.size() + target.size() + 64, '\0');
  for (int round = 0; round < 2; ++round) {
    PCRE2_SIZE len = out.size();
    int rc = pcre2_substitute(re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr,
                              static_cast<pcre2_match_context*>(ctx_),
                              reinterpret_cast<PCRE2_SPTR>(target.data()), target.size(),
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
    if (rc == PCRE2_ERROR_NOMEMORY && round == 0) {
      // On overflow len comes back as the size needed, closing NUL included. With 100 bytes of
      // text and a 10-byte target the buffer starts at 174; a 200-byte result sets len to 201, and
      // the second round leaves it at 200.
      out.assign(len, '\0');
      continue;
    }
    if (rc < 0) {
      PCRE2_UCHAR buf[256];
      pcre2_get_error_message(rc, buf, sizeof buf);
      return Fail(std::string(reinterpret_cast<const char*>(buf)));
    }
    out.resize(len);
    return out;
  }
  return Fail("replacement too long");
}

std::vector<std::string> SplitAll(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = text.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, p - start));
    // For "a,,b," split at ',' the pieces are "a", "", "b" and "": start ends up equal to the
    // size, which substr accepts.
    start = p + 1;
  }
}

Result<std::vector<RegexpPtr>> CompileBackquoteList(std::string_view text) {
  std::vector<RegexpPtr> out;
  // The first piece that fails to compile fails the whole list.
  for (const auto& piece : SplitAll(text, '`')) {
    auto r = Regexp::Compile(piece);
    if (!r) return Fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace orvane::adapter::provider
