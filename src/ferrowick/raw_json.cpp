/*
 * Finds the parts of a JSON text by scanning for where they end, without decoding or copying. The
 * string and value helpers take a start position and return the one just past the item, or kBad
 * when the text ends first; the two public functions chain them. Results are views into the
 * caller's text and are valid only as long as it is.
 */
#include "ferrowick/raw_json.h"

#include <string>

namespace velmor::ferrowick {

namespace {

constexpr size_t kBad = std::string_view::npos;

size_t rawSkipSpace(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// End of the string starting at i (the opening quote).
size_t rawSkipString(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      // Skips the escaped character, so the inner quote of "a\"b" does not end the string.
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return kBad;
}

// End of the value starting at i. Nesting is tracked by a counter only:
// the text is known to be valid JSON, so brackets always match.
size_t rawSkipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return kBad;
  if (t[i] == '"') return rawSkipString(t, i);
  if (t[i] != '{' && t[i] != '[') {
    // Numbers, true, false and null have no closing mark, so they run to the next delimiter or the
    // end of the text.
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' &&
           t[i] != '\n' && t[i] != '\r') {
      ++i;
    }
    return i;
  }
  int depth = 0;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c == '"') {
      i = rawSkipString(t, i);
      if (i == kBad) return kBad;
      // The loop's ++i follows; without this step back, a bracket right after the string would be
      // missed.
      --i;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return kBad;
}

std::string_view rawTrim(std::string_view t) {
  size_t b = rawSkipSpace(t, 0);
  size_t e = t.size();
  while (e > b && (t[e - 1] == ' ' || t[e - 1] == '\t' || t[e - 1] == '\n' || t[e - 1] == '\r')) --e;
  return t.substr(b, e - b);
}

}  // namespace

std::optional<std::string_view> rawJSONMember(std::string_view object, std::string_view key) {
  std::string_view t = rawTrim(object);
  if (t.empty() || t[0] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  size_t i = rawSkipSpace(t, 1);
  while (i < t.size() && t[i] == '"') {
    size_t keyEnd = rawSkipString(t, i);
    if (keyEnd == kBad) return std::nullopt;
    // The key as written, without its quotes: for {"id":1}, i is 1 and keyEnd is 5, giving length
    // 2.
    std::string_view k = t.substr(i + 1, keyEnd - i - 2);
    i = rawSkipSpace(t, keyEnd);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    i = rawSkipSpace(t, i + 1);
    size_t end = rawSkipValue(t, i);
    if (end == kBad) return std::nullopt;
    if (k == key) found = t.substr(i, end - i);
    i = rawSkipSpace(t, end);
    if (i < t.size() && t[i] == ',') i = rawSkipSpace(t, i + 1);
  }
  return found;
}

std::vector<std::string_view> rawJSONElements(std::string_view array) {
  std::vector<std::string_view> out;
  std::string_view t = rawTrim(array);
  if (t.empty() || t[0] != '[') return out;
  size_t i = rawSkipSpace(t, 1);
  while (i < t.size() && t[i] != ']') {
    size_t end = rawSkipValue(t, i);
    // Drops the elements found so far, so a caller never gets a partial list.
    if (end == kBad) return {};
    out.push_back(t.substr(i, end - i));
    i = rawSkipSpace(t, end);
    if (i < t.size() && t[i] == ',') i = rawSkipSpace(t, i + 1);
  }
  return out;
}

}  // namespace velmor::ferrowick
