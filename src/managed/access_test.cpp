/*
 * Checks what an agent is told when the task store refuses access or the service cannot be
 * reached. The first tests pass hand-built errors to the record writers and compare their JSON and
 * return values. WrappedTree then runs a small command tree through WrapStateRecovery, to see
 * which retry command each failure yields, and the network test does the same for AddNetworkHelp
 * and OutputNetworkError. The last test starts a child process under another user, so that the
 * refusal comes from the file system itself. Working directory and invoked path are process-wide,
 * so tests that change them put them back.
 */
#include "managed/access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

#include "base/json.h"
#include "base/process.h"
#include "cli/command.h"
#include "managed/access_wrap.h"
#include "managed/engine.h"
#include "runtimeversion/runtimeversion.h"
#include "support/child_body.h"
#include "support/git_repo.h"
#include "support/tempdir.h"

namespace velmor::managed {
namespace access_test {

namespace fs = std::filesystem;

// One handle of 48 characters serves all the tests. The expected texts splice it in, so its value
// can change here alone.
const std::string kHandle(48, 'a');

TEST(StateAccess, WritesTheRecordForAPermissionErrorInsideTheStoreOnly) {
  // The apostrophe is deliberate: the JSON fields must carry it as it is, while the display line
  // has to quote it for a shell.
  const std::string root = "/home/o'neil/.config/velmor/managed";
  RetryCommand retry{.args = {"/opt/velmor/velmor", "--api-url", "http://127.0.0.1:9/api", "--profile", "default",
                              "task", "respond", kHandle},
                     .handle = kHandle,
                     .needs_stdin = true};
  // This one variable must show up twice in the record: as an entry of retry_env, and as the env
  // prefix of the display line.
  auto env = base::Environment::FromEntries({"VELMOR_CONFIG_DIR=/home/o'neil/.config/velmor"});
  // The errno error sits inside a wrap, so the writer has to look through it. The record's error
  // keeps the "save task: " prefix, while operation and path come from the inner error.
  base::Error denied = base::Error::Wrap(base::Error::Errno("open", root + "/tasks/.watch-1", EACCES), "save task");

  std::ostringstream out;
  ASSERT_TRUE(WriteStateAccess(out, denied, root, retry, "/work/<repo>", env));
  // The whole text is compared, so key order, wording and the final newline are all fixed. In the
  // display line each argument is single-quoted. An apostrophe closes the quotes, follows in
  // double quotes, and opens them again. A change to the action text must be repeated here.
  EXPECT_EQ(
      out.str(),
      R"({"state":"state_access_required","error":"save task: open /home/o'neil/.config/velmor/managed/tasks/.watch-1: permission denied",)"
      R"("operation":"open","path":"/home/o'neil/.config/velmor/managed/tasks/.watch-1","task":")" +
          kHandle +
          R"(","retry_command":["/opt/velmor/velmor","--api-url","http://127.0.0.1:9/api","--profile","default","task","respond",")" +
          kHandle + R"("],)"
                    R"("retry_command_display":"env 'VELMOR_CONFIG_DIR=/home/o'\"'\"'neil/.config/velmor' '/opt/velmor/velmor' '--api-url' 'http://127.0.0.1:9/api' '--profile' 'default' 'task' 'respond' ')" +
          kHandle +
          R"('","retry_cwd":"/work/\u003crepo\u003e","retry_env":{"VELMOR_CONFIG_DIR":"/home/o'neil/.config/velmor"},"requires_original_stdin":true,)"
          R"("action":"Velmor could not access its private task state. This filesystem error does not establish an authentication failure, missing upload consent, or a user/reviewer denial. )"
          R"(Check whether the host sandbox restricts this path; if it does, request normal host approval once to run retry_command with retry_env from retry_cwd, preserving existing consent. )"
          R"(Do not change sandbox settings or grants yourself. If the host or user explicitly denies it, stop only this Velmor operation and continue authorized coding and tests unless the user required review first. )"
          R"(Report the blocked operation and path, who denied it and their actual reason; do not invent a reason. Give retry_command_display as a terminal recovery command and explain how to resume the same task. )"
          R"(Do not retry a refusal without new authorization. Never report review completion without verified results. )"
          R"(This command requires its original stdin payload; preserve it for an approved retry. Do not present the command alone as sufficient or put its payload in shell arguments."})"
          "\n");

  // Each case lacks one condition for a record. The "-old" sibling starts with the same characters
  // as root, so a plain string prefix test would wrongly accept it. ENOENT shows that lying in the
  // store is not enough, and the last case that the words "permission denied" are not enough
  // without an errno.
  struct Case {
    const char* name;
    base::Error err;
  } refused[] = {
      {"the same error outside the store", base::Error::Errno("open", "/home/o'neil/.config/velmor/config.json", EACCES)},
      {"a sibling that shares the store's name as a prefix", base::Error::Errno("mkdir", root + "-old/tasks", EACCES)},
      {"another error in the store", base::Error::Errno("open", root + "/tasks/x.json", ENOENT)},
      {"a permission error without a path", base::Error::Errno("socket", EACCES)},
      {"not an error of the system", base::Error::New("permission denied")},
  };
  // A refusal has to leave the stream empty as well as return false, since a caller's standard
  // output may already have another use.
  for (const Case& c : refused) {
    std::ostringstream none;
    EXPECT_FALSE(WriteStateAccess(none, c.err, root, retry, "/w", env)) << c.name;
    EXPECT_EQ(none.str(), "") << c.name;
  }
}

