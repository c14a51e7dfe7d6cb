/*
 * Cuts the program's own entries out of hook tables, TOML files and policy texts, and checks
 * directory paths for links. Hook removal walks events, groups and handlers, asks
 * ResetVelmorCommand about each command line and collects a key for each handler it drops.
 * ResetPatchTable works on the raw text: it scans for the sections to cut, copies the rest byte
 * for byte and appends the replacement as rendered by the toml functions. Only the directory check
 * touches the file system; the other edits work on values in memory and leave writing to the
 * caller.
 */
#include "agentfiles/reset_edits.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentfiles/toml_decode.h"
#include "agentfiles/toml_scan.h"
#include "agentfiles/toml_string.h"
#include "base/files.h"
#include "base/json.h"

namespace velmor::agentfiles {

namespace reset_edits {

// The blanks belong to the match: ownCall puts one before and after each argument, so
// "agent-hooks" does not count. Options may come before "watch hook", but nothing may stand
// between its two words.
constexpr std::array<std::string_view, 2> kOwnHookCommands = {" agent-hook ", " watch hook "};

// Compares the last path component exactly: "/opt/v/velmor" matches, "velmor-node" does not.
bool ownExecutable(std::string_view word) {
  std::size_t slash = word.rfind('/');
  std::string_view name = slash == std::string_view::npos ? word : word.substr(slash + 1);
  return name == "velmor" || name == "velmor-beta";
}

// Tries the first word as the executable, or each word in turn after env, since assignments may
// precede the real command. For env A=1 velmor-beta agent-hook the third word matches and the text
// searched is " agent-hook ".
bool ownCall(const std::vector<std::string>& words) {
  if (words.empty()) return false;
  std::size_t examined = words[0] == "env" ? words.size() : 1;
  for (std::size_t k = 0; k < examined; ++k) {
    if (!ownExecutable(words[k])) continue;
    std::string rest = " ";
    for (std::size_t i = k + 1; i < words.size(); ++i) {
      rest += words[i];
      rest += ' ';
    }
    if (k + 1 == words.size()) rest += ' ';
    for (std::string_view own : kOwnHookCommands) {
      if (rest.find(own) != std::string::npos) return true;
    }
  }
  return false;
}

// Codex keys its hook trust records by these names; the rest of its
// events by their lower-cased name.
std::string trustName(std::string_view event) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kSnake = {{
      {"PreToolUse", "pre_tool_use"},
      {"PostToolUse", "post_tool_use"},
      {"SessionStart", "session_start"},
      {"UserPromptSubmit", "user_prompt_submit"},
      {"PostToolUseFailure", "post_tool_use_failure"},
  }};
  for (const auto& [name, snake] : kSnake) {
    if (name == event) return std::string(snake);
  }
  std::string out(event);
  // tolower is undefined for negative values, which a plain char may hold for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The start of the line holding pos.
std::size_t lineStart(std::string_view text, std::size_t pos) {
  // Searches from one before pos, so that a line break at pos counts as the end of its own line.
  // In "a\nb", pos 1 gives 0 and pos 2 gives 2.
  std::size_t nl = text.rfind('\n', pos == 0 ? 0 : pos - 1);
  if (pos == 0 || nl == std::string_view::npos) return 0;
  return nl + 1;
}

// Just past the line break that ends the line holding pos (the text's end
// on the last line).
std::size_t lineEnd(std::string_view text, std::size_t pos) {
  std::size_t nl = text.find('\n', pos);
  return nl == std::string_view::npos ? text.size() : nl + 1;
}

// ---------------------------------------------------------------- TOML out

base::Result<std::string> tomlValue(const base::JSON& v);

// Writes an object on one line, the form used for objects inside arrays, where tomlTable cannot
// give them a header. {"a":1,"b":{}} becomes { a = 1, b = {} }.
base::Result<std::string> tomlInlineTable(const base::JSON& obj) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : obj.items()) {
    VELMOR_ASSIGN(std::string rendered, tomlValue(value));
    out += first ? " " : ", ";
    first = false;
    out += RenderTomlKey(key);
    out += " = ";
    out += rendered;
  }
  out += first ? "}" : " }";
  return out;
}

base::Result<std::string> tomlValue(const base::JSON& v) {
  switch (v.type()) {
    case base::JSON::value_t::string:
      return RenderTomlString(v.get_ref<const std::string&>());
    case base::JSON::value_t::boolean:
      return std::string(v.get<bool>() ? "true" : "false");
    case base::JSON::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case base::JSON::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case base::JSON::value_t::number_float: {
      std::string s = v.dump();
      // TOML wants a fraction or an exponent on every float.
      if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
      return s;
    }
    case base::JSON::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        VELMOR_ASSIGN(std::string rendered, tomlValue(e));
        if (!first) out += ", ";
        first = false;
        out += rendered;
      }
      return out + "]";
    }
    case base::JSON::value_t::object:
      return tomlInlineTable(v);
    // Null lands here: TOML has none, so a single null at any depth fails the whole rendering
    // instead of being dropped.
    default:
      return base::Fail("toml: a value without a TOML form");
  }
}

