/*
 * Checks flag parsing and command dispatch by feeding in argument lists and comparing the results.
 * The flag tests bind a Values to a FlagSet through Define, parse, and read the bound fields back.
 * The command tests build a Tree whose hooks append to one log and whose output goes to string
 * streams, so log, out and err together show what ran, in which order, and what was printed. Table
 * rows that parse or execute start from a new FlagSet or Tree, because bound values and log
 * entries outlive a run.
 */
#include "cli/command.h"

#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "base/text.h"

namespace velmor::cli {
namespace {

using namespace std::chrono_literals;

// The order of the fields is part of the contract: the case tables fill a Values by position, as
// in {"bob", true, 1, 30s, {"x"}}.
struct Values {
  std::string name;
  bool verbose = false;
  int count = 0;
  std::chrono::nanoseconds wait{};
  std::vector<std::string> tags;
};

// Defining a flag writes its default into v at once, so count becomes 1 here although Values
// starts it at 0. The set keeps pointers into v, so v must live as long as fs is parsed or read.
void Define(FlagSet& fs, Values& v) {
  fs.StringVar(&v.name, "name", "n", "anon", "a name");
  fs.BoolVar(&v.verbose, "verbose", "v", false, "talk");
  fs.IntVar(&v.count, "count", "c", 1, "how many");
  fs.DurationVar(&v.wait, "wait", "", 30s, "how long");
  fs.StringSliceVar(&v.tags, "tag", "t", {"x"}, "tags");
}

TEST(FlagSetTest, ParsesTheUsualSyntax) {
  struct Case {
    Args args;
    Args positional;
    Values want;
  };
  // In "-vn bob" the bool v takes no value, so n is read as the next letter and bob becomes its
  // value. "0x10" is read as hexadecimal, giving 16. The first -t replaces the default x with a
  // and b, and the later --tag appends; its quotes keep "c,d" one element. A lone "-" is
  // positional, and after "--" even "-v" is.
  const std::vector<Case> cases = {
      {{}, {}, {"anon", false, 1, 30s, {"x"}}},
      {{"--name=bob", "a", "-v", "b"}, {"a", "b"}, {"bob", true, 1, 30s, {"x"}}},
      {{"--name", "bob", "--count", "0x10"}, {}, {"bob", false, 16, 30s, {"x"}}},
      {{"-nbob", "-c=3"}, {}, {"bob", false, 3, 30s, {"x"}}},
      {{"-vn", "bob", "pos"}, {"pos"}, {"bob", true, 1, 30s, {"x"}}},
      {{"--verbose=false", "--wait", "1m30s"}, {}, {"anon", false, 1, 90s, {"x"}}},
      {{"-t", "a,b", "--tag", "\"c,d\""}, {}, {"anon", false, 1, 30s, {"a", "b", "c,d"}}},
      {{"--", "--name", "-v"}, {"--name", "-v"}, {"anon", false, 1, 30s, {"x"}}},
      {{"-", "--count=-7"}, {"-"}, {"anon", false, -7, 30s, {"x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FlagSet fs;
    Values v;
    Define(fs, v);
    // Parsing must succeed before the fields are compared; a failed parse ends the test here
    // instead of adding misleading mismatches.
    ASSERT_TRUE(fs.Parse(c.args).has_value());
    EXPECT_EQ(fs.Positional(), c.positional);
    EXPECT_EQ(v.name, c.want.name);
    EXPECT_EQ(v.verbose, c.want.verbose);
    EXPECT_EQ(v.count, c.want.count);
    EXPECT_EQ(v.wait, c.want.wait);
    EXPECT_EQ(v.tags, c.want.tags);
  }
}

TEST(FlagSetTest, AStringArrayKeepsEachValueWholeAndReplacesItsDefaultOnce) {
  FlagSet fs;
  std::vector<std::string> labels;
  fs.StringArrayVar(&labels, "label", "", {"d"}, "labels");
  EXPECT_EQ(fs.Lookup("label")->TypeName(), "stringArray");
  EXPECT_EQ(fs.Lookup("label")->def_value, "[d]");
  // The first value drops the default d and the second is appended. The comma in a=1,2 does not
  // split it and the quotes around q stay, where a string slice would have treated both as syntax.
  ASSERT_TRUE(fs.Parse({"--label", "a=1,2", "--label=\"q\""}).has_value());
  EXPECT_EQ(labels, (std::vector<std::string>{"a=1,2", "\"q\""}));
}

TEST(FlagSetTest, ErrorTexts) {
  // In "-vx" the v is consumed first, so the message quotes the rest as "-x" and not the whole
  // argument. "--nope=1" is reported without its value. 99999999999 is made of valid digits but
  // exceeds an int, so it gives a range error and not a syntax error. A flag is named with its
  // shorthand when it has one: "-c, --count" but plain "--wait".
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-vx"}, "unknown shorthand flag: 'x' in -x"},
      {{"--name"}, "flag needs an argument: --name"},
      {{"-n"}, "flag needs an argument: 'n' in -n"},
      {{"--count", "abc"}, "invalid argument \"abc\" for \"-c, --count\" flag: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {{"--count=99999999999"},
       "invalid argument \"99999999999\" for \"-c, --count\" flag: strconv.ParseInt: parsing \"99999999999\": value out of range"},
      {{"--verbose=maybe"},
       "invalid argument \"maybe\" for \"-v, --verbose\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {{"--wait=soon"}, "invalid argument \"soon\" for \"--wait\" flag: time: invalid duration \"soon\""},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& [args, want] : cases) {
    FlagSet fs;
    Values v;
    Define(fs, v);
    auto st = fs.Parse(args);
    // Stops before error() is read from a parse that unexpectedly succeeded; the wanted text
    // identifies the row.
    ASSERT_FALSE(st.has_value()) << want;
    EXPECT_EQ(st.error().message(), want);
  }
}

TEST(FlagSetTest, UnknownFlagsToleratedTakeAValueUnlessItIsAFlag) {
  FlagSet fs;
  std::string* repo = fs.String("repo", "", "", "");
  std::string* path = fs.String("path", "", "", "");
  // --base swallows main and -q swallows val. --other takes nothing, because the next argument
  // begins with "-", so --repo=/r is still parsed as a known flag. --x=1 and -ab=c carry their
  // values already, which leaves pos and tail as positional arguments.
  auto st = fs.Parse({"--base", "main", "--path", "/p", "--other", "--repo=/r", "-q", "val", "--x=1", "pos", "-ab=c", "tail"},
                     true);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*repo, "/r");
  EXPECT_EQ(*path, "/p");
  EXPECT_EQ(fs.Positional(), (Args{"pos", "tail"}));
  EXPECT_TRUE(fs.Changed("path"));
  // Asking about a name that was never defined answers false instead of failing.
  EXPECT_FALSE(fs.Changed("nothing"));
}

TEST(FlagSetTest, DefaultsAndTypeNamesAsHelpShowsThem) {
  FlagSet fs;
  Values v;
  Define(fs, v);
  std::vector<std::string> got;
  // Sorted gives name order, so count comes first here although Define adds name first.
  for (Flag* f : fs.Sorted()) got.push_back(f->name + " " + f->TypeName() + " " + f->def_value);
  EXPECT_EQ(got, (std::vector<std::string>{"count int 1", "name string anon", "tag stringSlice [x]",
                                           "verbose bool false", "wait duration 30s"}));
  EXPECT_FALSE(fs.Changed("name"));
  ASSERT_TRUE(fs.Parse({"--name", ""}).has_value());
  EXPECT_TRUE(fs.Changed("name"));  // given, even empty
  EXPECT_EQ(fs.GetString("name").value(), "");
  // The typed reads tell two failures apart: the flag exists with another type, or there is no
  // such flag.
  EXPECT_EQ(fs.GetInt("name").error().message(), "trying to get int value of flag of type string");
  EXPECT_EQ(fs.GetBool("zzz").error().message(), "flag accessed but not defined: zzz");
}

// Two flags of one name or shorthand in a set are a mistake in the code
// that builds the tree; it must stop every test that builds it.
TEST(FlagSetDeathTest, DefiningANameOrShorthandTwiceAborts) {
  // The threadsafe style runs the test binary again for the child process instead of continuing
  // straight from a fork, so the child does not depend on the state of threads in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    // Adds the conflicting flag to a set that already holds "name" with shorthand "n".
    std::function<void(FlagSet&)> define;
    const char* want;
  };
  const Case cases[] = {
      {"same name, other type", [](FlagSet& fs) { fs.Int("name", "", 0, ""); }, "flag redefined: name"},
      {"same name, same type", [](FlagSet& fs) { fs.String("name", "", "", ""); }, "flag redefined: name"},
      {"shorthand taken", [](FlagSet& fs) { fs.Bool("new", "n", false, ""); },
       "unable to redefine \"n\" shorthand for flag new: it is already used for flag name"},
      {"long shorthand", [](FlagSet& fs) { fs.Bool("other", "xy", false, ""); },
       "\"xy\" shorthand of flag other is more than one character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The block runs in a child process, which must die with output matching want; the parent
    // survives and goes on to the next row. The set is built inside the block so that both
    // definitions happen in the child.
    EXPECT_DEATH(
        {
          FlagSet fs;
          fs.String("name", "n", "", "");
          c.define(fs);
        },
        c.want);
  }
  // One name in two sets (a local flag over an inherited one) is fine.
  FlagSet a, b;
  a.String("name", "n", "", "");
  b.String("name", "n", "", "");
  EXPECT_TRUE(a.Has("name") && b.Has("name"));
}

// A small tree that records what ran.
struct Tree {
  // root stores the addresses of out and err, and the hooks below capture this, so a Tree must
  // stay where it was constructed: a moved one would leave them pointing at the old object.
  std::unique_ptr<Command> root = std::make_unique<Command>("app", "An app");
  std::vector<std::string> log;
  std::ostringstream out, err;
  // Points into storage owned by the root's persistent flag set, so it is valid only while root
  // lives. The run step of get reads the parsed value through it.
  std::string* profile = nullptr;
  bool fail_run = false;

  Tree() {
    // Setting the streams on the root is enough, since sub-commands without their own take them
    // from the parent.
    root->SetOut(&out);
    root->SetErr(&err);
    // A version on the root gives the root --version and -v. Sub-commands do not get them, which
    // is why "get -v x" is an unknown shorthand.
    root->version = "1.2.3";
    profile = root->PersistentFlags().String("profile", "", "", "profile");
    // c is the command being executed, not the root that holds the hook, so running get logs
    // "root-pre:get".
    root->persistent_pre_run = [this](Command& c, const Args&) -> base::Status {
      // Pre-runs read flags through the command; that must not disturb the
      // parse the framework is still using.
      (void)c.ParsedFlags().Changed("profile");
      log.push_back("root-pre:" + c.Name());
      return {};
    };
    root->persistent_post_run = [this](Command& c, const Args&) -> base::Status {
      log.push_back("root-post:" + c.Name());
      return {};
    };
    // Replaces the real help text with one line naming the command, so the tests can tell whose
    // help was asked for. Descendants without a help function of their own use this one.
    root->SetHelpFunc([this](Command& c, const Args&) { out << "HELP " << c.CommandPath() << "\n"; });

    auto& get = root->AddCommand("get NAME", "Get one");
    get.aliases = {"fetch"};
    // The run step relies on this check: it reads a.at(0), which would throw on an empty list.
    get.args = ExactArgs(1);
    get.Flags().Bool("all", "a", false, "all");
    get.run = [this](Command& c, const Args& a) -> base::Status {
      // The entry has the form run:get:NAME:PROFILE:ALL with empty parts kept, so a plain "get x"
      // logs "run:get:x::" and "--profile w fetch -a x" logs "run:get:x:w:all".
      log.push_back("run:get:" + a.at(0) + ":" + *profile + ":" + (c.ParsedFlags().Changed("all") ? "all" : ""));
      if (fail_run) return base::Fail("boom");
      return {};
    };

    // Has no run step, so naming it alone prints its help.
    auto& group = root->AddCommand("group", "A group");
    auto& leaf = group.AddCommand("leaf", "A leaf");
    leaf.args = NoArgs;
    leaf.run = [this](Command&, const Args&) -> base::Status {
      log.push_back("run:leaf");
      return {};
    };

    // Has a persistent pre-run but no post-run. The two are looked up separately, so own-pre
    // replaces the root's pre-run while the root's post-run still applies.
    auto& own = root->AddCommand("own", "Own hooks");
    own.args = MaximumNArgs(1);
    own.persistent_pre_run = [this](Command&, const Args&) -> base::Status {
      log.push_back("own-pre");
      return {};
    };
    own.run = [this](Command&, const Args&) -> base::Status {
      log.push_back("run:own");
      return {};
    };

    auto& secret = root->AddCommand("getaway", "Hidden");
    secret.hidden = true;
    secret.run = [](Command&, const Args&) -> base::Status { return {}; };
  }

  base::Status Exec(Args args) { return root->Execute(args); }
};

TEST(CommandTest, RunOrderAndHooks) {
  struct Case {
    Args args;
    std::string error;  // empty: success
    std::vector<std::string> log;
    std::string out;
  };
  // An empty log means that neither a hook nor a run step was reached. "group nothing" prints help
  // instead of failing, because the unknown-word error belongs to the root and a command without a
  // run step stops before its argument check. The help command is an ordinary child for the hooks,
  // so the root's pre-run and post-run log it as "help" while the printed path is that of the
  // topic.
  const std::vector<Case> cases = {
      {{"get", "x"}, "", {"root-pre:get", "run:get:x::", "root-post:get"}, ""},
      // Persistent flags before or after the sub-command, aliases, shorthand.
      {{"--profile", "w", "fetch", "-a", "x"}, "", {"root-pre:get", "run:get:x:w:all", "root-post:get"}, ""},
      {{"get", "x", "--profile=w"}, "", {"root-pre:get", "run:get:x:w:", "root-post:get"}, ""},
      // Help and argument checks come before any pre-run.
      {{"get", "--help"}, "", {}, "HELP app get\n"},
      {{"get", "-h", "too", "many"}, "", {}, "HELP app get\n"},
      {{"get"}, "accepts 1 arg(s), received 0", {}, ""},
      {{"own", "a", "b"}, "accepts at most 1 arg(s), received 2", {}, ""},
      {{"group", "leaf", "extra"}, "unknown command \"extra\" for \"app group leaf\"", {}, ""},
      // Commands without a run step print their help and succeed.
      {{}, "", {}, "HELP app\n"},
      {{"group"}, "", {}, "HELP app group\n"},
      {{"group", "nothing"}, "", {}, "HELP app group\n"},
      // Only the nearest pre-run; the root's post-run still applies.
      {{"own"}, "", {"own-pre", "run:own", "root-post:own"}, ""},
      {{"--version"}, "", {}, "app 1.2.3\n"},
      {{"-v"}, "", {}, "app 1.2.3\n"},
      {{"get", "-v", "x"}, "unknown shorthand flag: 'v' in -v", {}, ""},
      {{"get", "--bogus", "x"}, "unknown flag: --bogus", {}, ""},
      {{"help", "group", "leaf"}, "", {"root-pre:help", "root-post:help"}, "HELP app group leaf\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Tree t;
    auto st = t.Exec(c.args);
    EXPECT_EQ(st.has_value() ? "" : st.error().message(), c.error);
    EXPECT_EQ(t.log, c.log);
    EXPECT_EQ(t.out.str(), c.out);
    // Holds for the failing rows too: Execute returns its error and leaves the printing to the
    // caller.
    EXPECT_EQ(t.err.str(), "");
  }
}

TEST(CommandTest, PostRunOnlyAfterSuccess) {
  Tree t;
  t.fail_run = true;
  auto st = t.Exec({"get", "x"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "boom");
  // The log ends at the run step; a root-post entry here would mean the post-run ignored the
  // failure.
  EXPECT_EQ(t.log, (std::vector<std::string>{"root-pre:get", "run:get:x::"}));
}

TEST(CommandTest, UnknownCommandSuggestsNearAndPrefixNames) {
  // "gro" is two letters away from get and a prefix of group, so both are offered. "OWN1" matches
  // own because case is ignored. "zzzzzz" is near nothing, and the message then ends without the
  // suggestion block. "he\"lp" is one letter away from help, but the automatic help command is not
  // offered; the row also shows the quote being escaped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"gte", "unknown command \"gte\" for \"app\"\n\nDid you mean this?\n\tget\n"},
      {"gro", "unknown command \"gro\" for \"app\"\n\nDid you mean this?\n\tget\n\tgroup\n"},
      {"OWN1", "unknown command \"OWN1\" for \"app\"\n\nDid you mean this?\n\town\n"},
      {"zzzzzz", "unknown command \"zzzzzz\" for \"app\""},
      {"he\"lp", "unknown command \"he\\\"lp\" for \"app\""},
  };
  for (const auto& [word, want] : cases) {
    Tree t;
    auto st = t.Exec({word});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), want);
  }
}

TEST(CommandTest, FindSkipsFlagValuesWithoutRunning) {
  Tree t;
  // Execute adds the help child itself, but Find does not, so the "help get" row needs it added
  // here first.
  t.root->InitDefaultHelpCmd();
  struct Case {
    Args args;
    std::string path;
    Args rest;
  };
  // In the first row get is the value of --profile, so the walk starts at group, and flag and
  // value are both left for the found command. The word after an undefined flag is skipped the
  // same way. "--" ends the walk, so the get behind it stays an argument of the root.
  const std::vector<Case> cases = {
      {{"--profile", "get", "group", "leaf"}, "app group leaf", {"--profile", "get"}},
      {{"--unknown", "value", "get", "x"}, "app get", {"--unknown", "value", "x"}},
      {{"get", "-a", "x"}, "app get", {"-a", "x"}},
      {{"--", "get"}, "app", {"--", "get"}},
      {{"help", "get"}, "app help", {"get"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto found = t.root->Find(c.args);
    // The text after << is evaluated only when the check fails, so error() is not read from a
    // success.
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(found->cmd->CommandPath(), c.path);
    EXPECT_EQ(found->args, c.rest);
  }
  EXPECT_TRUE(t.log.empty());
  auto bad = t.root->Find({"nope"});
  ASSERT_FALSE(bad.has_value());
  // The error carries the Found that was resolved so far, so a caller can still learn which
  // command the arguments reached.
  ASSERT_NE(bad.error().As<Command::Found>(), nullptr);
}

TEST(CommandTest, ContextAndUnknownFlagTolerance) {
  Tree t;
  static const base::ContextKey<std::string> kKey{"k"};
  auto& tolerant = t.root->AddCommand("tolerant");
  tolerant.allow_unknown_flags = true;
  std::string seen;
  // The lookup gives null when the context lacks the key, and "none" would then show that the
  // context did not arrive.
  tolerant.run = [&](Command& c, const Args& a) -> base::Status {
    auto v = c.Context().Value(kKey);
    seen = (v ? *v : "none") + ":" + base::Join(a, ",");
    return {};
  };
  auto ctx = base::Context::Background().WithValue(kKey, std::make_shared<std::string>("ctx"));
  // The context is given to the root but read in the child. --x takes 1 as its value and --y=2
  // brings its own, so pos is the one argument left.
  ASSERT_TRUE(t.root->ExecuteContext(ctx, {"tolerant", "--x", "1", "--y=2", "pos"}).has_value());
  EXPECT_EQ(seen, "ctx:pos");
}

TEST(CommandTest, RequiredFlagsAreCheckedAfterThePreRun) {
  Tree t;
  auto& cmd = t.root->AddCommand("req");
  // b is defined before a, yet the message below lists a first: the missing flags are not reported
  // in definition order.
  cmd.Flags().String("b", "", "", "");
  cmd.Flags().String("a", "", "", "");
  ASSERT_TRUE(cmd.Flags().MarkRequired("a").has_value());
  ASSERT_TRUE(cmd.Flags().MarkRequired("b").has_value());
  // Without a run step the command would print its help and succeed before the required flags were
  // looked at.
  cmd.run = [](Command&, const Args&) -> base::Status { return {}; };
  EXPECT_EQ(t.Exec({"req"}).error().message(), "required flag(s) \"a\", \"b\" not set");
  auto st = t.Exec({"req", "--b=1"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "required flag(s) \"a\" not set");
  // One pre-run entry for each of the two failed executions, and no post-run entry.
  EXPECT_EQ(t.log, (std::vector<std::string>{"root-pre:req", "root-pre:req"}));
}

TEST(CommandTest, FlagGroupsAreCheckedBeforeTheRunStep) {
  struct Case {
    Args args;
    std::string err;
  };
  // A flag counts as set when it was given, whatever its value: "--revision 0" equals the default
  // and still completes the pair. The last row satisfies the ack and revision group, so it is the
  // exclusive pair ack and defer that fails.
  const Case cases[] = {
      {{"grp"}, ""},
      {{"grp", "--ack", "x", "--revision", "0"}, ""},
      {{"grp", "--defer", "x"}, ""},
      {{"grp", "--ack", "x"}, "if any flags in the group [ack revision] are set they must all be set; missing [revision]"},
      {{"grp", "--revision", "2"}, "if any flags in the group [ack revision] are set they must all be set; missing [ack]"},
      {{"grp", "--ack", "x", "--revision", "2", "--defer", "y"},
       "if any flags in the group [ack defer] are set none of the others can be; [ack defer] were all set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    Tree t;
    auto& cmd = t.root->AddCommand("grp");
    cmd.Flags().String("ack", "", "", "");
    cmd.Flags().Int("revision", "", 0, "");
    cmd.Flags().String("defer", "", "", "");
    // Both groups are declared out of alphabetical order on purpose of the messages, which list
    // the names sorted: [ack revision] and [ack defer].
    cmd.MarkFlagsRequiredTogether({"revision", "ack"});
    cmd.MarkFlagsMutuallyExclusive({"defer", "ack"});
    bool ran = false;
    cmd.run = [&ran](Command&, const Args&) -> base::Status {
      ran = true;
      return {};
    };
    auto st = t.Exec(c.args);
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.err);
    }
    // Checks both directions: a valid row must reach the run step, and a rejected one must not.
    EXPECT_EQ(ran, c.err.empty());
  }
}

TEST(CommandTest, HelpCommandForUnknownTopicGoesToErrorStream) {
  Tree t;
  // An unknown topic is not a failure of the help command: it notes the topic on the error stream,
  // then prints the root's help on the normal one.
  ASSERT_TRUE(t.Exec({"help", "nope"}).has_value());
  EXPECT_EQ(t.err.str(), "Unknown help topic [`nope`]\n");
  EXPECT_EQ(t.out.str(), "HELP app\n");
}

}  // namespace
}  // namespace velmor::cli
