#pragma once
// The name key: the text by which the fake pool knows a DNS name. Labels are decoded as UTF-8,
// each ill-formed stretch becoming U+FFFD, joined with "."; trailing dots go, and ASCII A-Z are
// lower-cased (nothing else is folded). Labels are not escaped, so the single label "a.b" and the
// labels "a", "b" give one key.

#include <span>
#include <string>

#include "dns/name.hpp"

namespace tarnel::dns {

// Appends the label's bytes as UTF-8, with one U+FFFD for each maximal subpart of an ill-formed
// sequence (the Unicode Standard's recommended practice, chapter 3).
void append_utf8_lossy(std::string& out, Bytes bytes);

// Appends the name's key to `out`, so that a caller can reuse one buffer.
void append_name_key(std::string& out, const Name& name);

inline std::string name_key(const Name& name) {
  std::string key;
  append_name_key(key, name);
  return key;
}

}  // namespace tarnel::dns
