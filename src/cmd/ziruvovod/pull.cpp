#include "cmd/ziruvovod/pull.h"

#include <fmt/format.h>

#include "application/publishing.h"
#include "application/registry.h"
#include "base/build_config.h"
#include "base/json.h"
#include "base/stream_write.h"
#include "base/text.h"
#include "blobsource/blobsource.h"
#include "cmd/publishing_output.h"
#include "cmd/root.h"
#include "cmd/settled.h"
#include "cmd/ziruvovod/trust.h"
#include "ferrowick/accounts.h"
#include "ferrowick/client.h"
#include "oci/digest.h"
#include "publishing/local_refs.h"
#include "publishing/remote_refs.h"
#include "repository/repository.h"

namespace velmor::cmd {

namespace pull_cmd {

constexpr const char* kExample = R"(velmor ziruvovod pull security-reviewer
  velmor ziruvovod pull ferrowick/security-reviewer
  velmor ziruvovod pull registry.example.com/team/security-reviewer:1.0.0
  velmor ziruvovod pull localhost:5000/security-reviewer)";

void Progress(std::ostream* w, std::string_view text) {
  if (w == nullptr) return;
  // Progress is a courtesy; a closed standard error does not fail a pull.
  (void)base::WriteAll(*w, text);
}

base::Error Ambiguous(std::string_view trimmed, std::string_view first, std::string_view catalog,
                      std::string_view host) {
  return base::Error::New(
      fmt::format("ambiguous reference {}: {} is also a private project namespace; use {} for the catalog or {}/{} "
                  "for the private project",
                  base::Quote(trimmed), first, catalog, host, trimmed));
}

// Bytes checked against their digest, as a source of that digest.
base::Result<blobsource::SourcePtr> PulledByteSource(std::string bytes, const std::string& digest) {
  VELMOR_TRY(oci::VerifyDigest(bytes, digest));
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  blobsource::SourcePtr plain = blobsource::Bytes(shared);
  if (plain->Digest() == digest) return plain;
  return blobsource::New(static_cast<int64_t>(shared->size()), digest, [plain] { return plain->Open(); });
}

struct MetadataSources {
  blobsource::SourcePtr manifest;
  blobsource::SourcePtr ziruvovod;  // null when the package has none attached
};

base::Result<MetadataSources> PulledMetadataSources(const oci::PulledSources& pulled) {
  MetadataSources out;
  auto manifest = PulledByteSource(pulled.RawManifest, pulled.ManifestDigest);
  if (!manifest) {
    return base::Fail(base::Error::Wrapf(manifest.error(),
                                         "bind pulled manifest digest: " + manifest.error().message()));
  }
  out.manifest = std::move(*manifest);
  if (!pulled.ZiruvovodManifest.empty() || !pulled.ZiruvovodManifestDigest.empty()) {
    auto yaml = PulledByteSource(pulled.ZiruvovodManifest, pulled.ZiruvovodManifestDigest);
    if (!yaml) {
      return base::Fail(base::Error::Wrapf(yaml.error(),
                                           "bind pulled ziruvovod manifest digest: " + yaml.error().message()));
    }
    out.ziruvovod = std::move(*yaml);
  }
  return out;
}

std::string Annotation(const oci::Manifest& m, const std::string& key) {
  auto it = m.Annotations.find(key);
  return it == m.Annotations.end() ? std::string() : it->second;
}

// Downloads the package and imports it; the pulled files are gone
// afterwards whatever happened.
base::Result<repository::Record> DownloadAndImport(const base::Context& ctx, application::OCIRegistry& registry,
                                                   const application::Resolver& resolver, const oci::Reference& ref,
                                                   std::ostream* progress) {
  Progress(progress, "Downloading layers...\n");
  VELMOR_ASSIGN(oci::PulledSources pulled, registry.PullSources(ctx, ref));
  auto sources = PulledMetadataSources(pulled);
  if (!sources) {
    base::Error err = sources.error();
    if (auto st = pulled.Close(); !st) err = blobsource::JoinErrors(std::move(err), st.error());
    return base::Fail(std::move(err));
  }
  auto rec = resolver.ImportSources(ctx, repository::SourceImport{
                                             .Reference = "",
                                             .Name = Annotation(pulled.Manifest, "ai.quillon.full_name"),
                                             .Version = Annotation(pulled.Manifest, "ai.quillon.version"),
                                             .Manifest = sources->manifest,
                                             .ZiruvovodManifest = sources->ziruvovod,
                                             .Blobs = pulled.Blobs,
                                         });
  base::Error err = rec ? base::Error() : rec.error();
  if (auto st = pulled.Close(); !st) err = blobsource::JoinErrors(std::move(err), st.error());
  if (!err.empty()) return base::Fail(std::move(err));
  return rec;
}

base::Status WritePullText(std::ostream& w, const repository::Record& rec, const oci::Reference& ref) {
  std::string out = fmt::format("Installed: {}\nVersion: {}\n", rec.Name, rec.Version);
  if (!ref.Tag.empty()) out += fmt::format("Tag: {}\n", ref.Tag);
  out += fmt::format("Canonical reference: {}\nDigest: {}\n", ref.Locator(), rec.Digest);
  return base::WriteAll(w, out);
}

base::JSON PullJSON(const repository::Record& rec, const oci::Reference& ref) {
  base::JSON data = base::JSON::object();
  data["name"] = rec.Name;
  data["version"] = rec.Version;
  if (!ref.Tag.empty()) data["tag"] = ref.Tag;
  data["canonicalReference"] = ref.Locator();
  data["digest"] = rec.Digest;
  return data;
}

base::Status Run(cli::Command& cmd, const std::string& reference) {
  VELMOR_ASSIGN(std::string format, transferFormat(cmd));
  VELMOR_ASSIGN(std::shared_ptr<const Settled> settled, settledFor(cmd));
  const application::Dependencies deps = settled->app.Dependencies();
  VELMOR_ASSIGN(auto pulled, pullZiruvovod(cmd.Context(), deps,
                                           PullRequest{.reference = reference,
                                                       .apiURL = settled->apiURL,
                                                       .profile = settled->profile,
                                                       .progress = &cmd.ErrOrStderr()}));
  const auto& [rec, ref] = pulled;
  if (format == "json") return writeJSONVersion(cmd.OutOrStdout(), 1, "pull", PullJSON(rec, ref));
  return WritePullText(cmd.OutOrStdout(), rec, ref);
}

}  // namespace pull_cmd