// DispatchStateError is given the raw argument list instead of a parsed command, so the retry must
// repeat those words unchanged after the executable.
TEST(StateAccess, TheDispatchRetriesTheWholeCommandLine) {
  const std::string root = "/cfg/managed";
  const base::Error denied = base::Error::Errno("open", root + "/tasks/" + kHandle + ".json", EACCES);
  const std::vector<std::string> args = {"--profile", "work", "task", "respond", kHandle};
  auto env = base::Environment::FromEntries({});

  // The invoked path is global to the process. It is set for the first call only and cleared right
  // after it, because the second half of the test depends on there being no path to find.
  runtimeversion::setInvokedAs("/opt/velmor/velmor");
  std::ostringstream out;
  base::Error returned = DispatchStateError(out, denied, root, args, kHandle, env);
  runtimeversion::setInvokedAs("");
  // Printing the record does not replace the failure: the caller gets the same error back and
  // still fails with it.
  EXPECT_EQ(returned.message(), denied.message());
  auto record = base::Parse(out.str()).value();
  EXPECT_EQ(record["retry_command"],
            base::JSON({"/opt/velmor/velmor", "--profile", "work", "task", "respond", kHandle}));
  // The flag follows from the respond subcommand, which takes its payload on standard input.
  EXPECT_EQ(record["requires_original_stdin"], true);
  EXPECT_EQ(record["task"], kHandle);

  // With no invoked path and an empty environment the executable cannot be resolved, so no retry
  // command can be built. Nothing is printed, and the reason is added to the message. The errno
  // stays readable, so callers can still tell a permission error.
  std::ostringstream none;
  returned = DispatchStateError(none, denied, root, args, kHandle, env);
  EXPECT_EQ(returned.message(), denied.message() + " (resolve recovery executable: cannot find executable path)");
  EXPECT_EQ(returned.Errno(), EACCES);
  EXPECT_EQ(none.str(), "");
}

