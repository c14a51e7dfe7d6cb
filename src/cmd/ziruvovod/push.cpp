#include "cmd/ziruvovod/push.h"

#include <fmt/format.h>

#include "application/publishing.h"
#include "application/registry.h"
#include "base/build_config.h"
#include "base/json.h"
#include "base/stream_write.h"
#include "base/text.h"
#include "cmd/publishing_output.h"
#include "cmd/root.h"
#include "cmd/settled.h"
#include "cmd/ziruvovod/pull.h"
#include "ferrowick/accounts.h"
#include "ferrowick/client.h"
#include "publishing/local_refs.h"
#include "publishing/remote_refs.h"
#include "repository/repository.h"

namespace velmor::cmd {

namespace push_cmd {

constexpr int64_t kManifestLimit = 4194304;

constexpr const char* kExample = R"(velmor ziruvovod push dockerfile-reviewer:0.1.0
  velmor ziruvovod push dockerfile-reviewer:0.1.0 registry.example.com/team/dockerfile-reviewer:0.1.0
  velmor ziruvovod push sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef registry.example.com/team/dockerfile-reviewer:0.1.0
  velmor ziruvovod push registry.example.com/team/dockerfile-reviewer:0.1.0)";

base::Status Output(cli::Command& cmd, std::string_view format, const std::string& reference,
                    const std::string& digest) {
  if (format == "json") {
    base::JSON data = base::JSON::object();
    data["canonicalReference"] = reference;
    data["digest"] = digest;
    return writeJSONVersion(cmd.OutOrStdout(), 1, "push", data);
  }
  return base::WriteAll(cmd.OutOrStdout(), fmt::format("Canonical reference: {}\nDigest: {}\n", reference, digest));
}

struct Pushed {
  std::string reference;
  std::string digest;
};

// The push once the payload is leased. The lease is released as soon as
// the registry holds the package, before the repository is touched again
// (released tells whether that was tried); after an earlier failure the
// caller releases it.
base::Result<Pushed> Upload(cli::Command& cmd, const application::Dependencies& deps, const Settled& settled,
                            const std::string& local, const std::optional<std::string>& remote,
                            const repository::Record& rec, repository::PayloadLease& lease, bool& released) {
  const base::Context& ctx = cmd.Context();
  VELMOR_ASSIGN(std::string manifest, readSmallSource(lease.Manifest, kManifestLimit));
  std::string target;
  if (remote) {
    target = *remote;
  } else if (publishing::HasExplicitRegistry(local)) {
    target = local;
  } else {
    VELMOR_ASSIGN(target, defaultFerrowickPushRef(ctx, local, settled.apiURL, settled.profile, deps, rec));
  }
  VELMOR_ASSIGN(oci::Reference ref, deps.References->Parse(target));
  VELMOR_ASSIGN(std::shared_ptr<application::OCIRegistry> registry,
                deps.Registries->New(settled.apiURL, settled.profile));
  if (publishing::HasLocalhostPort(ref.Registry)) registry->SetPlainHTTP(true);
  VELMOR_TRY(base::WriteAll(cmd.ErrOrStderr(), fmt::format("Pushing {}:{} ({}) to {}\n", rec.Name, rec.Version,
                                                           rec.Digest, ref.Locator())));
  VELMOR_ASSIGN(std::string digest, registry->PushSources(ctx, ref, manifest, lease.Blobs));
  const std::string localDigest = lease.Manifest ? lease.Manifest->Digest() : std::string();
  released = true;
  if (auto st = lease.Close(); !st) {
    return base::Fail(
        base::Error::Wrapf(st.error(), "release local payload after upload: " + st.error().message()));
  }
  if (digest != localDigest) {
    if (auto eq = deps.Resolver->CommitEquivalentManifest(ctx, rec.Digest, digest, manifest); !eq) {
      return base::Fail(base::Error::Wrapf(
          eq.error(), fmt::format("commit registry manifest digest {}: {}", digest, eq.error().message())));
    }
  }
  VELMOR_TRY(publishing::RegisterExactRef(ctx, *deps.Resolver, ref.Locator(), digest));
  return Pushed{ref.Locator(), digest};
}

base::Status Run(cli::Command& cmd, const cli::Args& args) {
  VELMOR_ASSIGN(std::string format, transferFormat(cmd));
  VELMOR_ASSIGN(std::shared_ptr<const Settled> settled, settledFor(cmd));
  const application::Dependencies deps = settled->app.Dependencies();
  if (!deps.References || !deps.Registries || !deps.Resolver) {
    return base::Fail("publishing dependencies are not configured");
  }
  const base::Context& ctx = cmd.Context();
  const std::string& local = args[0];
  auto exact = deps.Resolver->HasExact(local);
  const bool named = exact && *exact;
  auto found = deps.Resolver->Lookup(ctx, local);
  if (!found) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (base::IsNotExist(found.error()) && !named) {
      return base::Failf("artifact {} is not present in the unified repository", base::Quote(local));
    }
    return base::Fail(found.error());
  }
  const repository::Record rec = found->Record;
  VELMOR_ASSIGN(repository::PayloadLease lease, deps.Resolver->PayloadSources(ctx, rec));
  const std::optional<std::string> remote = args.size() > 1 ? std::optional(args[1]) : std::nullopt;
  bool released = false;
  auto pushed = Upload(cmd, deps, *settled, local, remote, rec, lease, released);
  if (!released) {
    if (auto st = lease.Close(); !st) {
      return base::Fail(blobsource::JoinErrors(pushed ? base::Error() : pushed.error(), st.error()));
    }
  }
  if (!pushed) return base::Fail(pushed.error());
  return Output(cmd, format, pushed->reference, pushed->digest);
}

}  // namespace push_cmd