// A table as a header with its plain keys, then each sub-table under a
// header of its own, so the result reads like a hand-written file.
base::Status tomlTable(std::string& out, const std::string& header, const base::JSON& table) {
  out += "[" + header + "]\n";
  // Plain keys have to come first: once a sub-table's header is written, a following key would
  // belong to that sub-table. Hence two passes over the same members.
  for (const auto& [key, value] : table.items()) {
    if (value.is_object()) continue;
    VELMOR_ASSIGN(std::string rendered, tomlValue(value));
    out += RenderTomlKey(key) + " = " + rendered + "\n";
  }
  for (const auto& [key, value] : table.items()) {
    if (!value.is_object()) continue;
    VELMOR_TRY(tomlTable(out, header + "." + RenderTomlKey(key), value));
  }
  return base::Ok();
}

// Accepts the two links macOS has at its root, and only when they lead to their own name: "/var"
// to "/private/var" or "private/var".
bool systemLink(const std::string& prefix) {
  if (prefix != "/var" && prefix != "/tmp") return false;
  std::array<char, 64> buf{};
  ssize_t n = ::readlink(prefix.c_str(), buf.data(), buf.size());
  // readlink cuts a long target silently at the buffer's size, so a full buffer may hold only part
  // of it and counts as no match.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return false;
  std::string_view target(buf.data(), static_cast<std::size_t>(n));
  return target == "/private" + prefix || target == "private" + prefix;
}


// One walk over the hooks table serves a settings file read with every
// number as spelled and a TOML table decoded into the kit's JSON value.
bool isArray(const base::JSON& v) { return v.is_array(); }
bool isArray(const SpelledJSON& v) { return v.is(SpelledJSON::Kind::Array); }
bool isObject(const base::JSON& v) { return v.is_object(); }
bool isObject(const SpelledJSON& v) { return v.is(SpelledJSON::Kind::Object); }
std::size_t length(const base::JSON& v) { return v.size(); }
std::size_t length(const SpelledJSON& v) { return v.items.size(); }
base::JSON& element(base::JSON& v, std::size_t i) { return v[i]; }
SpelledJSON& element(SpelledJSON& v, std::size_t i) { return v.items[i]; }
void append(base::JSON& list, base::JSON&& v) { list.push_back(std::move(v)); }
void append(SpelledJSON& list, SpelledJSON&& v) { list.items.push_back(std::move(v)); }
// The argument only picks the overload, so that the template gets a list of its own document type.
base::JSON emptyList(const base::JSON&) { return base::JSON::array(); }
SpelledJSON emptyList(const SpelledJSON&) { return SpelledJSON::Array(); }
base::JSON* member(base::JSON& v, std::string_view key) {
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}
SpelledJSON* member(SpelledJSON& v, std::string_view key) { return v.Find(key); }
// A command that is missing or no string reads as empty, and the handler is kept. The view points
// into handler, so it must be used before the handler is moved.
std::string_view commandOf(base::JSON& handler) {
  const base::JSON* c = member(handler, "command");
  return c != nullptr && c->is_string() ? std::string_view(c->get_ref<const std::string&>()) : std::string_view();
}
std::string_view commandOf(SpelledJSON& handler) {
  const SpelledJSON* c = handler.Find("command");
  return c != nullptr && c->is(SpelledJSON::Kind::String) ? std::string_view(c->text) : std::string_view();
}
template <class Fn>
void eachMember(base::JSON& table, Fn fn) {
  for (auto& [key, value] : table.items()) fn(key, value);
}
template <class Fn>
void eachMember(SpelledJSON& table, Fn fn) {
  for (std::size_t i = 0; i < table.keys.size(); ++i) fn(table.keys[i], table.items[i]);
}
void erase(base::JSON& table, const std::string& key) { table.erase(key); }
void erase(SpelledJSON& table, const std::string& key) { table.Erase(key); }