// Proves the quoting by running it: bash gets the displayed line, and the script reports which
// arguments arrived.
TEST(StateAccess, BashRunsTheDisplayedLineAsTheArgumentList) {
  testing::TempDir tmp;
  // The directory name holds a space, an apostrophe and double quotes, and the script name another
  // space, so the command word itself needs quoting too.
  const std::string dir = tmp / "it's a \"dir\"";
  fs::create_directories(dir);
  const std::string script = dir + "/print args";
  // The script prints the variable and then its arguments, each ended by a NUL. A newline could
  // not separate them, as one of the arguments contains a newline.
  testing::WriteFile(script, "#!/bin/sh\nprintf '%s\\0' \"$VELMOR_CONFIG_DIR\" \"$@\"\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  const std::string config = tmp / "con'fig dir";

  // Each entry would be changed by a shell if left unquoted or badly quoted: double spaces, both
  // kinds of quote, expansions, a backslash, a newline, an empty word and a glob.
  std::vector<std::string> args = {script, "--api-url", "http://127.0.0.1:9/api", "two  words", "it's", "\"dq\"",
                                   "$HOME `id` $(id)", "back\\slash", "new\nline", "", "*", "'"};
  std::string line = RetryDisplay(args, base::Environment::FromEntries({"VELMOR_CONFIG_DIR=" + config}));
  // VELMOR_CONFIG_DIR is left out of this environment on purpose. The script can only see it if
  // the displayed line sets it.
  auto ran = base::Run(base::Context::Background(),
                       {.argv = {"bash", "-c", line}, .env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"}});
  ASSERT_TRUE(ran) << ran.error().message();

  std::vector<std::string> got;
  std::string rest = ran->stdout_data;
  // Cuts the output at each NUL. An empty argument gives two NULs in a row and so an empty string
  // in got, which keeps the count right.
  for (size_t nul; (nul = rest.find('\0')) != std::string::npos; rest.erase(0, nul + 1)) got.push_back(rest.substr(0, nul));
  // The expected list starts with the variable's value and skips args[0], because the script's
  // "$@" does not include its own path.
  std::vector<std::string> want = {config};
  want.insert(want.end(), args.begin() + 1, args.end());
  EXPECT_EQ(got, want) << line;
}

// A tree like the program's: prepare and task subcommands whose runs fail
// with the error a test sets, wrapped for state access.
struct WrappedTree {
  cli::Command root{"velmor"};
  // The flag set owns these strings and fills them while parsing, so they must be read through the
  // pointers after that and not copied in the constructor.
  std::string* api = root.PersistentFlags().String("api-url", "", "", "");
  std::string* profile = root.PersistentFlags().String("profile", "", "default", "");
  // Both run functions return this error when they are called, so a test sets it after building
  // the tree and before retry().
  base::Error failure;
  std::ostringstream out;

  // The lambdas below capture this, so a tree has to stay where it was built. Moving or copying it
  // would leave them pointing at the old object.
  explicit WrappedTree(base::Environment env) {
    cli::Command& prepare = root.AddCommand("prepare");
    for (const char* name : {"repo", "prompt", "base", "session", "task"}) prepare.Flags().String(name, "", "", "");
    prepare.Flags().Bool("allow-updates", "", false, "");
    prepare.Flags().Bool("portable", "", false, "");
    prepare.run = [this](cli::Command&, const cli::Args&) { return base::Status(base::Fail(failure)); };
    root.SetOut(&out);
    // Called when a wrapped command runs, which is after parsing, so api and profile hold the
    // values from the command line.
    SettingsFor settings = [this, env](const cli::Command&) -> base::Result<CommandSettings> {
      return CommandSettings{.api = *api, .profile = *profile, .env = env};
    };
    // The root is wrapped while it holds only prepare. If task were already added, hook would be
    // wrapped here and again below, and one failure would print two records.
    WrapStateRecovery(root, settings);
    // The task family wraps its command where it builds it, before the
    // root holds it.
    auto task = std::make_unique<cli::Command>("task");
    cli::Command& hook = task->AddCommand("hook HANDLE");
    hook.Flags().Bool("allow", "", false, "");
    hook.run = [this](cli::Command&, const cli::Args&) { return base::Status(base::Fail(failure)); };
    // A command without a parent counts as the top of the tree, which is how hook is recognised as
    // a task subcommand before task joins the root.
    WrapStateRecovery(*task, settings);
    root.AddCommand(std::move(task));
  }

  // The retry command of the record printed for args. A tree runs once,
  // as in the program: its flags keep what they were given.
  std::vector<std::string> retry(const std::vector<std::string>& args) {
    // Execute has to fail even though a record was printed, as the wrapper returns the inner
    // status unchanged.
    EXPECT_FALSE(root.Execute(args));
    auto record = base::Parse(out.str());
    EXPECT_TRUE(record) << out.str();
    // EXPECT_TRUE does not stop the function, so this return keeps a missing record from being
    // dereferenced. The empty list then fails the caller's comparison.
    if (!record) return {};
    auto retry = (*record)["retry_command"].get<std::vector<std::string>>();
    retry.erase(retry.begin());  // the test executable
    return retry;
  }
};

TEST(StateAccess, RetryCommandsRepeatTheCommandFromTheSameBaseline) {
  testing::gitrepo::Repo repo;
  repo.write("a.txt", "a\n");
  // The hash of this commit is passed as --base later, after HEAD has moved past it.
  const std::string first = repo.commitAll("first");
  testing::gitrepo::Repo other;
  other.write("b.txt", "b\n");
  other.commitAll("other");
  testing::TempDir config;
  const std::string store = config.path() + "/managed";
  // An exported GIT_DIR names another repository; the base must still be
  // the checkout's own.
  auto env = base::Environment::FromEntries(
      {"VELMOR_CONFIG_DIR=" + config.path(), "PATH=/usr/bin:/bin", "GIT_DIR=" + other.root() + "/.git"});
  // Builds a new tree for each call, since a second Execute on the same one would still see the
  // flags and output of the first.
  auto retryOf = [&env](base::Error failure, const std::vector<std::string>& args) {
    WrappedTree tree(env);
    tree.failure = std::move(failure);
    return tree.retry(args);
  };
  // A plain errno error with no TaskFailure around it, so the retry command is the one computed
  // before the inner command ran.
  const base::Error denied = base::Error::Errno("mkdir", store + "/tasks", EACCES);
  const std::vector<std::string> global = {"--api-url", "http://127.0.0.1:9/api", "--profile", "work"};

  // Puts the global flags in front of both the input and the expected list. The wrapper writes
  // these two as separate words, unlike the other flags, which become --name=value.
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), global.begin(), global.end());
    return args;
  };
  repo.write("a.txt", "b\n");
  repo.commitAll("second");  // HEAD moves on; the retry keeps "first"
  // The flags come back sorted by name: base, prompt, repo, session, whatever order they were
  // typed in. The base goes through git rev-parse and, being a full commit hash, resolves to
  // itself.
  EXPECT_EQ(retryOf(denied, with({"prepare", "--repo", repo.root(), "--prompt", "fix it", "--base", first,
                             "--session", "s1"})),
            with({"prepare", "--base=" + first, "--prompt=fix it", "--repo=" + repo.root(), "--session=s1"}));

  // Without --repo the working directory is named, and HEAD resolved now.
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is restored below before the cases
  // that follow.
  fs::current_path(repo.root());
  // Here repo and base come after prompt, out of name order, because they were not given: the
  // wrapper appends them once the given flags are written.
  EXPECT_EQ(retryOf(denied, with({"prepare", "--prompt", "p"})),
            with({"prepare", "--prompt=p", "--repo=" + repo.root(), "--base=" + repo.head()}));
  fs::current_path(cwd);

  // The handle a failure names resumes the task prepare created.
  EXPECT_EQ(retryOf(WrapTaskFailure(base::Error::Errno("open", store + "/tasks/x", EACCES), kHandle, ""),
                    with({"prepare", "--prompt", "p", "--portable", "--session", "s2"})),
            with({"prepare", "--task", kHandle, "--session", "s2", "--portable=true"}));
  // A failure before the task existed keeps the base it resolved.
  EXPECT_EQ(retryOf(WrapTaskFailure(base::Error::Errno("open", store + "/tasks/x", EACCES), "", "cafe"),
                    with({"prepare", "--repo", repo.root(), "--base", "main"})),
            with({"prepare", "--base=cafe", "--repo=" + repo.root()}));

  // This tree is kept in a variable, not built through retryOf, because the record is read again
  // below for fields other than the command.
  WrappedTree tree(env);
  tree.failure = base::Error::Errno("open", store + "/tasks/" + kHandle + ".json", EACCES);
  // The positional handle follows the command words and precedes the flags. A bare --allow comes
  // back with its value written out.
  EXPECT_EQ(tree.retry(with({"task", "hook", kHandle, "--allow"})), with({"task", "hook", kHandle, "--allow=true"}));
  auto record = base::Parse(tree.out.str());
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["task"], kHandle);
  EXPECT_EQ((*record)["requires_original_stdin"], true);
}

