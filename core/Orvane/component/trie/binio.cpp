/*
 * Holds the two end-of-data errors as function-local statics, each built on first call and
 * returned by reference.
 */
#include "component/trie/binio.h"

namespace orvane::component::trie {

const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

}  // namespace orvane::component::trie
