/*
 * Builds shared, immutable error values and searches the trees they form by wrapping each other.
 * The factory functions end in MakeError, which allocates a new Rep and with it a new identity.
 * The queries look at the error itself first and then recurse into the wrapped ones in order; a
 * nil error has no Rep and gives empty answers.
 */
#include "common/errors/error.h"

namespace orvane {

namespace {
// Text and Unwrap return references, so a nil error needs objects that outlive the call.
const std::string kEmpty;
const std::vector<Error> kNoErrors;
}  // namespace

Error MakeError(std::string text, std::vector<Error> wrapped, std::error_code code,
                unsigned flags) {
  auto r = std::make_shared<Error::Rep>();
  r->text = std::move(text);
  r->wrapped = std::move(wrapped);
  r->code = code;
  r->flags = flags;
  return Error(std::move(r));
}

Error Error::New(std::string text, unsigned flags) { return MakeError(std::move(text), {}, {}, flags); }

Error Error::FromCode(std::error_code code, std::string text) {
  if (text.empty()) text = code.message();
  unsigned flags = kNone;
  if (code == std::errc::timed_out) flags |= kTimeout;
  return MakeError(std::move(text), {}, code, flags);
}

Error Error::Wrap(std::string text, Error cause) {
  std::vector<Error> w;
  // A nil cause is not stored, so the result is a plain error without wrapped entries.
  if (cause) w.push_back(std::move(cause));
  return MakeError(std::move(text), std::move(w));
}

Error Error::Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  std::string text;
  for (auto& e : errs) {
    if (!e) continue;
    // Testing kept instead of the position avoids a leading newline when the first errors are nil.
    if (!kept.empty()) text.push_back('\n');
    text += e.Text();
    kept.push_back(std::move(e));
  }
  if (kept.empty()) return Error();
  return MakeError(std::move(text), std::move(kept));
}

const std::string& Error::Text() const { return rep_ ? rep_->text : kEmpty; }

const std::vector<Error>& Error::Unwrap() const { return rep_ ? rep_->wrapped : kNoErrors; }

std::error_code Error::Code() const {
  if (!rep_) return {};
  if (rep_->code) return rep_->code;
  for (const auto& w : rep_->wrapped) {
    if (auto c = w.Code()) return c;
  }
  return {};
}

bool Error::Has(Flag f) const {
  if (!rep_) return false;
  if (rep_->flags & f) return true;
  for (const auto& w : rep_->wrapped) {
    if (w.Has(f)) return true;
  }
  return false;
}

bool Is(const Error& err, const Error& target) {
  // With a nil on either side the answer is true only if both are nil.
  if (!err || !target) return err == target;
  if (err == target) return true;
  for (const auto& w : err.Unwrap()) {
    if (Is(w, target)) return true;
  }
  return false;
}

bool IsCode(const Error& err, std::error_code code) {
  if (!err) return false;
  // Only the codes along the chain, not just the first one.
  if (err.Unwrap().empty()) return err.Code() == code;
  // Code() yields just the first code found, so a joined error with two codes needs the recursion
  // below to match the second.
  if (err.Code() == code) return true;
  for (const auto& w : err.Unwrap()) {
    if (IsCode(w, code)) return true;
  }
  return false;
}

}  // namespace orvane