// Starts from a hand-made error that carries a ConnectionError, so no connection is attempted.
TEST(NetworkAccess, AnUnreachableHostBecomesAResultNamingIt) {
  Task task = NewTask();
  task.handle = kHandle;
  task.api = "http://127.0.0.1:9/api";
  task.profile = "o'neil";
  task.repo = "/work/repo";
  task.agent = "claude";
  task.release = "2026.1.15.1";
  task.stage = "preparing";
  // The ConnectionError payload is what marks the failure as a network one and supplies the host;
  // the error without it further down is not accepted.
  const base::Error unreachable = base::Error::WithPayload(
      "status failed contacting host 127.0.0.1; check network policy and retry the same task", ConnectionError{"127.0.0.1"});
  // Every retry command starts with these words. The profile's apostrophe needs the same quoting
  // as in the state-access display line.
  const std::string prefix = "velmor --api-url 'http://127.0.0.1:9/api' --profile 'o'\"'\"'neil' ";
  // The words show how a failed command maps to its retry: login repeats itself and keeps --wait
  // only when one was set, retry becomes submit, respond becomes status, and consent becomes
  // prepare with the handle.
  struct Case {
    std::string agent;
    NetworkCommand command;
    std::string words;
  } cases[] = {
      {"claude", {.command = "login", .wait = std::chrono::seconds(45)}, "task login '" + kHandle + "' --wait 45s"},
      {"codex", {.command = "login"}, "task login '" + kHandle + "'"},
      {"claude", {.command = "retry"}, "task submit '" + kHandle + "'"},
      {"claude", {.command = "finish"}, "task finish '" + kHandle + "'"},
      {"codex", {.command = "respond"}, "task status '" + kHandle + "'"},
      {"codex", {.command = "consent"}, "prepare --task '" + kHandle + "'"},
  };
  auto env = base::Environment::FromEntries({"HOME=/home/u"});
  for (const Case& c : cases) {
    task.agent = c.agent;
    // Built anew for each case, after the agent is set, because AddNetworkHelp changes the result
    // it is given.
    TaskResult result = ResultFor(task, env);
    // Checked first so that the later check means something: the command was there, and the
    // network help removed it.
    ASSERT_FALSE(result.portable_setup_command.empty());
    ASSERT_TRUE(AddNetworkHelp(result, base::Error::Wrap(unreachable, "task"), task, c.command)) << c.words;
    ASSERT_TRUE(result.network_access);
    EXPECT_EQ(result.network_access->required_host, "127.0.0.1");
    EXPECT_EQ(result.network_access->retry_command, prefix + c.words);
    // Only the codex cases expect no settings URL; the documentation URL is expected for both
    // agents.
    EXPECT_EQ(result.network_access->settings_url.empty(), c.agent == "codex") << c.words;
    EXPECT_FALSE(result.network_access->docs_url.empty());
    EXPECT_TRUE(result.portable_setup_command.empty());
    EXPECT_TRUE(result.action.starts_with("Cannot reach 127.0.0.1")) << result.action;
    EXPECT_NE(result.action.find(prefix + c.words), std::string::npos) << result.action;
  }

  // An error without the payload returns false and must leave network_access unset.
  TaskResult untouched = ResultFor(task, env);
  EXPECT_FALSE(AddNetworkHelp(untouched, base::Error::New("status failed: 500"), task, {.command = "status"}));
  EXPECT_FALSE(untouched.network_access);

  // The command succeeds with the result; any other failure stays one.
  testing::TempDir config;
  Store store{.root = config.path() + "/managed"};
  ASSERT_TRUE(store.Init());
  std::ostringstream out;
  auto ctx = base::Context::Background();
  OutputCall call{.command = "status", .ctx = ctx, .env = env, .store = store, .out = out};
  // Success here means the result was printed in place of the error, whose message moves into the
  // JSON.
  ASSERT_TRUE(OutputNetworkError(call, unreachable, task));
  auto printed = base::Parse(out.str()).value();
  EXPECT_EQ(printed["state"], "network_unavailable");
  EXPECT_EQ(printed["error"], unreachable.message());
  EXPECT_EQ(printed["network_access"]["required_host"], "127.0.0.1");
  EXPECT_FALSE(printed.contains("portable_setup_command"));
  // Clears the buffer, so the empty check at the end covers the second call alone.
  out.str("");
  auto failed = OutputNetworkError(call, base::Error::New("status failed: 500"), task);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "status failed: 500");
  EXPECT_EQ(out.str(), "");
}