base::Result<std::string> transferFormat(cli::Command& cmd) {
  VELMOR_ASSIGN(std::string flag, cmd.Flags().GetString("format"));
  VELMOR_ASSIGN(bool json, cmd.Flags().GetBool("json"));
  VELMOR_ASSIGN(std::string format, commandFormat(cmd, flag, json));
  if (json) VELMOR_TRY(base::WriteAll(cmd.ErrOrStderr(), "Warning: --json is deprecated; use --format json.\n"));
  return format;
}

base::Result<std::string> resolvePullReference(const base::Context& ctx, std::string_view text,
                                               const std::string& apiURL, const std::string& profile,
                                               const application::Dependencies& deps) {
  const std::string trimmed = base::TrimSpace(text);
  const std::string catalog = publishing::CanonicalCatalogReference(trimmed);
  if (catalog == trimmed) return catalog;
  const std::string first = trimmed.substr(0, trimmed.find('/'));
  const auto ambiguous = [&] {
    return base::Fail(pull_cmd::Ambiguous(trimmed, first, catalog, deps.RegistryHost));
  };
  if (base::EqualFold(first, deps.RegistryNS)) return ambiguous();
  if (!deps.Auth) return catalog;
  VELMOR_ASSIGN(ferrowick::AuthLookup stored, scopedAuth(*deps.Auth, apiURL, profile, deps.RegistryHost));
  if (!stored.found || base::TrimSpace(stored.auth.Token).empty()) return catalog;
  if (base::EqualFold(stored.auth.RegistryNamespace, first)) return ambiguous();
  auto who = ferrowick::Whoami(ferrowick::NewClientWithBaseURL(apiURL), ctx, stored.auth.Token);
  if (!who) {
    return base::Fail(base::Error::Wrapf(
        who.error(), fmt::format("check private namespace for {}: {}; use an explicit library/ or registry reference",
                                 base::Quote(trimmed), who.error().message())));
  }
  if (base::EqualFold(who->Team.Slug, first)) return ambiguous();
  for (const ferrowick::Team& team : who->Teams) {
    if (base::EqualFold(team.Slug, first)) return ambiguous();
  }
  return catalog;
}

