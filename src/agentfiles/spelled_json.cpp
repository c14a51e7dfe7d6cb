/*
 * Parses JSON into a tree that keeps each number's own text, looks up and edits object members,
 * and writes the tree back in one sorted, compact form. ParseSpelled reads tokens in a loop and
 * hangs each value under the innermost open container, with fromToken turning the token into a
 * node. Objects hold keys and items as parallel vectors, so keys[i] names items[i], and Set and
 * Erase change both together. Writing recurses over the same tree.
 */
#include "agentfiles/spelled_json.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "base/json.h"
#include "base/json_tokens.h"
#include "base/text.h"

namespace velmor::agentfiles {

namespace spelled_json {

constexpr std::size_t kMaxDepth = 1000;

bool equalFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A leaf of the token, or a fresh container.
SpelledJSON fromToken(base::JSONToken& t) {
  using K = base::JSONTokenKind;
  switch (t.kind) {
    case K::BeginObject: return SpelledJSON::Object();
    case K::BeginArray: return SpelledJSON::Array();
    case K::String: return SpelledJSON::String(std::move(t.text));
    case K::Number: return SpelledJSON::Number(std::move(t.text));
    case K::True: return SpelledJSON{.kind = SpelledJSON::Kind::True};
    case K::False: return SpelledJSON{.kind = SpelledJSON::Kind::False};
    // ParseSpelled has already dealt with End, closers and keys, so what lands here becomes the
    // default Null.
    default: return SpelledJSON{};
  }
}

void write(std::string& out, const SpelledJSON& v) {
  using K = SpelledJSON::Kind;
  switch (v.kind) {
    case K::Null: out += "null"; return;
    case K::True: out += "true"; return;
    case K::False: out += "false"; return;
    case K::Number: out += v.text; return;
    case K::String: base::AppendQuoted(out, v.text, true); return;
    case K::Array:
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        write(out, v.items[i]);
      }
      out += ']';
      return;
    case K::Object: {
      std::vector<std::size_t> order(v.keys.size());
      std::iota(order.begin(), order.end(), std::size_t{0});
      // Sorts indexes rather than the keys, so that each key still finds its value: keys b, a give
      // the order 1, 0, and v stays unchanged.
      std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return v.keys[a] < v.keys[b]; });
      out += '{';
      for (std::size_t n = 0; n < order.size(); ++n) {
        if (n > 0) out += ',';
        base::AppendQuoted(out, v.keys[order[n]], true);
        out += ':';
        write(out, v.items[order[n]]);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace spelled_json

const SpelledJSON* SpelledJSON::Find(std::string_view key) const {
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return &items[i];
  return nullptr;
}

SpelledJSON* SpelledJSON::Find(std::string_view key) {
  return const_cast<SpelledJSON*>(std::as_const(*this).Find(key));
}

const SpelledJSON* SpelledJSON::FindFolded(std::string_view key) const {
  // The whole object is searched for the exact spelling first: with Name stored before name, a
  // lookup of name gives the second.
  if (const SpelledJSON* exact = Find(key)) return exact;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (spelled_json::equalFolded(keys[i], key)) return &items[i];
  return nullptr;
}

void SpelledJSON::Set(std::string_view key, SpelledJSON value) {
  // A repeated key overwrites the value at its first position, which keeps keys unique.
  if (SpelledJSON* old = Find(key)) {
    *old = std::move(value);
    return;
  }
  keys.emplace_back(key);
  items.push_back(std::move(value));
}

void SpelledJSON::Erase(std::string_view key) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] != key) continue;
    keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(i));
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

base::Result<SpelledJSON> ParseSpelled(std::string_view text) {
  base::JSONTokenizer tokens(text);
  SpelledJSON root;
  // The open containers, innermost last, and the key each waits to fill.
  std::vector<SpelledJSON*> open;
  std::vector<std::string> pending_key;
  bool have_root = false;
  base::JSONToken t;
  while (true) {
    VELMOR_TRY(tokens.Read(t));
    using K = base::JSONTokenKind;
    if (t.kind == K::End) return base::Fail("unexpected end of JSON input");
    if (t.kind == K::EndObject || t.kind == K::EndArray) {
      open.pop_back();
      pending_key.pop_back();
      if (open.empty()) break;
      continue;
    }
    if (t.kind == K::String && t.key) {
      pending_key.back() = std::move(t.text);
      continue;
    }
    bool container = t.kind == K::BeginObject || t.kind == K::BeginArray;
    // Checked before the container is opened: with 1000 already open, the next one fails. This
    // also bounds the recursion of write for parsed trees.
    if (container && open.size() >= spelled_json::kMaxDepth) return base::Fail("exceeded max depth");
    SpelledJSON value = spelled_json::fromToken(t);
    SpelledJSON* placed;
    if (!have_root) {
      root = std::move(value);
      have_root = true;
      placed = &root;
    } else if (open.back()->is(SpelledJSON::Kind::Array)) {
      open.back()->items.push_back(std::move(value));
      placed = &open.back()->items.back();
    } else {
      open.back()->Set(pending_key.back(), std::move(value));
      // Set may have overwritten an earlier value or appended a new one, so the place is looked
      // up.
      placed = open.back()->Find(pending_key.back());
    }
    if (container) {
      // The pointers in open stay valid because only the innermost container's vectors grow; those
      // that hold it and its ancestors are left alone until it closes.
      open.push_back(placed);
      // Keeps both stacks the same height; an array's slot stays unused.
      pending_key.emplace_back();
    } else if (open.empty()) {
      break;
    }
  }
  VELMOR_TRY(tokens.Finish());
  return root;
}

std::string WriteSpelledSorted(const SpelledJSON& value) {
  std::string out;
  spelled_json::write(out, value);
  return out;
}

}  // namespace velmor::agentfiles
