/*
 * Creates or resumes a managed task and takes it as far as approval. runPrepare opens the task
 * store, gets a handle from the flags, a resumable setup or createTask, then reloads that task
 * under its lock and applies new session, prompt and portable settings. A task without a release
 * gets one through PrepareRelease. If the running executable is not the pinned one, the lock is
 * closed and handOver starts the pinned one with the handle; otherwise, or on the development
 * release, managedApproval runs in this process. The stored task is the shared state, so changes
 * are saved before the steps that follow them.
 */
#include "cmd/prepare/prepare.h"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/process.h"
#include "base/text.h"
#include "cmd/runtime.h"
#include "cmd/runtime_release.h"
#include "cmd/settled.h"
#include "cmd/task/task_approval.h"
#include "cmd/update/release_catalog.h"
#include "git/root.h"
#include "git/run.h"
#include "managed/access.h"
#include "managed/access_wrap.h"
#include "managed/approval.h"
#include "managed/dev_runtime.h"
#include "managed/engine.h"
#include "managed/portable.h"
#include "managed/release_prepare.h"
#include "managed/result_output.h"
#include "managed/runtime_home.h"
#include "managed/session.h"
#include "managed/store.h"
#include "managed/store_open.h"
#include "managed/wrapper.h"
#include "paths/paths.h"
#include "runtimeversion/runtimeversion.h"
#include "watch/store.h"