base::Result<std::pair<repository::Record, oci::Reference>> pullZiruvovod(const base::Context& ctx,
                                                                          const application::Dependencies& deps,
                                                                          const PullRequest& req) {
  if (!deps.References || !deps.Registries || !deps.Resolver || !deps.Repository) {
    return base::Fail("publishing dependencies are not configured");
  }
  VELMOR_ASSIGN(std::string text, resolvePullReference(ctx, req.reference, req.apiURL, req.profile, deps));
  VELMOR_ASSIGN(oci::Reference ref, deps.References->Parse(text));
  VELMOR_ASSIGN(std::shared_ptr<application::OCIRegistry> registry, deps.Registries->New(req.apiURL, req.profile));
  if (publishing::HasLocalhostPort(ref.Registry)) registry->SetPlainHTTP(true);

  pull_cmd::Progress(req.progress, "Pulling manifest...\n\n");
  VELMOR_ASSIGN(std::string digest, registry->Resolve(ctx, ref));

  TrustRequest trust{.digest = digest,
                     .ref = ref,
                     .apiURL = req.apiURL,
                     .profile = req.profile,
                     .keyring = req.keyring != nullptr ? req.keyring : &officialsig::DefaultKeyring(),
                     .defaultRegistryHost = build::kDefaultRegistryHost,
                     .progress = req.progress};
  repository::Record rec;
  bool present = false;
  if (auto stored = deps.Resolver->ResolveRecord(digest)) {
    rec = std::move(*stored);
    present = true;
  } else if (!base::IsNotExist(stored.error())) {
    return base::Fail(stored.error());
  }
  if (!present) {
    VELMOR_ASSIGN(rec, pull_cmd::DownloadAndImport(ctx, *registry, *deps.Resolver, ref, req.progress));
  }
  trust.digest = rec.Digest;

  // The signature is settled before any reference names the package: one
  // that fails its check leaves the content for collection, unnamed.
  base::Error warning;
  if (!present || !hasVerifiedTrust(ctx, deps, trust)) {
    auto st = fetchAndStoreArtifactTrust(ctx, *registry, deps, trust);
    if (!st) {
      if (st.error().Is(errSignatureRejected())) {
        return base::Fail(base::Error::Wrapf(
            st.error(), fmt::format("refuse {}: its signature failed verification: {}", ref.Locator(),
                                    st.error().message())));
      }
      warning = st.error();
    }
  }

  if (auto st = publishing::RegisterExactRef(ctx, *deps.Resolver, ref.Locator(), rec.Digest); !st) {
    if (present) return base::Fail(st.error());
    return base::Fail(base::Error::Wrapf(
        st.error(), fmt::format("update local reference {}: {}", ref.Locator(), st.error().message())));
  }
  VELMOR_TRY(publishing::RegisterVersionRef(ctx, *deps.Resolver, ref, rec));
  if (!warning.empty()) {
    pull_cmd::Progress(req.progress, fmt::format("Warning: trusted signature not stored ({})\n", warning.message()));
  }
  return std::pair{std::move(rec), std::move(ref)};
}

std::unique_ptr<cli::Command> newZiruvovodPullCommand() {
  auto cmd = std::make_unique<cli::Command>("pull <reference>", "Pull and install an ziruvovod from an OCI registry");
  cmd->example = pull_cmd::kExample;
  cmd->args = cli::ExactArgs(1);
  cmd->Flags().String("format", "", "text", "output format: text or json");
  cmd->Flags().Bool("json", "", false, "deprecated alias for --format json");
  cmd->run = [](cli::Command& c, const cli::Args& a) { return pull_cmd::Run(c, a[0]); };
  return cmd;
}

}  // namespace velmor::cmd
