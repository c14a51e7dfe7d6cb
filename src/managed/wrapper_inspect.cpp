/*
 * Sorts an installed wrapper into a state by comparing its exact bytes with what this release
 * would render from the policy the wrapper itself carries, and keeps the deferral of an offer in
 * the store. An inspection reads the front matter, checks the cli range, compares bytes and
 * revisions, and reaches update_available only for a text that matches a rendering of the given
 * history. The capitalised entry points pass the built-in history to the lower-case functions,
 * which accept another one. Deferring and asking for a deferral share nothing but the record file,
 * whose path both derive from the identity.
 */
#include "managed/wrapper_inspect.h"

#include <chrono>

#include "base/crypto.h"
#include "base/files.h"
#include "managed/catalog.h"
#include "managed/instructions.h"
#include "managed/wrapper.h"
#include "runtimeversion/runtimeversion.h"
#include "watch/store_json.h"

namespace velmor::managed {
namespace wrapper_inspect_cpp {

constexpr std::string_view kIncompatibleRangeAction =
    "Use a Velmor release matching the wrapper's velmor-cli-range, or explicitly upgrade the wrapper.";
constexpr std::string_view kModifiedAction =
    "Local skill content differs. Preserve local edits and report the difference; modified content alone is not an "
    "upgrade offer.";
constexpr std::string_view kOfferNeedsNewerCLIAction =
    "Use a CLI matching the offered skill's velmor-cli-range before upgrading the skill. Keep the installed skill "
    "until then.";
// Begins with a space because it is appended straight to the end of the offer.
constexpr std::string_view kAfterAcceptance =
    " After acceptance, run velmor bootstrap upgrade with the same scope. Preserve the update policy.";
constexpr std::string_view kProjectUpdateGuidance =
    "Before applying an accepted update, check which skill files exist in Git HEAD. Update committed skill files on "
    "a separate branch and open a pull request containing only those skill updates. Preserve unrelated changes and "
    "existing local skill edits. Update untracked skill files locally and leave them untracked. Create no pull "
    "request when no changed skill file is committed. If pull-request creation is unavailable, report that the "
    "local update still needs one.";

constexpr auto kDeferral = std::chrono::hours(24);

// The bytes as they are on disk: the comparison is exact, line ends and
// all, so a wrapper that was merely re-saved is not taken for ours.
base::Result<std::string> wrapperBytes(const std::string& path) {
  VELMOR_ASSIGN(base::UniqueFd fd, base::OpenRegularFile(path));
  auto bytes = base::ReadAll(fd.get(), kMaxBootstrapBytes);
  // Only the size error is reworded, since 64 KiB is kMaxBootstrapBytes (65536); other read errors
  // reach the caller as they are.
  if (!bytes && bytes.error().Is(base::ErrTooLarge())) return base::Fail("bootstrap exceeds 64 KiB");
  return bytes;
}

struct DeferralRecord {
  std::string version;
  base::Time until;
};

template <class V, base::RecordOf<DeferralRecord> R>
void JSONFields(V& v, R& d) {
  v("version", d.version);
  v("until", d.until);
}

// An identity such as "project:/repo/.git" contains slashes and a colon, so its digest names the
// file: always 64 hex digits, and no identity can reach outside the directory.
std::string deferralPath(const Store& store, std::string_view identity) {
  return store.root + "/bootstrap-deferrals/" + base::Sha256Hex(identity) + ".json";
}

}  // namespace wrapper_inspect_cpp

std::span<const EarlierBootstrap> PublishedEarlierBootstraps() {
  // No earlier wrapper has been published: every installed wrapper this
  // program wrote is one of the current renderings.
  return {};
}

// Renders every candidate anew from policy and compares whole texts. If either current rendering
// fails the answer is false without trying the history, while an earlier wrapper that fails to
// render is merely skipped.
bool recognizedBootstrap(std::string_view bytes, const Policy& policy, std::span<const EarlierBootstrap> earlier) {
  auto project = BootstrapTextForScope(policy, kProjectScope);
  auto personal = BootstrapTextForScope(policy, kPersonalScope);
  if (!project || !personal) return false;
  if (bytes == *project || bytes == *personal) return true;
  for (const EarlierBootstrap& e : earlier) {
    auto text = bootstrapText(policy, e.tmpl, e.revision, e.range);
    if (text && bytes == *text) return true;
  }
  return false;
}

bool RecognizedBootstrap(std::string_view bytes, const Policy& policy) {
  return recognizedBootstrap(bytes, policy, PublishedEarlierBootstraps());
}

// Any scope other than "personal" gets the repository wording.
std::string BootstrapUpgradeOffer(std::string_view scope) {
  bool personal = scope == kPersonalScope;
  std::string out(UpgradePromptRules());
  out += "\n\nIf the checks above permit an offer, ask the user: ‘A new version of the Velmor skill is available. "
         "Update ";
  out += personal ? "your personal" : "this repository’s";
  out += " skill files now";
  if (!personal) out += ", using a skill-only pull request for committed files";
  out += "? Your current version still works.’ Include the update workflow in the approval question. Present "
         "choices in this order: ‘Update skill (recommended)’, ‘Maybe later’.";
  // The personal guidance is one sentence and continues the line; the project guidance is long and
  // starts its own paragraph.
  out += personal ? " " : "\n\n";
  out += BootstrapUpdateGuidance(scope);
  return out;
}

std::string_view BootstrapUpdateGuidance(std::string_view scope) {
  if (scope == kPersonalScope) return "Apply an accepted personal update locally without creating a pull request.";
  return wrapper_inspect_cpp::kProjectUpdateGuidance;
}

base::Status inspectBootstrap(const std::string& path, std::string_view scope, std::string_view running_version,
                              std::span<const EarlierBootstrap> earlier, BootstrapUpdate& out) {
  using namespace wrapper_inspect_cpp;
  // Filled before anything can fail, so an error still leaves the caller the path, scope and
  // offered release. It also clears whatever a reused record held.
  out = BootstrapUpdate{.path = path,
                        .scope = std::string(scope),
                        .available = std::string(kBootstrapRevision),
                        .cli_range = std::string(kBootstrapCLIRange)};
  Bootstrap installed;
  base::Status read = ReadBootstrap(path, scope, installed);
  // Copied before the result is checked, because a failed read may still have found the revision.
  out.installed = installed.revision;
  if (!read) return read;

  // Pre-release and development builds are checked for content only: their
  // versions order nowhere among releases.
  bool stable = runtimeversion::IsStableVersion(running_version);
  // A wrapper without a range, such as the unversioned legacy one, is not checked here and leaves
  // compatible unset.
  if (!installed.cli_range.empty() && stable) {
    VELMOR_ASSIGN(bool supported, BootstrapSupports(installed.cli_range, running_version));
    out.compatible = supported;
    if (!supported) {
      out.state = "incompatible";
      // The action speaks of the wrapper's own range, so that range replaces the offered one: a
      // wrapper asking for ">=2027.1.1.1" under 2026.11.20.1 reports ">=2027.1.1.1".
      out.cli_range = installed.cli_range;
      out.action = kIncompatibleRangeAction;
      return base::Ok();
    }
  }

  // Rendering with the installed policy keeps a user's choice of channel from counting as an edit.
  VELMOR_ASSIGN(std::string rendered, BootstrapTextForScope(installed.policy, scope));
  VELMOR_ASSIGN(std::string bytes, wrapperBytes(path));
  if (bytes == rendered) {
    out.state = "current";
    return base::Ok();
  }
  // Must come before the modified state: this release cannot render a later revision's text, so
  // differing bytes say nothing about edits there.
  if (!installed.revision.empty() && VersionLess(kBootstrapRevision, installed.revision)) {
    out.state = "newer";
    return base::Ok();
  }
  // The default from here on; only a recognised older text replaces it.
  out.state = "modified";
  out.action = kModifiedAction;
  // No revision counts as older, which lets the legacy wrapper through. An equal revision with
  // different bytes is not older and stays modified.
  bool older = installed.revision.empty() || VersionLess(installed.revision, kBootstrapRevision);
  if (!older || !recognizedBootstrap(bytes, installed.policy, earlier)) return base::Ok();
  // Tests the offered range, not the installed one: 2026.11.9.1 satisfies an installed
  // ">=2026.11.8.7" but not the offered ">=2026.11.10.3", so compatible turns from true to false.
  if (stable) {
    auto offered = BootstrapSupports(kBootstrapCLIRange, running_version);
    if (!offered || !*offered) {
      out.state = "incompatible";
      out.compatible = false;
      out.action = kOfferNeedsNewerCLIAction;
      return base::Ok();
    }
  }
  out.state = "update_available";
  out.upgrade_available = true;
  out.action = BootstrapUpgradeOffer(scope) + std::string(kAfterAcceptance);
  return base::Ok();
}

base::Status InspectBootstrap(const std::string& path, std::string_view scope, std::string_view running_version,
                              BootstrapUpdate& out) {
  return inspectBootstrap(path, scope, running_version, PublishedEarlierBootstraps(), out);
}

// The revision is stored inside the record and is not part of its name, so deferring another
// revision for the same identity goes to the same file.
base::Status DeferBootstrap(const Store& store, std::string_view identity, std::string_view revision, base::Time now) {
  using namespace wrapper_inspect_cpp;
  DeferralRecord record{.version = std::string(revision), .until = now.Add(kDeferral)};
  return watch::Write(deferralPath(store, identity), record);
}

bool BootstrapDeferred(const Store& store, std::string_view identity, std::string_view revision, base::Time now) {
  using namespace wrapper_inspect_cpp;
  DeferralRecord record;
  if (!watch::Read(deferralPath(store, identity), record)) return false;
  // The end is exclusive: a deferral made at 10:00 still holds at 9:59 the next day and has ended
  // at 10:00.
  return record.version == revision && now < record.until;
}

}  // namespace velmor::managed