namespace velmor::cmd {
namespace prepare {
namespace {

// Both limits count bytes, not characters, and are inclusive: a session of 512 bytes passes and
// one of 513 is refused. The message in runPrepare spells out 512, so it has to change together
// with this constant.
constexpr std::size_t kMaxSession = 512;
constexpr std::size_t kMaxPrompt = 16000;

// Flag values as parsed. runPrepare works on its own copy, where it may fill session from the
// environment and task from a resumable setup.
struct options {
  std::string repo;
  std::string agent;
  std::string task;
  std::string session;
  std::string prompt;
  std::string base;
  bool allowUpdates = false;
  bool portable = false;
};

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Returns a callable that holds its own shared_ptr to the clock, so the store can keep using it
// independently of settled. Without a configured clock it reads the system clock on each call.
std::function<base::Time()> clockOf(const Settled& settled) {
  std::shared_ptr<application::Clock> clock = settled.app.Dependencies().Clock;
  if (!clock) return [] { return base::Time::FromSys(std::chrono::system_clock::now()); };
  return [clock] { return application::WallNow(*clock); };
}

// Adds the retry advice only when the error means that the lock is held by someone else; any other
// error, such as a failed open, passes through unchanged.
base::Error busy(const base::Error& err, std::string_view what) {
  if (!publock::Busy(err)) return err;
  return base::Error::Wrapf(err, std::string(what) + " is in use by another command; retry after it finishes");
}

// The full commit id base names in the checkout, asked of git without any
// GIT_* variable of ours: an exported GIT_DIR must not base the task on
// another repository. A tree, a blob or a missing object fails.
base::Result<std::string> resolveBase(const base::Context& ctx, const base::Environment& env, const std::string& root,
                                      const std::string& rev) {
  // --end-of-options keeps a rev that starts with a dash from being read as an option, and
  // ^{commit} peels an annotated tag to its commit. With rev "v1" git is asked for "v1^{commit}".
  const git::Call call{.checkout = root, .args = {"rev-parse", "--verify", "--end-of-options", rev + "^{commit}"}};
  auto run = git::Run(ctx, env, call);
  if (!run) return base::Fail(git::Explain(call, run.error()));
  // git ends the id with a newline, which must not get into the stored base.
  return std::string(base::TrimSpace(run->stdout_data));
}

// The "not_configured" answer for a checkout without a skill wrapper: two
// keys, in this order, and nothing else.
base::Status printNotConfigured(std::ostream& out) {
  out << R"({"action":"Velmor is not configured here. Offer repository or personal setup only if the user wants to enable Velmor; do not install it automatically.","state":"not_configured"})"
      << "\n";
  return out ? base::Ok() : base::Fail("write result");
}

struct newTaskOutcome {
  std::optional<managed::Task> task;  // nullopt: not configured, already printed
};

// Builds the task in memory and saves it only once the wrapper, portable location, base commit and
// sizes have passed, so a failure before Save leaves no stored task. An empty outcome is a
// success: the answer has been printed and the caller stops there.
base::Result<newTaskOutcome> createTask(cli::Command& cmd, const Settled& settled, const managed::Store& store,
                                        const options& o) {
  const base::Context& ctx = cmd.Context();
  VELMOR_ASSIGN(std::string root, git::Root(ctx, settled.env, o.repo));
  VELMOR_ASSIGN(std::string home, paths::HomeDir(settled.env));
  managed::Bootstrap wrapper;
  if (auto st = managed::ResolveBootstrap(root, home, o.agent, wrapper); !st) {
    // Only a missing wrapper means "not configured"; other errors, such as one that cannot be
    // read, are reported as failures instead of being mistaken for it.
    if (!base::IsNotExist(st.error())) return base::Fail(st.error());
    VELMOR_TRY(printNotConfigured(cmd.OutOrStdout()));
    return newTaskOutcome{};
  }
  VELMOR_ASSIGN(std::string identity, git::RepositoryIdentity(ctx, settled.env, root));
  VELMOR_ASSIGN(std::string handle, managed::NewHandle());
  VELMOR_ASSIGN(std::string runtimeHome, managed::ManagedRuntimeHome(settled.env));
  managed::Task t = managed::NewTask();
  // Hooks are on only when there is a session to bind; a later resume with a session turns them on
  // in runPrepare.
  t.capabilities.hooks = !o.session.empty();
  t.capabilities.session_id = o.session;
  t.runtime_home = runtimeHome;
  t.handle = handle;
  t.repo = root;
  t.repository_id = identity;
  t.api = settled.apiURL;
  t.profile = settled.profile;
  t.agent = o.agent;
  t.bootstrap = wrapper;
  t.prompt = o.prompt;
  // A prompt of nothing but whitespace counts as none and makes a setup task, which a later run
  // with a real prompt turns into a coding task.
  t.purpose = blank(o.prompt) ? "setup" : "coding";
  t.portable = o.portable;
  t.created = store.now();
  // Passes an empty handle because nothing is stored yet that a retry could resume. t is captured
  // by reference, so the base is included once it has been resolved and is whatever NewTask set
  // before that.
  auto fail = [&](base::Error err) { return base::Fail(managed::WrapTaskFailure(std::move(err), "", t.base)); };
  if (o.portable) {
    if (auto loc = managed::LocatePortable(ctx, settled.env, t); !loc) return fail(loc.error());
  }
  auto commit = resolveBase(ctx, settled.env, root, o.base);
  if (!commit) return fail(commit.error());
  t.base = *commit;
  if (o.session.size() > kMaxSession || o.prompt.size() > kMaxPrompt) {
    return fail(base::Error::New("session or task prompt is too large"));
  }
  if (auto st = store.Save(t); !st) return fail(st.error());
  // The task is already saved here, so this failure carries the real handle and the task can be
  // resumed instead of created again.
  if (auto st = managed::BindSession(store.root, t); !st) {
    return base::Fail(managed::WrapTaskFailure(st.error(), t.handle, t.base));
  }
  return newTaskOutcome{std::move(t)};
}

// Runs the task's release with `prepare --task`, on this command's
// standard streams: the release carries the task on from here. What runs
// is the descriptor that was verified.
base::Status handOver(cli::Command& cmd, const Settled& settled, const std::string& runtimeHome,
                      const managed::Task& t) {
  const base::Context& ctx = cmd.Context();
  VELMOR_ASSIGN(OpenedRelease release, openRelease(ctx, settled.env, runtimeHome, t.release, false));
  // The service and profile come from the task and are passed explicitly, so the release does not
  // depend on its own defaults to find the same ones. own_group stays false, which leaves the
  // child in this process group, where terminal signals such as Ctrl-C reach both.
  base::ChildOptions opts{.argv = {release.path, "--api-url", t.api, "--profile", t.profile, "prepare", "--task", t.handle},
                          .env = settled.env.Entries(),
                          .stdin_mode = base::Stdio::kInherit,
                          .stdout_mode = base::Stdio::kInherit,
                          .stderr_mode = base::Stdio::kInherit,
                          .own_group = false,
                          .exec_fd = release.fd.get()};
  // The child writes to the same stdout, so text still buffered here would otherwise appear after
  // the child's output.
  cmd.OutOrStdout().flush();
  VELMOR_ASSIGN(base::Child child, base::Child::Start(ctx, opts));
  VELMOR_ASSIGN(base::ChildExit exit, child.Wait(ctx));
  // A non-zero exit becomes an error that names the release and status; the child's own messages
  // have already gone to the inherited stderr.
  if (exit.exit_code != 0) return base::Fail(base::Error::New(fmt::format("release {} exited with status {}", t.release, exit.exit_code)));
  return base::Ok();
}

// Supplies PrepareRelease with its outside calls. The callbacks capture a copy of the environment,
// not a reference to settled, so they stay valid on their own.
managed::ReleaseSteps releaseSteps(const Settled& settled, const managed::Store& store) {
  managed::ReleaseSteps steps;
  steps.fetch_catalog = [](const base::Context& ctx) -> base::Result<managed::Catalog> {
    // Bounds the catalog download to 15 seconds, or less if ctx ends sooner. cancel releases the
    // timer as soon as the fetch returns.
    auto [limited, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(15));
    auto catalog = fetchReleaseCatalog(limited);
    cancel();
    return catalog;
  };
  const base::Environment env = settled.env;
  steps.updater.supports = [env](const base::Context& ctx, const selfupdate::Verified& release) {
    return runtimeversion::SupportsOpened(ctx, env, release.executable.get(), release.status.path);
  };
  steps.protocol = [env](const base::Context& ctx, const selfupdate::Verified& release) {
    return managed::ManagedProtocolOf(ctx, env, release);
  };
  steps.now = store.now;
  return steps;
}

base::Status runPrepare(cli::Command& cmd, options o) {
  VELMOR_ASSIGN(std::shared_ptr<const Settled> settled, settledFor(cmd));
  const base::Context& ctx = cmd.Context();
  const base::Environment& env = settled->env;
  const bool sessionGiven = cmd.Flags().Changed("session");
  bool hasSession = sessionGiven;
  // The environment's session is used only for claude with a real prompt and no --session flag. A
  // plain resume with --task and no prompt therefore keeps the session the task already has, while
  // an explicit --session wins even when it is empty.
  if (!sessionGiven && o.agent == "claude" && !blank(o.prompt)) {
    if (std::string id = env.Get("CLAUDE_CODE_SESSION_ID"); !id.empty()) {
      o.session = id;
      hasSession = true;
    }
  }
  if (!o.task.empty() && cmd.Flags().Changed("base")) {
    return base::Fail("an existing task keeps its original baseline; --base is only for a new task");
  }
  VELMOR_ASSIGN(std::string root, managed::OpenStore(env));
  managed::Store store{.root = root, .now = clockOf(*settled)};

  // Declared outside the block so that the lock is held until runPrepare returns. Finding a
  // resumable setup and creating a new one must happen under the same lock, or two commands
  // started together could both find none and create two tasks.
  std::optional<publock::Lock> setupLock;
  if (o.task.empty() && blank(o.prompt)) {
    VELMOR_ASSIGN(std::string worktree, git::Root(ctx, env, o.repo));
    managed::SetupScope scope{.api = settled->apiURL, .profile = settled->profile, .agent = o.agent, .root = worktree};
    // The scope is hashed into a fixed-length hex name, since the URL and worktree contain
    // slashes. Two runs with the same service, profile, agent and worktree compete for one lock;
    // another worktree gets its own.
    auto lock = managed::TryLock(root, "setup-" + base::Sha256Hex(watch::Key({scope.api, scope.profile, scope.agent, scope.root})));
    if (!lock) return base::Fail(busy(lock.error(), "this setup"));
    setupLock = std::move(*lock);
    // An empty handle means that there is nothing to resume, and control falls through to
    // createTask below.
    VELMOR_ASSIGN(o.task, managed::ResumableSetup(root, scope, o.session));
  }

  std::string handle = o.task;
  std::string knownBase;
  if (handle.empty()) {
    VELMOR_ASSIGN(newTaskOutcome made, createTask(cmd, *settled, store, o));
    if (!made.task) return base::Ok();
    handle = made.task->handle;
    knownBase = made.task->base;
  } else {
    // This first load, made without the lock, only supplies the base for error messages if locking
    // or reloading fails.
    VELMOR_ASSIGN(managed::Task loaded, store.Load(handle));
    knownBase = loaded.base;
  }
  auto lock = store.Lock(handle);
  if (!lock) return base::Fail(managed::WrapTaskFailure(busy(lock.error(), "task " + handle), handle, knownBase));
  // Loaded again under the lock because another command may have changed the task since the first
  // read; only this copy is modified and saved.
  auto loaded = store.Load(handle);
  if (!loaded) return base::Fail(managed::WrapTaskFailure(loaded.error(), handle, knownBase));
  managed::Task t = std::move(*loaded);
  // From here on every failure names the task for the retry command.
  auto steps = [&]() -> base::Status {
    // A task belongs to the service and profile it was created with. Checked before any save, so a
    // mismatched resume changes nothing.
    if (t.api != settled->apiURL || t.profile != settled->profile) {
      return base::Fail("resume with the original service and profile");
    }
    if (hasSession) {
      // Reached with an empty session only through an explicit empty --session, since an empty
      // environment value does not set hasSession.
      if (o.session.empty() || o.session.size() > kMaxSession) {
        return base::Fail("provide a session ID between 1 and 512 bytes");
      }
      // Saves only when the ID differs, but the binding below is repeated even for the same ID, so
      // a resume can complete one that failed after the task was saved.
      if (o.session != t.capabilities.session_id) {
        t.capabilities.session_id = o.session;
        t.capabilities.hooks = true;
        VELMOR_TRY(store.Save(t));
      }
      VELMOR_TRY(managed::BindSession(root, t));
      VELMOR_TRY(managed::ClearStaleSessions(root, t));
    }
    // Only a setup task takes a new prompt; a coding task keeps its original one and the flag has
    // no effect. A setup that had reached "complete" goes back to "ready", since it now has coding
    // work ahead.
    if (t.purpose == "setup" && !blank(o.prompt)) {
      if (o.prompt.size() > kMaxPrompt) return base::Fail("task prompt is too large");
      t.prompt = o.prompt;
      t.purpose = "coding";
      if (t.stage == "complete") t.stage = "ready";
      VELMOR_TRY(store.Save(t));
    }
    // The flag is saved only after the location was found, so a failed attempt does not mark the
    // stored task as portable. It is only ever switched on here: leaving out --portable on a
    // resume does not clear it.
    if (o.portable && !t.portable) {
      VELMOR_TRY(managed::LocatePortable(ctx, env, t));
      t.portable = true;
      VELMOR_TRY(store.Save(t));
    }
    managed::OutputCall out{.command = "prepare", .ctx = ctx, .env = env, .store = store, .out = cmd.OutOrStdout()};
    // A paused task is answered before any restore, release or approval work, but session and
    // prompt changes made above are already saved.
    if (t.paused) {
      managed::TaskResult r = managed::ResultFor(t, env);
      r.state = "paused";
      return managed::OutputManaged(out, t, std::move(r));
    }
    if (auto st = managed::RestorePortable(ctx, managedPortableDeps(*settled), store, t); !st) {
      return managed::OutputNetworkError(out, st.error(), t);
    }
    // The URL as this command was given it decides: ".../api/" is not a
    // development service, although both name the same stored service.
    const std::string& givenAPI = t.api == settled->apiURL ? settled->apiURLGiven : t.api;
    // Marking the task with the development release makes both release blocks below skip, so
    // approval runs in this process.
    if (t.release != managed::kDevRelease && managed::DevelopmentRuntime(env, givenAPI, t.profile)) {
      t.release = std::string(managed::kDevRelease);
      VELMOR_TRY(store.Save(t));
    }
    if (t.release.empty()) {
      VELMOR_ASSIGN(std::string runtimeHome, managed::TaskRuntimeHome(t, env));
      auto state = managed::PrepareRelease(ctx, env, store, t, o.allowUpdates, runtimeHome, releaseSteps(*settled, store));
      // Reported as a result with its own state and network help instead of a bare error, so the
      // caller still gets the task's details.
      if (!state) {
        managed::TaskResult r = managed::ResultFor(t, env);
        r.state = "software_unavailable";
        r.error = managed::FailureDetail(state.error());
        managed::AddNetworkHelp(r, state.error(), t, {.command = "prepare"});
        return managed::OutputManaged(out, t, std::move(r));
      }
      if (*state == managed::ReleaseState::kUpdatePermissionRequired) {
        managed::TaskResult r = managed::ResultFor(t, env);
        r.state = "update_permission_required";
        r.action =
            "Ask the user: \u2018Allow Velmor to stay up to date automatically?\u2019 Present choices in this order: "
            "\u2018Allow automatic updates (recommended)\u2019, \u2018Not now\u2019. Explain that this also allows "
            "reporting of version/task-state metadata to " +
            managed::DisplayManagedService(t.api) +
            ". Repository content requires separate upload consent. Only after approval, resume with "
            "--allow-updates.";
        return managed::OutputManaged(out, t, std::move(r));
      }
    }
    if (t.release != managed::kDevRelease) {
      VELMOR_ASSIGN(std::string runtimeHome, managed::TaskRuntimeHome(t, env));
      VELMOR_ASSIGN(std::string self, runtimeversion::executablePath(env));
      // For release "R" this is versions/R/velmor under the runtime home's .local/share/velmor.
      // The comparison with self is by plain string, so a copy of the same binary elsewhere still
      // hands over.
      const std::string pinned =
          paths::Join({runtimeHome, ".local/share/velmor/versions", t.release, "velmor"});
      if (self != pinned) {
        // The release's own prepare takes the task lock next.
        VELMOR_TRY(lock->Close());
        return handOver(cmd, *settled, runtimeHome, t);
      }
    }
    auto approved = managedApproval(cmd, *settled, store, t);
    if (!approved) return managed::OutputNetworkError(out, approved.error(), t);
    return base::Ok();
  };
  if (auto st = steps(); !st) return base::Fail(managed::WrapTaskFailure(st.error(), handle, t.base));
  return base::Ok();
}

}  // namespace
}  // namespace prepare

std::unique_ptr<cli::Command> newPrepareCommand(const base::Environment& env) {
  auto cmd = std::make_unique<cli::Command>("prepare", "Prepare or resume a version-pinned managed review task");
  // The flags write into these fields through raw pointers, so the run closure shares ownership to
  // keep them alive. runPrepare receives a copy and cannot alter the parsed values.
  auto o = std::make_shared<prepare::options>();
  auto& f = cmd->Flags();
  const bool claude = !env.Get("CLAUDECODE").empty();
  f.StringVar(&o->repo, "repo", "", ".", "checkout being edited");
  f.StringVar(&o->agent, "agent", "", claude ? "claude" : "codex", "active agent: codex or claude");
  f.StringVar(&o->task, "task", "", "", "resume an existing task handle");
  f.StringVar(&o->session, "session", "", "", "actual harness session ID for optional hook binding");
  f.StringVar(&o->prompt, "prompt", "", "", "original user task (stored locally until upload is approved)");
  f.StringVar(&o->base, "base", "", "HEAD", "starting commit for a new task when local edits began before preparation");
  f.BoolVar(&o->allowUpdates, "allow-updates", "", false,
            "record the user's explicit authorization for this bootstrap's update policy");
  f.BoolVar(&o->portable, "portable", "", false,
            "request browser approval to reuse setup across environments through private Git metadata");
  cmd->args = cli::NoArgs;
  cmd->run = [o](cli::Command& c, const cli::Args&) { return prepare::runPrepare(c, *o); };
  managed::WrapStateRecovery(*cmd, [](const cli::Command& c) -> base::Result<managed::CommandSettings> {
    VELMOR_ASSIGN(std::shared_ptr<const Settled> settled, settledFor(c));
    return managed::CommandSettings{.api = settled->apiURL, .profile = settled->profile, .env = settled->env};
  });
  return cmd;
}

}  // namespace velmor::cmd