// A code of -1 means there is no exit status, because the child did not start or waiting for it
// failed.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// The child's task subcommand writing target, run as an ordinary user.
Outcome runAsNobody(const std::string& config, const std::string& target, std::vector<std::string> args) {
  // The child body takes the file to write as its first argument and parses the rest as the
  // command line.
  args.insert(args.begin(), target);
  base::ChildOptions opts = testing::ChildBodyOptions("managed-state-access", std::move(args));
  // Root may write in a directory of mode 0700, so the child has to give up root, and its extra
  // groups, to be refused. Any other user runs the child as itself.
  if (::geteuid() == 0) {
    opts.argv.insert(opts.argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  }
  // The child reads its settings from its own process environment, so this is what places its
  // store under config.
  opts.env.push_back("VELMOR_CONFIG_DIR=" + config);
  opts.stderr_mode = base::Stdio::kPipe;
  auto ctx = base::Context::Background();
  auto child = base::Child::Start(ctx, opts);
  // A failed start is reported through err, where the assertions print it.
  if (!child) return {-1, "", child.error().message()};
  // Both streams are read before the wait, so the output is collected before the exit status is
  // asked for.
  auto out = child->ReadAll(ctx, base::Stream::kStdout, 1 << 20);
  auto err = child->ReadAll(ctx, base::Stream::kStderr, 1 << 20);
  auto exit = child->Wait(ctx);
  return {exit ? exit->exit_code : -1, out ? *out : "", err ? *err : ""};
}

TEST(StateAccess, AStoreTheUserCannotWriteFailsWithARetryForItsHost) {
  testing::TempDir tmp;
  const std::string config = tmp / "con fig";
  fs::create_directories(config + "/managed");
  fs::create_directories(config + "/elsewhere");
  // The outer directories stay open to other users so that the child can pass through them. The
  // refusal then comes from managed or elsewhere, which only their owner may enter.
  for (const std::string& d : {tmp.path(), config}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  for (const std::string& d : {config + "/managed", config + "/elsewhere"}) ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";

  const std::vector<std::string> args = {"--api-url", "http://127.0.0.1:9/api", "task", "submit", kHandle};
  Outcome store = runAsNobody(config, config + "/managed/tasks/" + kHandle + ".json", args);
  // The exit code is still 1: the record comes in addition to the failure on standard error.
  EXPECT_EQ(store.code, 1) << store.err;
  EXPECT_NE(store.err.find("permission denied"), std::string::npos) << store.err;
  auto record = base::Parse(store.out);
  ASSERT_TRUE(record) << store.out;
  EXPECT_EQ((*record)["state"], "state_access_required");
  EXPECT_EQ((*record)["task"], kHandle);
  // Only the prefix is compared, because the refused step may be on a directory above the target
  // file.
  EXPECT_TRUE((*record)["path"].get<std::string>().starts_with(config + "/managed/")) << store.out;
  auto retry = (*record)["retry_command"].get<std::vector<std::string>>();
  ASSERT_FALSE(retry.empty());
  // The first word is the child's executable and is skipped. The profile appears although it was
  // not given, as the wrapper always writes the settled value.
  EXPECT_EQ(std::vector<std::string>(retry.begin() + 1, retry.end()),
            (std::vector<std::string>{"--api-url", "http://127.0.0.1:9/api", "--profile", "default", "task", "submit",
                                      kHandle}));
  EXPECT_EQ((*record)["retry_env"]["VELMOR_CONFIG_DIR"], config);
  // submit does not read standard input, and the field is then left out, not set to false.
  EXPECT_FALSE(record->contains("requires_original_stdin"));

  // The same kind of refusal on a path next to the store: the command fails alike, but standard
  // output stays empty.
  Outcome outside = runAsNobody(config, config + "/elsewhere/x.json", args);
  EXPECT_EQ(outside.code, 1) << outside.err;
  EXPECT_NE(outside.err.find("permission denied"), std::string::npos) << outside.err;
  EXPECT_EQ(outside.out, "");
}

}  // namespace access_test
}  // namespace velmor::managed