// Rebuilds each event's list from the handlers to keep, moving them out of the old one, which is
// why an error half way leaves the table partly emptied. A group without handlers is dropped even
// if it was empty from the start, and so is an event without groups.
template <class Doc>
base::Result<ResetHookRemoval> removeHookGroups(Doc& table, std::string_view path) {
  ResetHookRemoval out;
  if (!isObject(table)) return base::Fail("unsupported hook layout");
  // Erased only after the walk, since erasing during it would upset the iterator or the indexes
  // that eachMember runs on.
  std::vector<std::string> emptied;
  base::Status failed = base::Ok();
  eachMember(table, [&](const std::string& event, Doc& value) {
    // eachMember cannot be stopped early, so later events are passed over here and the first error
    // is the one returned.
    if (!failed || event == "state") return;
    if (!isArray(value)) {
      failed = base::Failf("unsupported hook layout: {}", event);
      return;
    }
    std::string trust = trustName(event);
    Doc groups = emptyList(value);
    for (std::size_t g = 0; g < length(value); ++g) {
      Doc& group = element(value, g);
      if (!isObject(group)) {
        failed = base::Fail("invalid hook group");
        return;
      }
      Doc* handlers = member(group, "hooks");
      if (handlers == nullptr || !isArray(*handlers)) {
        failed = base::Fail("invalid hook handlers");
        return;
      }
      Doc kept = emptyList(value);
      for (std::size_t h = 0; h < length(*handlers); ++h) {
        Doc& handler = element(*handlers, h);
        if (!isObject(handler)) {
          failed = base::Fail("invalid hook handler");
          return;
        }
        if (ResetVelmorCommand(commandOf(handler))) {
          ++out.removed;
          // g and h are positions in the table as given, not in the rebuilt lists: if groups 1 and
          // 2 both begin with our handler, the keys end in 1:0 and 2:0 although group 1 is gone.
          out.trust_keys.push_back(fmt::format("{}:{}:{}:{}", path, trust, g, h));
        } else {
          append(kept, std::move(handler));
        }
      }
      if (length(kept) == 0) continue;
      *handlers = std::move(kept);
      // handlers points into group, so the kept list has to be put back before this move.
      append(groups, std::move(group));
    }
    if (length(groups) == 0) {
      emptied.push_back(event);
    } else {
      value = std::move(groups);
    }
  });
  VELMOR_TRY(failed);
  for (const std::string& event : emptied) erase(table, event);
  return out;
}

}  // namespace reset_edits

// Joins the parts as the shell would: 'a b'c gives "a bc". One part known only at run time empties
// the whole word, so $DIR/velmor is not taken for our executable.
std::string ResetShellLiteral(const shellsyntax::Tree& tree, shellsyntax::NodeId word) {
  std::string out;
  for (shellsyntax::NodeId id : tree.Parts(word)) {
    const shellsyntax::Node& part = tree.node(id);
    switch (part.part) {
      case shellsyntax::PartKind::kLiteral:
      case shellsyntax::PartKind::kSingleQuoted:
        out += part.text;
        break;
      case shellsyntax::PartKind::kDoubleQuoted: {
        shellsyntax::Literal inner = shellsyntax::LiteralParts(tree, tree.Parts(id));
        if (!inner.literal) return {};
        out += inner.text;
        break;
      }
      case shellsyntax::PartKind::kOther:
        return {};
    }
  }
  return out;
}

// Tests each call in the tree, so a hook inside a list or a command substitution is found too. A
// script passed as one quoted word, as in sh -c 'velmor watch hook', is not parsed again and does
// not match.
bool ResetVelmorCommand(std::string_view command_line) {
  base::Context ctx = base::Context::Background();
  shellsyntax::Budget budget = shellsyntax::Budget::Default();
  auto tree = shellsyntax::Parse(ctx, command_line, budget);
  if (!tree) return false;
  bool own = false;
  tree->Walk([&](shellsyntax::NodeId id) {
    // Keeps a later call from overwriting a match, as printf would in velmor watch hook || printf
    // '{}'.
    if (own) return false;
    if (tree->node(id).kind == shellsyntax::Kind::kCall) {
      std::vector<std::string> words;
      for (shellsyntax::NodeId w : tree->Words(id)) words.push_back(ResetShellLiteral(*tree, w));
      own = reset_edits::ownCall(words);
    }
    return !own;
  });
  return own;
}

base::Result<ResetHookRemoval> ResetHookGroups(SpelledJSON& table, std::string_view path) {
  return reset_edits::removeHookGroups(table, path);
}

base::Result<ResetHookRemoval> ResetHookGroups(base::JSON& table, std::string_view path) {
  return reset_edits::removeHookGroups(table, path);
}

