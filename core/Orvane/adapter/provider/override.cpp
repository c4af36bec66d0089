/*
 * Compiles an override program into an immutable statement list and runs a proxy mapping through
 * it, handing one statement's result to the next. The JSON overloads convert at the edges and
 * delegate to the OverrideValue overload, so its size check after a statement covers them as well.
 * Writing back to the caller's object is the last step, reached when nothing has failed.
 */
#include "adapter/provider/override.h"

#include "adapter/provider/override_ast.h"

namespace orvane::adapter::provider {

Result<OverrideExpr> OverrideExpr::New(std::string_view text) {
  auto st = ParseOverrideProgram(text);
  if (!st) return Fail(st.error());
  OverrideExpr e;
  e.source_ = std::string(text);
  e.statements_ =
      std::make_shared<const std::vector<std::unique_ptr<const OverrideStatement>>>(std::move(*st));
  return e;
}

Status OverrideExpr::UnmarshalText(std::string_view text) {
  auto e = New(text);
  if (!e) return Fail(e.error());
  *this = std::move(*e);
  return Ok();
}

Result<OverrideValue> OverrideExpr::Apply(const OverrideValue& proxy) const {
  OverrideValue cur = proxy;
  // A default-constructed expression has no statement list and passes its input through.
  if (!statements_) return cur;
  for (const auto& st : *statements_) {
    auto r = st->Apply(cur);
    if (!r) return Fail(r.error());
    // Each statement may put the whole value into itself (.a = .), doubling its written size.
    if (r->weight() > kMaxOverrideValueBytes) return Fail(OverrideValueTooLarge());
    cur = std::move(*r);
  }
  return cur;
}

Result<boost::json::object> OverrideExpr::Apply(const boost::json::object& proxy) const {
  auto r = Apply(OverrideFromJson(proxy));
  if (!r) return Fail(r.error());
  return std::move(OverrideToJson(*r).as_object());
}

Status OverrideExpr::ApplyTo(boost::json::object& proxy) const {
  auto r = Apply(static_cast<const boost::json::object&>(proxy));
  if (!r) return Fail(r.error());
  proxy = std::move(*r);
  return Ok();
}

Status ApplyOverrideExprs(std::span<const OverrideExpr> exprs, boost::json::object& proxy) {
  if (exprs.empty()) return Ok();
  OverrideValue cur = OverrideFromJson(proxy);
  for (size_t i = 0; i < exprs.size(); ++i) {
    auto r = exprs[i].Apply(cur);
    if (!r) return Fail(Errorf("override-expr[%d] %q: %w", i, exprs[i].String(), r.error()));
    cur = std::move(*r);
  }
  // as_object() relies on the statements: each kind ends with a mapping or an error.
  proxy = std::move(OverrideToJson(cur).as_object());
  return Ok();
}

}  // namespace orvane::adapter::provider
