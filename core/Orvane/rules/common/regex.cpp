// Compiles an expression into a PCRE2 code block plus a match context that carries the search
// limits, and answers searches from them. Code and context are not changed after compiling, so
// threads share them, while the match block that a search writes to belongs to the calling thread.
// The define has to come before pcre2.h, which uses it to pick the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "rules/common/regex.h"

#include <pcre2.h>

#include "log/log.h"

namespace orvane::rules::common {

namespace {

// One small match block per thread: only whether a match exists is read.
pcre2_match_data* ThreadMatchData() {
  struct Holder {
    pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
    ~Holder() { pcre2_match_data_free(md); }
  };
  thread_local Holder h;
  return h.md;
}

}  // namespace

Result<std::shared_ptr<Regexp>> Regexp::CompileIgnoreCase(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_CASELESS | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    return Fail(Errorf("%s at offset %d", reinterpret_cast<const char*>(buf),
                       static_cast<int64_t>(offset)));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when it fails
  std::shared_ptr<Regexp> re(new Regexp());
  re->source_ = std::string(pattern);
  re->code_ = code;
  pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(ctx, kMatchLimit);
  pcre2_set_depth_limit(ctx, kDepthLimit);
  re->ctx_ = ctx;
  return re;
}

Regexp::~Regexp() {
  pcre2_match_context_free(static_cast<pcre2_match_context*>(ctx_));
  pcre2_code_free(static_cast<pcre2_code*>(code_));
}

bool Regexp::Match(std::string_view text) const {
  int rc =
      pcre2_match(static_cast<pcre2_code*>(code_), reinterpret_cast<PCRE2_SPTR>(text.data()),
                  text.size(), 0, 0, ThreadMatchData(), static_cast<pcre2_match_context*>(ctx_));
  // Zero is a match too: PCRE2 returns it when the block has too few slots for the groups. With
  // one pair, (a)(b) on ab gives 0.
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
      rc == PCRE2_ERROR_JIT_STACKLIMIT || rc == PCRE2_ERROR_HEAPLIMIT) {
    // exchange hands false to just one caller, so threads that hit the limit together log one
    // line.
    if (!limit_logged_.exchange(true)) {
      log::Warnln("[Rule] regular expression %s reached its match limit, counted as no match",
                  source_);
    }
  }
  return false;
}

}  // namespace orvane::rules::common
