// Reading ziruvovod.yaml: the structure walk over the raw node tree, the
// strict decode into the record and the checks of keys that are present
// with empty values.
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/keyset.h"
#include "base/text.h"
#include "base/yaml_tree.h"
#include "manifest/manifest.h"

namespace velmor::manifest {

namespace {

using base::yaml::kNoNode;
using base::yaml::RawDocument;
using base::yaml::RawKind;
using base::yaml::RawNode;

// Calls f(key, value) for each entry of a mapping, in order.
template <class F>
base::Status ForEachEntry(const RawDocument& doc, const RawNode& mapping, F&& f) {
  // The children of a mapping form one sibling chain that alternates key, value, key, value, so
  // each step reads two nodes and continues from the value's sibling.
  for (uint32_t i = mapping.first_child; i != kNoNode;) {
    const RawNode& key = doc.node(i);
    // A last key with no value node after it ends the walk without an error.
    if (key.next_sibling == kNoNode) break;
    const RawNode& value = doc.node(key.next_sibling);
    // The first entry that f refuses stops the walk, and its error goes back to the caller.
    VELMOR_TRY(f(key, value));
    i = value.next_sibling;
  }
  return base::Ok();
}

// ---------------------------------------------------------------- structure

// The keys of one mapping seen so far, for the duplicate check. A few are
// compared one by one; more go into a flat table sized for the mapping at
// the start, by their keyed hash, so that a file of many keys stays linear
// whatever keys it is made of, and no key costs an allocation of its own.
class mappingKeys {
 public:
  // keys must be at least the number of keys that will be added, because the table never grows.
  // With kFew keys or fewer, slots_ stays empty, and that emptiness is what tells Add to use few_.
  mappingKeys(const RawDocument& doc, uint32_t keys) : doc_(doc) {
    if (keys <= kFew) return;
    // The size is the smallest power of two that is at least twice the key count: 9 keys need 18,
    // which gives 32 slots. The power of two lets Add wrap with a mask, and the table being at
    // most half full means a probe always reaches a free slot.
    std::size_t slots = 1;
    while (slots < std::size_t(keys) * 2) slots <<= 1;
    slots_.assign(slots, 0);
  }

  // Adds the key node at index; false when an equal key came before.
  bool Add(uint32_t index) {
    // This is a view into the document's node, so nothing is copied here; the containers hold only
    // node indexes.
    std::string_view key = doc_.node(index).value;
    if (slots_.empty()) {
      for (uint32_t k : few_) {
        if (base::CountedKeyEqual{}(doc_.node(k).value, key)) return false;
      }
      few_.push_back(index);
      return true;
    }
    const uint64_t hash = base::KeyedStringHash{}(key);
    // The upper 32 bits of the hash are stored as a tag, while the low bits choose the first slot
    // to try.
    const uint64_t tag = hash & 0xffffffff00000000ull;
    const std::size_t mask = slots_.size() - 1;
    // Linear probing: a taken slot moves the search to the next one, and the mask wraps it from
    // the last slot to the first. The loop has no end condition of its own and relies on a free
    // slot being there.
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const uint64_t slot = slots_[i];
      if (slot == 0) {
        // One is added to the index so that node 0 with a zero tag does not look like a free slot.
        slots_[i] = tag | (uint64_t(index) + 1);
        return true;
      }
      // The tags are compared first, so the key text is read only when the upper halves agree. The
      // cast keeps the lower half of the slot, and subtracting 1 gives back the node index.
      if ((slot & 0xffffffff00000000ull) == tag &&
          base::CountedKeyEqual{}(doc_.node(static_cast<uint32_t>(slot) - 1).value, key)) {
        return false;
      }
    }
  }

