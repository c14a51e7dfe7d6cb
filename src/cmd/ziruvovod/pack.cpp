/*
 * Packages a project directory into the local store, or with --check only inspects it. ReadFlags
 * settles the options first, then the run lambda goes to Check or Pack. Pack builds an artifact,
 * imports it under name:version, moves the latest reference to the same digest and only then
 * prints the result. Progress, build output and the deprecation warning go to standard error,
 * which keeps standard output for the result alone.
 */
#include "cmd/ziruvovod/pack.h"

#include <fmt/format.h>

#include "application/publishing.h"
#include "base/json.h"
#include "base/stream_write.h"
#include "blobsource/blobsource.h"
#include "cmd/publishing_output.h"
#include "cmd/settled.h"
#include "pack/check.h"
#include "publishing/local_refs.h"

namespace velmor::cmd {

namespace pack_cmd {

base::JSON FilesJSON(const std::vector<pack::File>& files) {
  base::JSON out = base::JSON::array();
  for (const pack::File& f : files) {
    base::JSON e = base::JSON::object();
    e["path"] = f.Path;
    e["sizeBytes"] = f.Size;
    e["sha256"] = f.SHA256;
    // Written as octal text with a leading zero, since JSON has no octal numbers: the decimal
    // value 420 becomes "0644".
    e["mode"] = fmt::format("0{:o}", f.Mode);
    out.push_back(std::move(e));
  }
  return out;
}

base::JSON WarningsJSON(const std::vector<pack::Warning>& warnings) {
  // Starts as an array, so a package without warnings gives [] and not null.
  base::JSON out = base::JSON::array();
  for (const pack::Warning& w : warnings) {
    base::JSON e = base::JSON::object();
    e["path"] = w.Path;
    e["kind"] = w.Kind;
    e["message"] = w.Message;
    out.push_back(std::move(e));
  }
  return out;
}

// The file and warning lines of the text output, shared by Check and Pack so that both describe a
// package alike.
std::string PackDetails(const std::vector<pack::File>& files, const std::vector<pack::Warning>& warnings) {
  std::string out;
  for (const pack::File& f : files) {
    out += fmt::format("  {}  {} bytes  {}  mode 0{:o}\n", f.Path, f.Size, f.SHA256, f.Mode);
  }
  for (const pack::Warning& w : warnings) out += fmt::format("WARNING [{}] {}: {}\n", w.Kind, w.Path, w.Message);
  return out;
}

base::Result<application::Dependencies> Deps(const cli::Command& cmd, bool check) {
  VELMOR_ASSIGN(std::shared_ptr<const Settled> settled, settledFor(cmd));
  application::Dependencies d = settled->app.Dependencies();
  // A check needs only Projects, so it works without a resolver or references. Only callers that
  // pass false may dereference those two.
  if (!d.Projects || (!check && (!d.Resolver || !d.References))) {
    return base::Fail("publishing dependencies are not configured");
  }
  return d;
}

struct Flags {
  std::string format;
  std::string builder;
  std::string name;
  // Kept beside format because the old flag also changes which keys and schema version Pack
  // writes.
  bool legacyJSON = false;
  bool check = false;
};

base::Result<Flags> ReadFlags(cli::Command& cmd) {
  Flags f;
  VELMOR_ASSIGN(std::string format, cmd.Flags().GetString("format"));
  VELMOR_ASSIGN(f.legacyJSON, cmd.Flags().GetBool("json"));
  // Settles --format and --json into one value, so later code only compares format with "json".
  VELMOR_ASSIGN(f.format, commandFormat(cmd, format, f.legacyJSON));
  VELMOR_ASSIGN(f.builder, cmd.Flags().GetString("builder"));
  // Refused here, before either path has looked at the project.
  if (f.builder != "local" && f.builder != "docker") return base::Fail("--builder must be local or docker");
  VELMOR_ASSIGN(f.name, cmd.Flags().GetString("name"));
  VELMOR_ASSIGN(f.check, cmd.Flags().GetBool("check"));
  return f;
}

base::Status Check(cli::Command& cmd, const Flags& f, const std::string& path) {
  VELMOR_ASSIGN(application::Dependencies d, Deps(cmd, true));
  pack::CheckResult checked =
      d.Projects->Check(cmd.Context(), pack::Options{.Dir = path, .NameOverride = f.name, .Builder = f.builder});
  // The failure arrives as text inside the result; preflight is read only when that text is empty.
  if (!checked.err.empty()) return base::Fail(checked.err);
  const pack::Preflight& p = checked.preflight;
  if (f.format == "json") {
    base::JSON data = base::JSON::object();
    data["name"] = p.Name;
    data["version"] = p.Version;
    data["runtime"] = p.Runtime;
    data["files"] = FilesJSON(p.Files);
    data["warnings"] = WarningsJSON(p.Warnings);
    return writeJSONVersion(cmd.OutOrStdout(), 1, "pack-check", data);
  }
  std::string out = "Package check passed (no build or repository changes).\n";
  out += fmt::format("Name: {}\nVersion: {}\nRuntime: {}\nFiles:\n", p.Name, p.Version, p.Runtime);
  out += PackDetails(p.Files, p.Warnings);
  return base::WriteAll(cmd.OutOrStdout(), out);
}

// Builds, imports and tags the package in that order. Nothing is rolled back: a failure after the
// import leaves the package stored under its version although the command reports an error.
base::Status Pack(cli::Command& cmd, const Flags& f, const std::string& path) {
  VELMOR_ASSIGN(application::Dependencies d, Deps(cmd, false));
  std::ostream& progress = cmd.ErrOrStderr();
  VELMOR_TRY(base::WriteAll(progress, "Packing ziruvovod...\n"));
  // The build's output goes with the progress, never into what the
  // command prints on standard output.
  VELMOR_ASSIGN(pack::Artifact artifact,
                d.Projects->Pack(cmd.Context(), pack::Options{.Dir = path,
                                                              .NameOverride = f.name,
                                                              .Build = true,
                                                              .Builder = f.builder,
                                                              .Stdout = &progress,
                                                              .Stderr = &progress}));
  // For an artifact named demo at version 1.0.0 this is demo:1.0.0. It uses Name, while the output
  // shows ManifestName as the name.
  const std::string localRef = artifact.Name + ":" + artifact.Version;
  auto imported = d.Resolver->ImportPacked(cmd.Context(), artifact, localRef);
  // Closed before the import result is examined, so the artifact is released on failure too.
  // Either error ends the command, and if both occur they are reported together.
  base::Status closed = artifact.Close();
  if (!imported || !closed) {
    return base::Fail(blobsource::JoinErrors(imported ? base::Error() : imported.error(), base::ErrorOf(closed)));
  }
  const repository::Record& rec = *imported;

  // Reads back the full reference the import was stored under; its registry and repository parts
  // are needed for the latest reference.
  auto canonical = d.Resolver->CanonicalReferenceFor(rec.Digest, localRef);
  if (!canonical) return base::Wrapped(canonical.error(), "read committed canonical reference");
  auto parsed = d.References->Parse(*canonical);
  if (!parsed) return base::Wrapped(parsed.error(), "read committed canonical reference");
  // Runs after the import, so latest is pointed at a digest the store already holds. With
  // registry.test/team/demo:1.0.0 as the canonical reference it moves
  // registry.test/team/demo:latest.
  VELMOR_TRY(publishing::RegisterExactRef(cmd.Context(), *d.Resolver,
                              fmt::format("{}/{}:latest", parsed->Registry, parsed->Repository), rec.Digest));

  // The short form for display; the reference registered above is the fully qualified one.
  const std::string latestRef = artifact.Name + ":latest";
  // Name and version joined as name@version. An artifact without a runtime name gives an empty
  // string, and both output forms then leave the requirement out.
  const std::string requirement =
      artifact.RuntimeName.empty() ? "" : artifact.RuntimeName + "@" + artifact.RuntimeVersion;
  if (f.format == "json") {
    base::JSON data = base::JSON::object();
    data["name"] = artifact.ManifestName;
    data["version"] = artifact.Version;
    data["runtime"] = artifact.Runtime;
    if (!requirement.empty()) data["runtimeRequirement"] = requirement;
    data["digest"] = rec.Digest;
    // The key canonicalReference differs between the two forms: the legacy one holds the short
    // name:version, the current one the full reference, with the short one under reference.
    if (f.legacyJSON) {
      data["canonicalReference"] = localRef;
    } else {
      data["reference"] = localRef;
      data["canonicalReference"] = *canonical;
    }
    data["sizeBytes"] = artifact.Size;
    data["references"] = base::JSON::array({localRef, latestRef});
    if (!f.legacyJSON) {
      data["files"] = FilesJSON(artifact.Files);
      data["warnings"] = WarningsJSON(pack::WarningsForFiles(artifact.Files));
    }
    // The legacy form keeps schema version 1 and has no files or warnings; the current form is
    // version 2.
    return writeJSONVersion(cmd.OutOrStdout(), f.legacyJSON ? 1 : 2, "pack", data);
  }
  std::string out = "\n";
  out += fmt::format("Name: {}\nVersion: {}\nRuntime: {}\n", artifact.ManifestName, artifact.Version,
                     artifact.Runtime);
  if (!requirement.empty()) out += fmt::format("Runtime Requirement: {}\n", requirement);
  // Digest and Unified digest print the same value, the digest of the imported record.
  out += fmt::format("Digest: {}\nReference: {}\nUnified digest: {}\nSize: {}\nFiles:\n", rec.Digest, localRef,
                     rec.Digest, humanSize(artifact.Size));
  out += PackDetails(artifact.Files, pack::WarningsForFiles(artifact.Files));
  out += fmt::format("\nStored locally as:\n\n{}\n{}\n", localRef, latestRef);
  return base::WriteAll(cmd.OutOrStdout(), out);
}

}  // namespace pack_cmd

std::unique_ptr<cli::Command> newZiruvovodPackCommand() {
  auto cmd = std::make_unique<cli::Command>("pack <path>",
                                            "Package the current ziruvovod into the local content-addressable store");
  cmd->args = cli::ExactArgs(1);
  cmd->Flags().String("builder", "", "local", "build mechanism: local or docker");
  cmd->Flags().String("name", "", "", "override the local artifact name");
  cmd->Flags().String("format", "", "text", "output format: text or json");
  cmd->Flags().Bool("json", "", false, "deprecated alias for --format json");
  cmd->Flags().Bool("check", "", false, "validate and inventory without building or storing");
  cmd->run = [](cli::Command& c, const cli::Args& a) -> base::Status {
    VELMOR_ASSIGN(pack_cmd::Flags f, pack_cmd::ReadFlags(c));
    if (f.legacyJSON) {
      // Goes to standard error so that the JSON on standard output still parses. Flags that
      // ReadFlags refuses end the command before this warning.
      VELMOR_TRY(base::WriteAll(c.ErrOrStderr(), "Warning: --json is deprecated; use --format json.\n"));
    }
    if (f.check) return pack_cmd::Check(c, f, a[0]);
    return pack_cmd::Pack(c, f, a[0]);
  };
  return cmd;
}

}  // namespace velmor::cmd