base::Result<std::string> readSmallSource(const blobsource::SourcePtr& source, int64_t limit) {
  if (!source) return std::string();
  if (source->Size() > limit) return base::Failf("metadata exceeds {} byte limit", limit);
  VELMOR_ASSIGN(blobsource::ReaderPtr reader, source->Open());
  std::string out;
  base::Error err;
  char buf[32768];
  while (static_cast<int64_t>(out.size()) <= limit) {
    const auto want = static_cast<std::size_t>(std::min<int64_t>(sizeof buf, limit + 1 - static_cast<int64_t>(out.size())));
    blobsource::ReadResult r = reader->Read(buf, want);
    if (r.n > 0) out.append(buf, static_cast<std::size_t>(r.n));
    if (!r.err.empty()) {
      err = r.err;
      break;
    }
    if (r.eof || want == 0) break;
  }
  if (auto st = reader->Close(); !st) err = blobsource::JoinErrors(std::move(err), st.error());
  if (!err.empty()) return base::Fail(std::move(err));
  if (static_cast<int64_t>(out.size()) > limit) return base::Failf("metadata exceeds {} byte limit", limit);
  return out;
}

base::Result<std::string> defaultFerrowickPushRef(const base::Context& ctx, std::string_view local,
                                                  const std::string& apiURL, const std::string& profile,
                                                  const application::Dependencies& deps,
                                                  const repository::Record& rec) {
  const std::string& host = deps.RegistryHost;
  const bool defaultHost = host == build::kDefaultRegistryHost;
  ferrowick::AuthLookup stored;
  if (deps.Auth) {
    VELMOR_ASSIGN(stored, scopedAuth(*deps.Auth, apiURL, profile, host));
  }
  if (!stored.found || base::TrimSpace(stored.auth.Token).empty()) {
    if (defaultHost) {
      return base::Failf(
          "remote reference is required for unqualified local ref {}; run velmor login or provide a remote reference",
          base::Quote(local));
    }
    std::string ns = publishing::CleanRegistryNamespace(deps.RegistryNS);
    return publishing::DefaultRegistryPushRef(host, ns.empty() ? "library" : ns, rec.Name, rec.Version);
  }
  std::string candidate = publishing::RegistryNamespaceFromAuth(deps.RegistryNS, stored.auth);
  if (base::TrimSpace(candidate).empty()) {
    // A failed lookup is an error on every host: publishing under a
    // namespace the account never chose is worse than not publishing.
    VELMOR_ASSIGN(ferrowick::WhoamiResponse who,
                  ferrowick::Whoami(ferrowick::NewClientWithBaseURL(apiURL), ctx, stored.auth.Token));
    candidate = publishing::RegistryNamespaceFromAccount(who);
  }
  std::string ns = publishing::CleanRegistryNamespace(candidate);
  if (ns.empty() && !defaultHost) ns = "library";
  if (ns.empty()) {
    return base::Fail(
        "logged in, but Velmor did not provide a registry namespace; provide a remote reference explicitly");
  }
  return publishing::DefaultRegistryPushRef(host, ns, rec.Name, rec.Version);
}

std::unique_ptr<cli::Command> newZiruvovodPushCommand() {
  auto cmd = std::make_unique<cli::Command>("push <local-ref> [remote-ref]",
                                            "Push a locally packed ziruvovod to an OCI registry");
  cmd->example = push_cmd::kExample;
  cmd->args = cli::RangeArgs(1, 2);
  cmd->Flags().String("format", "", "text", "output format: text or json");
  cmd->Flags().Bool("json", "", false, "deprecated alias for --format json");
  cmd->run = [](cli::Command& c, const cli::Args& a) { return push_cmd::Run(c, a); };
  return cmd;
}

}  // namespace velmor::cmd
