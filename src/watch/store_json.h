// Read and Write of watch state records: the record's JSON form through
// the kit's writer (compact, HTML characters escaped, times in RFC 3339
// with nanoseconds) and its strict reader (keys matched without regard to
// case, unknown keys ignored).
//
// A record type T provides, found by argument-dependent lookup,
//   base::JSON ToJSON(const T&);
//   base::Status DecodeJSON(base::ObjectReader&, T&);
// Plain strings, times and JSON values are records too (the heartbeat is
// a time, the session file a string).
#pragma once

#include <string>
#include <type_traits>

#include "base/json.h"
#include "base/text.h"
#include "watch/store.h"

namespace velmor::watch {

namespace store_detail {
template <class T>
base::JSON encode(const T& v) {
  if constexpr (std::is_same_v<T, base::JSON>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return base::JSON(v);
  } else if constexpr (std::is_same_v<T, base::Time>) {
    return base::TimeValue(v);
  } else {
    return ToJSON(v);
  }
}
}  // namespace store_detail

// The compact bytes Write stores for a value.
template <class T>
std::string Encode(const T& value) {
  return base::Write(store_detail::encode(value));
}

// Decodes the file at path into value, which the caller passes zeroed or
// preset with defaults that missing keys keep. A missing file gives the
// not-exist error unchanged, a file over 4 MiB (or the limit given)
// ErrStateTooLarge, a bad document the decoder's error.
template <class T>
base::Status Read(const std::string& path, T& value, std::size_t limit = kMaxStateBytes) {
  VELMOR_ASSIGN(std::string data, ReadBytes(path, limit));
  VELMOR_ASSIGN(base::JSON doc, base::Parse(data));
  return base::Decode(doc, value);
}

// Replaces the file at path with the value's encoding (see WriteBytes).
template <class T>
base::Status Write(const std::string& path, const T& value) {
  return WriteBytes(path, Encode(value));
}

}  // namespace velmor::watch
