/*
 * Turns an exception caught in a group's function into a PanicError and, where no caller can take
 * it, prints its text and aborts. ValueText finds the thrown value's type by rethrowing it.
 */
#include "common/singleflight/singleflight.h"

#include <boost/stacktrace.hpp>
#include <sstream>

namespace orvane::singleflight {
namespace {

std::string ValueText(std::exception_ptr value, orvane::Error& unwrap) {
  try {
    std::rethrow_exception(value);
  } catch (const orvane::Error& e) {
    unwrap = e;
    return e.Text();
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown panic";
  }
}

}  // namespace

PanicError::PanicError(std::exception_ptr value, std::string stack)
    : value_(std::move(value)), stack_(std::move(stack)) {
  // Built in the body because unwrap_ is declared after text_ and must exist before ValueText can
  // fill it.
  text_ = ValueText(value_, unwrap_) + "\n\n" + stack_;
}

std::exception_ptr NewPanicError(std::exception_ptr value) {
  std::ostringstream os;
  os << boost::stacktrace::stacktrace();
  std::string stack = os.str();
  // Drop the header line: the frame of this function itself.
  auto nl = stack.find('\n');
  stack = nl == std::string::npos ? std::string() : stack.substr(nl + 1);
  return std::make_exception_ptr(PanicError(std::move(value), std::move(stack)));
}

// Group checks the pointer for null before calling, as rethrowing a null one is undefined. An
// exception other than PanicError prints as "panic: panic".
void PanicAndExit(std::exception_ptr panic) {
  std::string text = "panic";
  try {
    std::rethrow_exception(panic);
  } catch (const PanicError& p) {
    text = p.Error();
  } catch (...) {
  }
  std::fprintf(stderr, "panic: %s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace orvane::singleflight
