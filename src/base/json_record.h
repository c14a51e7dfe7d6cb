// Field lists: a record names its JSON members once, and both the writer
// (base::EncodeValue) and the reader (base::Decode, ObjectReader::Field) walk
// that one list, so a member added to the record cannot reach one side
// only.
//
// A record declares its list beside its type, found by argument-dependent
// lookup. R is the record itself, const when the list is being written:
//
//   template <class V, base::RecordOf<Owner> R>
//   void JSONFields(V& v, R& o) {
//     v("session", o.Session);
//     v("turn", o.Turn, base::kOmitEmpty);
//   }
//
// Members are written in list order and read as ObjectReader::Field reads
// them (any member type it takes, records with lists among them); reading
// ends with Finish, so unknown keys follow the reader's options. A record
// whose form needs more than a list (a computed member, a check after
// reading) keeps ToJSON and DecodeJSON hooks that call EncodeFields and
// DecodeFields for the listed part; hooks win over the list. Where
// neither a list nor hooks are in sight, writing or reading the record
// does not compile.
//
// This header carries only the JSON library's forward declarations, so
// record headers can hold lists and declare hooks.
#pragma once

#include <concepts>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

namespace velmor::base {

using JSON = nlohmann::ordered_json;
class ObjectReader;  // base/json.h

// How a listed member is written, the third argument of a list entry;
// reading is the same for all.
//
// Left out when it holds its zero value: "", false, 0, an empty list or
// map, an absent optional.
struct OmitEmptyField {};
inline constexpr OmitEmptyField kOmitEmpty{};
// An empty list or map written as null (reading null gives it empty).
struct NullWhenEmptyField {};
inline constexpr NullWhenEmptyField kNullWhenEmpty{};

// The record parameter of a field list: T, const or not.
template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

}  // namespace velmor::base