 private:
  // Up to this many keys are compared pairwise, which costs at most 28 comparisons for 8 keys.
  static constexpr uint32_t kFew = 8;
  // Held by reference, so the document must outlive this object.
  const RawDocument& doc_;
  std::vector<uint32_t> few_;
  // Upper half the key's hash, lower half its node index + 1; 0 is free.
  std::vector<uint64_t> slots_;
};

// The path is built only for nodes below a mapping entry; the reader's
// depth bound keeps the recursion shallow.
base::Status SafeNode(const RawDocument& doc, const RawNode& node, const std::string& path) {
  if (node.kind == RawKind::Alias || !node.anchor.empty()) {
    return base::Failf("{}: YAML aliases and anchors are not allowed", path);
  }
  if (node.kind == RawKind::Mapping) {
    // child_count covers keys and values together, so half of it is the number of keys.
    mappingKeys seen(doc, node.child_count / 2);
    std::string childPath;
    for (uint32_t i = node.first_child; i != kNoNode;) {
      const RawNode& key = doc.node(i);
      if (key.next_sibling == kNoNode) break;
      const RawNode& value = doc.node(key.next_sibling);
      // This comes before the duplicate check, which compares keys by their scalar text.
      if (key.kind != RawKind::Scalar) return base::Failf("{}: mapping keys must be strings", path);
      if (!seen.Add(i)) return base::Failf("{}: duplicate field {}", path, base::Quote(key.value));
      // A plain scalar value without an anchor has nothing left to check, so neither the path nor
      // the recursion is spent on it. An alias is not a Scalar and therefore does go down and is
      // refused there.
      if (value.kind != RawKind::Scalar || !value.anchor.empty()) {
        // The string is reused between entries and rebuilt from path each time: "manifest" and the
        // key runtime give "manifest.runtime".
        childPath.assign(path).append(".").append(key.value);
        VELMOR_TRY(SafeNode(doc, value, childPath));
      }
      i = value.next_sibling;
    }
    return base::Ok();
  }
  // Sequence items keep the path of their sequence without an index, so a fault inside any entry
  // of uses is reported under "manifest.uses".
  for (const RawNode& child : doc.Children(node)) VELMOR_TRY(SafeNode(doc, child, path));
  return base::Ok();
}

// ---------------------------------------------------------------- decoding

// Decodes the record from the tree, refusing keys the record does not
// define and values of the wrong kind.
struct ManifestDecoder {
  const RawDocument& doc;

const char* KindName(const RawNode& n) {
  switch (n.kind) {
    case RawKind::Scalar: return "a scalar";
    case RawKind::Sequence: return "a sequence";
    case RawKind::Mapping: return "a mapping";
    case RawKind::Alias: return "an alias";
  }
  return "a node";
}

base::Error DecodeError(const RawNode& n, std::string_view text) {
  return base::Error::New(fmt::format("yaml: line {}: {}", n.line, text));
}

// For a list given as the name of a use, the text after the line number reads: cannot decode a
// sequence into uses.name (a string).
base::Error WrongKind(const RawNode& n, std::string_view field, std::string_view want) {
  return DecodeError(n, fmt::format("cannot decode {} into {} ({})", KindName(n), field, want));
}

// Tags beyond the core schema would change what a value means.
base::Status CheckTag(const RawNode& n) {
  // No tag, or the bare "!", is accepted for every kind of node.
  if (n.tag.empty() || n.tag == "!") return base::Ok();
  if (n.tag.starts_with("tag:yaml.org,2002:")) {
    // 18 is the length of the prefix "tag:yaml.org,2002:". Only the name of the tag is checked
    // here, not whether it suits the node; the kind is left to the calling decoder.
    std::string_view t = n.tag.substr(18);
    if (t == "str" || t == "int" || t == "bool" || t == "null" || t == "float" || t == "map" || t == "seq") {
      return base::Ok();
    }
  }
  return base::Fail(DecodeError(n, fmt::format("unsupported tag {}", base::Quote(n.tag))));
}

base::Status DecodeString(const RawNode& n, std::string_view field, std::string& out) {
  VELMOR_TRY(CheckTag(n));
  // An explicit null succeeds and clears out, so it replaces any default, whereas an absent key
  // never gets here and leaves the default alone. ValidatePresentFields later refuses the emptied
  // value for some fields.
  if (n.IsNull()) {
    out.clear();
    return base::Ok();
  }
  if (n.kind != RawKind::Scalar) return base::Fail(WrongKind(n, field, "a string"));
  // The scalar's text is taken with no numeric conversion, so an unquoted version 1.20 keeps its
  // final zero.
  out.assign(n.value);
  return base::Ok();
}

base::Status DecodeBool(const RawNode& n, std::string_view field, bool& out) {
  VELMOR_TRY(CheckTag(n));
  if (n.IsNull()) {
    out = false;
    return base::Ok();
  }
  // A scalar tagged "!" or as a string is text and not a boolean, so !!str yes is refused instead
  // of being read as true.
  if (n.kind == RawKind::Scalar && n.tag != "!" && n.tag != "tag:yaml.org,2002:str") {
    // Only these exact spellings match; mixed case such as "yES" and numbers such as 1 fall
    // through to the error.
    static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
    static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "n", "N", "no",
                                                  "No",    "NO",    "off",   "Off", "OFF"};
    for (auto w : kTrue) {
      // The comma operator stores the result first and then yields Ok as the returned value.
      if (n.value == w) return (out = true), base::Ok();
    }
    for (auto w : kFalse) {
      if (n.value == w) return (out = false), base::Ok();
    }
  }
  return base::Fail(WrongKind(n, field, "a boolean"));
}

base::Status DecodeStrings(const RawNode& n, std::string_view field, std::vector<std::string>& out) {
  VELMOR_TRY(CheckTag(n));
  // Clearing before the null check makes a null list come out as an empty one.
  out.clear();
  if (n.IsNull()) return base::Ok();
  if (n.kind != RawKind::Sequence) return base::Fail(WrongKind(n, field, "a list of strings"));
  out.reserve(n.child_count);
  for (const RawNode& item : doc.Children(n)) {
    std::string s;
    // A null item becomes an empty string and still takes its place in the list. A bad item is
    // reported under the name of the whole list, with the item's own line.
    VELMOR_TRY(DecodeString(item, field, s));
    out.push_back(std::move(s));
  }
  return base::Ok();
}

// Walks the keys of a mapping, handing each to field(); a key field() does
// not know is an error.
template <class F>
base::Status DecodeMapping(const RawNode& n, std::string_view field, std::string_view type, F&& decodeField) {
  VELMOR_TRY(CheckTag(n));
  // A null mapping counts as one with no entries: decodeField is never called and the record's
  // fields keep what they had.
  if (n.IsNull()) return base::Ok();
  if (n.kind != RawKind::Mapping) return base::Fail(WrongKind(n, field, "a mapping"));
  return ForEachEntry(doc, n, [&](const RawNode& key, const RawNode& value) -> base::Status {
    // decodeField answers in two ways: its status tells whether the value decoded, and it clears
    // known when the key is not one of its own. It returns Ok in that case, so the error for an
    // unknown key is made here, at the key's line.
    bool known = true;
    VELMOR_TRY(decodeField(key.value, value, known));
    if (!known) {
      return base::Fail(DecodeError(key, fmt::format("field {} not found in type {}", key.value, type)));
    }
    return base::Ok();
  });
}

base::Status DecodeUse(const RawNode& n, Use& u) {
  return DecodeMapping(n, "uses", "manifest.Use", [&](std::string_view k, const RawNode& v, bool& known) {
    if (k == "name") return DecodeString(v, "uses.name", u.Name);
    if (k == "version") return DecodeString(v, "uses.version", u.Version);
    if (k == "path") return DecodeString(v, "uses.path", u.Path);
    known = false;
    return base::Ok();
  });
}

base::Status DecodeUses(const RawNode& n, std::vector<Use>& out) {
  VELMOR_TRY(CheckTag(n));
  out.clear();
  if (n.IsNull()) return base::Ok();
  if (n.kind != RawKind::Sequence) return base::Fail(WrongKind(n, "uses", "a list"));
  for (const RawNode& item : doc.Children(n)) {
    // A fresh Use for each item keeps fields of the previous one from carrying over. A null item
    // is kept too, as a Use with its default fields.
    Use u;
    VELMOR_TRY(DecodeUse(item, u));
    out.push_back(std::move(u));
  }
  return base::Ok();
}

// Each level of the record has its own lambda and its own flag (known, kn, kn3), so an unknown key
// is reported against the type of the mapping it stands in. Keys may come in any order, and an
// absent key leaves its field at the default.
base::Status DecodeManifest(const RawNode& root, Manifest& m) {
  return DecodeMapping(root, "manifest", "manifest.Manifest", [&](std::string_view k, const RawNode& v, bool& known) {
    if (k == "name") return DecodeString(v, "name", m.Name);
    if (k == "version") return DecodeString(v, "version", m.Version);
    if (k == "description") return DecodeString(v, "description", m.Description);
    if (k == "uses") return DecodeUses(v, m.Uses);
    if (k == "requires") return DecodeStrings(v, "requires", m.Requires);
    if (k == "triggers") {
      return DecodeMapping(v, "triggers", "manifest.Triggers", [&](std::string_view k2, const RawNode& v2, bool& kn) {
        if (k2 == "manual") return DecodeBool(v2, "triggers.manual", m.Triggers.Manual);
        if (k2 == "files_changed") return DecodeStrings(v2, "triggers.files_changed", m.Triggers.FilesChanged);
        kn = false;
        return base::Ok();
      });
    }
    if (k == "detection") {
      auto& d = m.Detection;
      return DecodeMapping(v, "detection", "manifest.Detection", [&](std::string_view k2, const RawNode& v2, bool& kn) {
        if (k2 == "scope") return DecodeString(v2, "detection.scope", d.Scope);
        if (k2 == "files") return DecodeStrings(v2, "detection.files", d.Files);
        if (k2 == "repository_files") return DecodeStrings(v2, "detection.repository_files", d.RepositoryFiles);
        if (k2 == "change_types") return DecodeStrings(v2, "detection.change_types", d.ChangeTypes);
        if (k2 == "entrypoint") return DecodeString(v2, "detection.entrypoint", d.Entrypoint);
        kn = false;
        return base::Ok();
      });
    }
    if (k == "runtime") {
      auto& r = m.Runtime;
      return DecodeMapping(v, "runtime", "manifest.Runtime", [&](std::string_view k2, const RawNode& v2, bool& kn) {
        if (k2 == "name") return DecodeString(v2, "runtime.name", r.Name);
        if (k2 == "image") return DecodeString(v2, "runtime.image", r.Image);
        if (k2 == "version") return DecodeString(v2, "runtime.version", r.Version);
        if (k2 == "command") return DecodeStrings(v2, "runtime.command", r.Command);
        kn = false;
        return base::Ok();
      });
    }
    if (k == "permissions") {
      auto& p = m.Permissions;
      return DecodeMapping(v, "permissions", "manifest.Permissions",
                           [&](std::string_view k2, const RawNode& v2, bool& kn) -> base::Status {
        if (k2 == "filesystem") {
          return DecodeMapping(v2, "permissions.filesystem", "manifest.FilesystemPermissions",
                               [&](std::string_view k3, const RawNode& v3, bool& kn3) {
            if (k3 == "read") return DecodeStrings(v3, "permissions.filesystem.read", p.Filesystem.Read);
            if (k3 == "write") return DecodeStrings(v3, "permissions.filesystem.write", p.Filesystem.Write);
            kn3 = false;
            return base::Ok();
          });
        }
        if (k2 == "network") {
          // Network has three states: unset, false and true. Null has to be caught before
          // DecodeBool, which would turn it into false; the tag is still checked.
          if (v2.IsNull()) {
            p.Network.reset();
            return CheckTag(v2);
          }
          bool b = false;
          VELMOR_TRY(DecodeBool(v2, "permissions.network", b));
          // Assigned only after the decode succeeded, so a refused value does not mark the field
          // as set.
          p.Network = b;
          return base::Ok();
        }
        if (k2 == "model") return DecodeBool(v2, "permissions.model", p.Model);
        if (k2 == "environment") {
          return DecodeMapping(v2, "permissions.environment", "manifest.EnvironmentPermissions",
                               [&](std::string_view k3, const RawNode& v3, bool& kn3) {
            if (k3 == "allow") return DecodeStrings(v3, "permissions.environment.allow", p.Environment.Allow);
            kn3 = false;
            return base::Ok();
          });
        }
        if (k2 == "enforcement") return DecodeString(v2, "permissions.enforcement", p.Enforcement);
        kn = false;
        return base::Ok();
      });
    }
    if (k == "findings") {
      return DecodeMapping(v, "findings", "manifest.Findings", [&](std::string_view k2, const RawNode& v2, bool& kn) {
        if (k2 == "format") return DecodeString(v2, "findings.format", m.Findings.Format);
        kn = false;
        return base::Ok();
      });
    }
    known = false;
    return base::Ok();
  });
}
};

