// Read and Write of watch state records: the record's JSON form through
// the kit's writer (compact, HTML characters escaped, times in RFC 3339
// with nanoseconds) and its strict reader (keys matched without regard to
// case, unknown keys ignored).
//
// A record type T has a field list (base/json_record.h) or, where its form
// needs more, the hooks base::EncodeValue and base::Decode take. Plain strings,
// times and JSON values are records too (the heartbeat is a time, the
// session file a string).
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "watch/store.h"

namespace velmor::watch {

// The compact bytes Write stores for a value.
template <class T>
std::string Encode(const T& value) {
  return base::Write(base::EncodeValue(value));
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

// A record ReadForUpdate set aside: its new path and the decoding error.
struct setAsideRecord {
  std::string path;
  std::string error;
};

// Read for a caller about to rewrite the record, under its lock. A record
// whose bytes do not decode would fail every update until someone deleted
// it by hand; it is set aside instead (SetAsideRecord), noted in aside,
// and value is reset. True when a record was read; a missing or set-aside
// one is false. Failures to read the bytes, or to set them aside, are
// returned.
template <class T>
base::Result<bool> ReadForUpdate(const std::string& path, T& value, std::optional<setAsideRecord>& aside) {
  auto data = ReadBytes(path);
  if (!data) {
    if (base::IsNotExist(data.error())) return false;
    return base::Fail(data.error());
  }
  base::Status decoded = [&]() -> base::Status {
    VELMOR_ASSIGN(base::JSON doc, base::Parse(*data));
    return base::Decode(doc, value);
  }();
  if (decoded) return true;
  VELMOR_ASSIGN(std::string moved, SetAsideRecord(path));
  aside = setAsideRecord{.path = std::move(moved), .error = decoded.error().message()};
  value = T{};
  return false;
}

// Replaces the file at path with the value's encoding (see WriteBytes).
template <class T>
base::Status Write(const std::string& path, const T& value) {
  return WriteBytes(path, Encode(value));
}

}  // namespace velmor::watch
