/*
 * Takes a project build from the option checks to the chosen builder. It first finishes any
 * interrupted publication, then asks whether there is a build script, and only then creates build
 * state if none is open yet. Recovery and building both happen under the project lock, which lasts
 * until the function returns, or longer when the caller's slot shares it.
 */
#include "projectbuild/build.h"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "base/build_config.h"
#include "base/environment.h"
#include "buildstate/project_lock.h"
#include "buildstate/state_dir.h"
#include "distpublish/publish.h"
#include "pack/project.h"
#include "projectbuild/builders.h"
#include "projectbuild/package_script.h"
#include "publock/publock.h"

namespace velmor::projectbuild {

namespace build {

constexpr std::string_view kStateInsideProject = "build state root must be outside the project directory";

// The project lock of this build: the one the caller's slot already holds
// for this project, else one taken here and, when the caller gave a slot,
// left there so that the caller can read dist/ before another build
// replaces it.
class ProjectLockHold {
 public:
  explicit ProjectLockHold(pack::BuildLockSlot* slot) : slot_(slot) {}

  base::Status Take(const base::Context& ctx, const std::string& root, const std::string& project) {
    // The key joins root and lock name with a NUL, which no path can contain, so two different
    // pairs cannot give the same key.
    std::string name = root;
    name.push_back('\0');
    name += buildstate::ProjectLockName(project);
    // Taking the lock again here would wait on the one the caller already holds.
    if (slot_ != nullptr && slot_->lock && slot_->name == name) return base::Ok();
    auto lock = buildstate::LockProject(ctx, root, project);
    if (!lock) return base::Wrapped(lock.error(), "acquire project build lock");
    held_ = std::make_shared<publock::Lock>(std::move(*lock));
    // A slot that already holds another project's lock is left alone; the new lock then lives only
    // as long as this object.
    if (slot_ != nullptr && !slot_->lock) {
      slot_->name = std::move(name);
      slot_->lock = held_;
    }
    return base::Ok();
  }

 private:
  pack::BuildLockSlot* slot_;
  std::shared_ptr<publock::Lock> held_;
};

// Call this with the project lock held, so that the journal cannot belong to a publication still
// in progress.
base::Status Recover(const base::ConfinedRoot& state, const base::ConfinedRoot& project) {
  if (auto st = distpublish::RecoverDistPublication(state, project); !st) {
    return base::Wrapped(st.error(), "recover interrupted dist publication");
  }
  return base::Ok();
}

}  // namespace build

// The package files are copied before the rest so that Docker can reuse the npm ci layer when only
// other sources change.
std::string ContainerBuildFile() {
  return fmt::format(
      "FROM node:22.14.0-alpine3.21@sha256:{} AS build\n"
      "WORKDIR /workspace\n"
      "COPY package*.json ./\n"
      "RUN npm ci\n"
      "COPY . .\n"
      "RUN npm run build\n"
      "\n"
      "FROM scratch\n"
      "COPY --from=build /workspace/dist /dist\n",
      velmor::build::kNodeBaseImageDigest);
}

base::Status BuildProjectWithEnvironment(const base::Context& ctx, const pack::BuildOptions& o,
                                         const BuildEnvironment& tools) {
  VELMOR_TRY(pack::CheckBuilder(o.Builder));
  // Must stay ahead of OpenValidatedProject, or the message would no longer be true.
  if (base::Error err = ctx.Err(); !err.empty()) return base::Wrapped(err, "build canceled before filesystem access");
  VELMOR_ASSIGN(pack::ValidatedProject project, pack::OpenValidatedProject(o.Dir));
  const base::Environment captured = base::Environment::FromEntries(tools.Environment);
  VELMOR_ASSIGN(std::string stateRoot, buildstate::ResolveBuildStateDir(o.BuildStateDir, captured));
  // Tested before anything is created: for project /p, a state root of /p/state is refused without
  // making that directory.
  if (buildstate::PathWithin(project.dir, stateRoot)) return base::Fail(std::string(build::kStateInsideProject));

  build::ProjectLockHold lock(o.Lock);
  std::optional<base::ConfinedRoot> state;
  // An interrupted publication is finished or undone before anything
  // else, even when there turns out to be nothing to build.
  VELMOR_ASSIGN(buildstate::JournalLookup journal, buildstate::FindExistingJournalBase(stateRoot, project.dir));
  if (journal.found) {
    // Setting state here also skips the later block, which would otherwise take the same lock a
    // second time.
    VELMOR_TRY(lock.Take(ctx, journal.base, project.dir));
    VELMOR_ASSIGN(state, buildstate::OpenExistingProjectBuildState(journal.base, project.dir));
    VELMOR_TRY(build::Recover(*state, project.root));
  }

  // A project without a build script returns before EnsureBuildStateRoot, so no state directory is
  // made for it.
  VELMOR_ASSIGN(bool hasBuild, HasBuildScript(project.root));
  if (!hasBuild) return base::Ok();

  if (!state) {
    VELMOR_ASSIGN(std::string root, buildstate::EnsureBuildStateRoot(o.BuildStateDir, captured));
    // Repeated on the returned root, since that is the path the lock and the state will use.
    if (buildstate::PathWithin(project.dir, root)) return base::Fail(std::string(build::kStateInsideProject));
    VELMOR_TRY(lock.Take(ctx, root, project.dir));
    VELMOR_ASSIGN(state, buildstate::OpenProjectBuildState(root, project.dir));
    // The journal lookup ran without the lock, so another build may have been interrupted since
    // then.
    VELMOR_TRY(build::Recover(*state, project.root));
  }
  // The wait for the lock can be long, so cancellation is checked once more before a builder
  // starts.
  if (base::Error err = ctx.Err(); !err.empty()) {
    return base::Wrapped(err, "build canceled while acquiring project lock");
  }

  // The target only refers to project and state, which must outlive the builder call.
  const BuildTarget target{.project = project, .state = *state, .env = WithoutCredentials(tools.Environment)};
  if (o.Builder == "docker") return ContainerBuild(ctx, o, tools, target);
  // CheckBuilder has already refused unsupported names, so what is not docker is built locally.
  return LocalBuild(ctx, o, tools, target);
}

}  // namespace velmor::projectbuild