// ---------------------------------------------------------------- present fields

const RawNode* FieldNode(const RawDocument& doc, const RawNode* mapping, std::string_view key) {
  // Accepting a null mapping lets lookups be chained: with no detection section, the search for
  // its scope simply finds nothing.
  if (mapping == nullptr || mapping->kind != RawKind::Mapping) return nullptr;
  for (uint32_t i = mapping->first_child; i != kNoNode;) {
    const RawNode& k = doc.node(i);
    if (k.next_sibling == kNoNode) break;
    const RawNode& v = doc.node(k.next_sibling);
    // The first match is the only one, since SafeNode has already refused duplicate keys. The
    // pointer refers into the document and must not outlive it.
    if (k.value == key) return &v;
    i = v.next_sibling;
  }
  return nullptr;
}

// The record alone cannot tell a key that was left out from one written with an empty value, so
// presence is read from the tree and emptiness from the decoded record. It must therefore run
// after DecodeManifest, on the same root.
base::Status ValidatePresentFields(const RawDocument& doc, const RawNode& root, const Manifest& m) {
  // The lambda hides the function of the same name, so the qualified name is needed to reach the
  // function.
  auto FieldNode = [&](const RawNode* mapping, std::string_view key) { return manifest::FieldNode(doc, mapping, key); };
  auto HasField = [&](const RawNode* mapping, std::string_view key) { return FieldNode(mapping, key) != nullptr; };
  // DecodeStrings lets a null through as an empty list; here a bare "requires:" is refused, while
  // "requires: []" passes.
  if (const RawNode* requiresNode = FieldNode(&root, "requires"); requiresNode && requiresNode->kind != RawKind::Sequence) {
    return base::Fail("manifest requires must be a list");
  }
  if (HasField(&root, "version") && m.Version.empty()) {
    return base::Fail("manifest version must not be empty when present");
  }
  if (const RawNode* runtime = FieldNode(&root, "runtime")) {
    if (HasField(runtime, "name") && m.Runtime.Name.empty()) {
      return base::Fail("manifest runtime.name must not be empty when present");
    }
    if (HasField(runtime, "image") && m.Runtime.Image.empty()) {
      return base::Fail("manifest runtime.image must not be empty when present");
    }
    if (HasField(runtime, "version") && m.Runtime.Version.empty()) {
      return base::Fail("manifest runtime.version must not be empty when present");
    }
  }
  if (HasField(FieldNode(&root, "detection"), "scope") && m.Detection.Scope.empty()) {
    return base::Fail("manifest detection.scope must not be empty when present");
  }
  if (HasField(FieldNode(&root, "findings"), "format") && m.Findings.Format.empty()) {
    return base::Fail("manifest findings.format must not be empty when present");
  }
  return base::Ok();
}

