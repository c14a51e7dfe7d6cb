/*
 * Runs the packing steps over a project without keeping the layer, and flags packed paths that
 * look like credentials. Check validates the builder, opens the project, hands its root to
 * check::Run and closes it whatever Run returned. Run takes name and version from the manifest,
 * then derives the runtime and the warnings from the collected inventory. Warnings rest on the
 * path alone; a flagged file does not fail the check.
 */
#include "pack/check.h"

#include "base/text.h"
#include "blobsource/blobsource.h"
#include "pack/layer.h"

namespace velmor::pack {

namespace check {

// Entries in these three tables must be lower case: SecretRisk lowers the path, not the entry,
// before comparing.
constexpr std::string_view kSecretNames[] = {".env",
                                             ".netrc",
                                             ".npmrc",
                                             "id_rsa",
                                             ".pypirc",
                                             "id_ed25519",
                                             "kubeconfig",
                                             "credentials.json",
                                             "accesstokens.json",
                                             "azureprofile.json",
                                             "service-account.json",
                                             "application_default_credentials.json"};
constexpr std::string_view kSecretSuffixes[] = {".pem", ".key", ".p12", ".pfx"};
constexpr std::string_view kSecretPaths[] = {".aws/credentials", ".kube/config"};

base::Result<Preflight> Run(const base::Context& ctx, const Options& o, const base::ConfinedRoot& root) {
  VELMOR_ASSIGN(ProjectManifest pm, ReadProjectManifest(root));
  const manifest::Manifest& m = pm.manifest;
  std::string name = m.Name;
  // Settled before the walk, so a bad override is reported ahead of any problem with the files.
  VELMOR_ASSIGN(std::string override_name, NormalizeNameOverride(o.NameOverride, o.ParseReference));
  if (!override_name.empty()) name = override_name;
  auto discard = [](std::string_view) { return base::Status(base::Ok()); };
  VELMOR_ASSIGN(std::vector<File> files, CollectAndBuildLayerTo(ctx, root, discard, pm.bytes, m, nullptr));
  VELMOR_TRY(ValidatePackageEntrypoint(files, m));
  Preflight p;
  p.Name = std::move(name);
  p.Version = m.Version.empty() ? "latest" : m.Version;
  p.Runtime = DetectRuntime(files, m);
  p.Warnings = WarningsForFiles(files);
  p.Files = std::move(files);
  return p;
}

}  // namespace check

bool SecretRisk(std::string_view path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the base name.
  std::string base = base::ToLower(path.substr(path.rfind('/') + 1));
  std::string clean = base::ToLower(manifest::CleanPath(path));
  for (std::string_view n : check::kSecretNames) {
    if (base == n) return true;
  }
  for (std::string_view s : check::kSecretSuffixes) {
    if (base.ends_with(s)) return true;
  }
  for (std::string_view p : check::kSecretPaths) {
    // A suffix counts only at a directory boundary: for "x.aws/credentials" (17 characters against
    // 16) the character at index 0 is 'x', not '/', so it does not match. The size test keeps that
    // index from wrapping.
    if (clean == p || (clean.size() > p.size() && clean.ends_with(p) && clean[clean.size() - p.size() - 1] == '/')) {
      return true;
    }
  }
  return false;
}

std::vector<Warning> WarningsForFiles(const std::vector<File>& files) {
  std::vector<Warning> out;
  for (const File& f : files) {
    if (SecretRisk(f.Path)) {
      out.push_back(Warning{f.Path, std::string(kSecretRiskKind), std::string(kSecretRiskMessage)});
    }
  }
  return out;
}

CheckResult Check(const base::Context& ctx, const Options& o) {
  if (auto st = CheckBuilder(o.Builder); !st) return {.err = st.error()};
  auto project = OpenValidatedProject(o.Dir);
  if (!project) return {.err = project.error()};
  auto p = check::Run(ctx, o, project->root);
  // Closed before p is looked at, so a failed run releases the project too.
  auto closed = project->root.Close();
  if (!p) return {.err = blobsource::JoinErrors(p.error(), base::ErrorOf(closed))};
  return {.preflight = std::move(*p), .err = base::ErrorOf(closed)};
}

}  // namespace velmor::pack