// Collects the byte ranges to cut, then copies what lies between them. Neighbouring sections of
// the same name share one range, so a comment between [hooks] and [[hooks.Stop]] goes with them,
// while one above another table's header stays.
base::Result<std::string> ResetPatchTable(std::string_view toml, std::string_view name, const base::JSON& replacement) {
  struct Span {
    std::size_t begin;
    std::size_t end;
  };
  std::vector<Span> spans;
  bool open = false;
  bool matched = false;
  // Where the open section's last expression ends: comments and blank lines
  // after it stand above the next header and belong to that table.
  std::size_t last = 0;
  base::Status scanned = ScanToml(toml, [&](const TomlExpr& e) {
    bool header = e.kind == TomlExprKind::kTable || e.kind == TomlExprKind::kArrayTable;
    if (header) {
      std::size_t start = reset_edits::lineStart(toml, e.line.begin);
      bool ours = !e.key.empty() && e.key.front() == name;
      if (open && !ours) {
        spans.back().end = last;
        open = false;
      }
      if (ours) {
        matched = true;
        if (!open) spans.push_back({start, toml.size()});
        open = true;
      }
    }
    // A value may run over several lines, so the line it ends on counts as well; otherwise the
    // rest of a long array would stay behind.
    if (open) last = std::max({last, e.line.end, reset_edits::lineEnd(toml, e.value_span.end)});
    return true;
  });
  VELMOR_TRY(scanned);
  if (open) spans.back().end = std::max(last, spans.back().begin);
  VELMOR_ASSIGN(base::JSON doc, DecodeTomlJSON(toml));
  // The name exists without a header of its own, as in hooks = { Stop = [] } or hooks.Stop = [],
  // so there is no section to cut.
  if (!matched && doc.contains(std::string(name))) {
    return base::Failf("unsupported inline {} layout; manual cleanup required", name);
  }
  std::string out;
  std::size_t copied = 0;
  for (const Span& s : spans) {
    out.append(toml.substr(copied, s.begin - copied));
    copied = s.end;
  }
  out.append(toml.substr(copied));
  if (replacement.is_object() && !replacement.empty()) {
    // Ends the last kept line if it had no line break, and otherwise leaves a blank line above the
    // new header.
    out += '\n';
    VELMOR_TRY(reset_edits::tomlTable(out, RenderTomlKey(name), replacement));
  }
  // The result is pieced together from text, so it is checked as a whole before a caller can write
  // it to disk.
  VELMOR_TRY(ValidateToml(out));
  return out;
}

// Takes the third line from each heading as the scope and cuts only where the rendering of that
// scope matches the text byte for byte. The loop ends because a cut shortens the text and a
// mismatch moves pos past the heading.
ResetPolicies ResetRemovePolicies(std::string_view text, const PolicyBlockRenderer& render) {
  static constexpr std::string_view kHeading = "Velmor repository review authorization\n";
  ResetPolicies out{std::string(text), 0};
  std::size_t pos = 0;
  while (true) {
    std::size_t at = out.text.find(kHeading, pos);
    if (at == std::string::npos) break;
    std::string_view rest = std::string_view(out.text).substr(at);
    std::size_t first = rest.find('\n');
    std::size_t second = rest.find('\n', first + 1);
    std::size_t third = second == std::string_view::npos ? second : rest.find('\n', second + 1);
    // Without three complete lines there is no scope to render, and a later heading would have
    // fewer still.
    if (third == std::string_view::npos) break;
    std::optional<std::string> block = render(rest.substr(second + 1, third - second - 1));
    // An empty rendering would match anywhere and cut nothing, and the same heading would be found
    // again forever.
    if (block && !block->empty() && rest.starts_with(*block)) {
      out.text.erase(at, block->size());
      ++out.removed;
      // The text after the block has moved up to at, so a second block directly behind it is found
      // there.
      pos = at;
    } else {
      pos = at + kHeading.size();
    }
  }
  return out;
}

base::Status ResetCheckDirectory(const std::string& path) {
  if (path.empty()) return base::Fail(base::Error::Errno("lstat", path, ENOENT));
  bool absolute = path.starts_with('/');
  // Each prefix from the top down, so the link named is the outermost.
  std::vector<std::string> prefixes;
  std::string prefix = absolute ? "" : ".";
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string_view part = std::string_view(path).substr(i, j - i);
    // Doubled slashes and "." add no component: /a//b/./c is checked as /a, /a/b and /a/b/c.
    if (!part.empty() && part != ".") {
      prefix += "/";
      prefix += part;
      prefixes.push_back(prefix);
    }
    i = j + 1;
  }
  if (!absolute && !prefixes.empty()) {
    // Takes the leading "./" off again, so that a/b is checked and reported as a and a/b.
    for (std::string& p : prefixes) p.erase(0, 2);
  }
  for (const std::string& p : prefixes) {
    // A missing component returns the system's error, which a caller can tell from a refusal.
    VELMOR_ASSIGN(struct stat st, base::Lstat(p));
    if (S_ISDIR(st.st_mode)) continue;
    if (S_ISLNK(st.st_mode) && absolute && reset_edits::systemLink(p)) continue;
    return base::Failf("not a regular directory: {}", p);
  }
  return base::Ok();
}

}  // namespace velmor::agentfiles