// Marks failures of the YAML reader and of ManifestDecoder. Errors from SafeNode and
// ValidatePresentFields are returned without this prefix.
base::Error DecodeFailure(const base::Error& e) {
  return base::Error::Wrapf(e, "decode manifest YAML: " + e.message());
}

}  // namespace

// Reads one document, checks its structure, makes sure no second document follows, decodes the
// record, and then validates it. The first failing step decides the error, and no partly filled
// Manifest is returned.
base::Result<Manifest> Parse(std::string_view data) {
  // Checked before the reader gets the data; a file of exactly kMaxManifestBytes is still
  // accepted.
  if (data.size() > kMaxManifestBytes) {
    return base::Failf("ziruvovod.yaml is too large: {} bytes exceeds {} bytes", data.size(), kMaxManifestBytes);
  }
  base::yaml::RawReader reader(data);
  auto first = reader.Next();
  // Next has two layers of result: an error for a failed read, and an empty value when there is no
  // further document.
  if (!first) return base::Fail(DecodeFailure(first.error()));
  if (!first->has_value()) return base::Fail(DecodeFailure(base::yaml::ErrNoDocument()));
  // doc and root refer into first, so first has to stay alive until the last check of the tree is
  // done.
  const RawDocument& doc = **first;
  const RawNode& root = doc.root();
  // This has to come before decoding: with duplicate keys, the later value would silently replace
  // the earlier one in the record.
  VELMOR_TRY(SafeNode(doc, root, "manifest"));
  // The reader is asked once more, so both a second document and a read error after the first one
  // make the whole manifest fail.
  auto second = reader.Next();
  if (!second) return base::Fail(DecodeFailure(second.error()));
  if (second->has_value()) return base::Fail("manifest must contain one YAML document");

  // The record is decoded from the tree of the first document: the same
  // bytes from the same start, without a second scan of the text.
  Manifest m;
  if (auto st = ManifestDecoder{doc}.DecodeManifest(root, m); !st) return base::Fail(DecodeFailure(st.error()));
  VELMOR_TRY(ValidatePresentFields(doc, root, m));
  VELMOR_TRY(m.Validate());
  // An empty image has no reference to canonicalize. Otherwise the canonical form replaces the
  // written one, so callers see only that form.
  if (!m.Runtime.Image.empty()) {
    auto canonical = CanonicalRuntimeImage(m.Runtime.Image);
    if (!canonical) {
      return base::Fail(base::Error::Wrapf(
          canonical.error(), "manifest runtime.image: canonicalize reference: " + canonical.error().message()));
    }
    m.Runtime.Image = std::move(*canonical);
  }
  return m;
}

}  // namespace velmor::manifest
