// Test fixture: a row for every top-level command the program has or will
// have, with the traits that help, the root's hooks and the launcher of
// the global command ask about, over stand-in commands shaped like the
// real ones where those traits look. The real table's rows must match
// these; rows for commands not built yet show that their traits fit.
#pragma once

#include <memory>
#include <vector>

#include "cli/command.h"
#include "cmd/commands.h"
#include "cmd/help.h"

namespace velmor::cmd::all_rows {

inline base::Status Nothing(cli::Command&, const cli::Args&) { return base::Ok(); }

inline std::unique_ptr<cli::Command> Leaf(const char* use) {
  auto c = std::make_unique<cli::Command>(use, std::string("Stand-in for ") + use);
  c->run = Nothing;
  return c;
}

// Returns the child, which the parent now owns, so that the caller can go on to add flags, as
// Watch does for "hook".
inline cli::Command& AddLeaf(cli::Command& parent, const char* use) {
  return parent.AddCommand(Leaf(use));
}

// The children are bare leaves; a child that needs flags has to be added with AddLeaf instead, as
// Ziruvovod does for "pack".
inline std::unique_ptr<cli::Command> WithChildren(const char* use, std::initializer_list<const char*> children) {
  auto c = Leaf(use);
  for (const char* child : children) AddLeaf(*c, child);
  return c;
}

// Only the names, types and defaults of the flags are modelled; their help texts are left empty.
inline std::unique_ptr<cli::Command> Review(const base::Environment&) {
  auto c = Leaf("review");
  c->Flags().String("path", "", "", "");
  c->Flags().String("repo", "", "", "");
  c->Flags().String("base", "", "", "");
  c->Flags().Bool("json", "", false, "");
  return c;
}

// The row is called plain "watch", and placementOf compares it with Name(), so the argument text
// in `use` must not become part of the name. "dispatch" has to be a boolean flag of "hook",
// because the row's in_place_when names that pair and runsInPlaceWithFlags reads it with GetBool.
inline std::unique_ptr<cli::Command> Watch(const base::Environment&) {
  auto c = Leaf("watch [directory]");
  c->Flags().String("path", "", "", "");
  AddLeaf(*c, "hook").Flags().Bool("dispatch", "", false, "");
  for (const char* child : {"status", "add", "supervise", "setup", "task", "diagnose"}) AddLeaf(*c, child);
  return c;
}

// Has one child on each side of the row's publishing rule: "init" is the exception, while "push"
// and "pack" fall under it.
inline std::unique_ptr<cli::Command> Ziruvovod(const base::Environment&) {
  auto c = WithChildren("ziruvovod", {"init", "push"});
  AddLeaf(*c, "pack").Flags().Bool("check", "", false, "");
  return c;
}

// The alias belongs to the command and not to its row, so SameTraits doesn't compare it.
inline std::unique_ptr<cli::Command> Notices(const base::Environment&) {
  auto c = Leaf("notices");
  c->aliases = {"advisories"};
  return c;
}

// Own hooks of the commands that bring them: each records its name.
inline std::vector<std::string>& OwnHooksRun() {
  // One list is shared by the whole test program and keeps growing as hooks run. A test that
  // counts entries has to clear it first, through the returned reference.
  static std::vector<std::string> ran;
  return ran;
}

// The row is marked Hooks::kOwn, so registerCommands leaves this hook in place. An entry in
// OwnHooksRun then shows that it ran and was not replaced by the empty one.
inline std::unique_ptr<cli::Command> Doctor(const base::Environment&) {
  auto c = Leaf("doctor");
  c->persistent_pre_run = [](cli::Command&, const cli::Args&) -> base::Status {
    OwnHooksRun().push_back("doctor");
    return base::Ok();
  };
  return c;
}

using S = Scope;

// Built on first use and kept for the life of the program, because placementOf hands out pointers
// into the rows it is given. The order is the order of registration, and a trait that a row
// doesn't name keeps the default of CommandRow. The watch row uses the most traits: `watch
// supervise` runs in place by name, `watch hook` only with --dispatch, and `watch status` not at
// all, while all three accept a repository argument.
inline const std::vector<CommandRow>& Rows() {
  static const std::vector<CommandRow> rows = {
      {.name = "login", .factory = [](const base::Environment&) { return Leaf("login"); }},
      {.name = "logout", .factory = [](const base::Environment&) { return Leaf("logout"); }},
      {.name = "profile", .factory = [](const base::Environment&) { return WithChildren("profile", {"list", "use"}); }, .hidden = true},
      {.name = "notices", .factory = Notices, .hooks = Hooks::kNoPostRun, .in_place = S::kSelf},
      {.name = "upgrade", .factory = [](const base::Environment&) { return Leaf("upgrade"); }, .hooks = Hooks::kNeither, .in_place = S::kSelf},
      {.name = "status", .factory = [](const base::Environment&) { return Leaf("status"); }, .hooks = Hooks::kNeither, .in_place = S::kSelf},
      {.name = "support", .factory = [](const base::Environment&) { return WithChildren("support", {"bundle"}); }, .in_place = S::kChildren},
      {.name = "version", .factory = [](const base::Environment&) { return Leaf("version"); }, .hooks = Hooks::kNoPreRun},
      {.name = "self-update",
       .factory = [](const base::Environment&) { return Leaf("self-update"); },
       .hidden = true,
       .hooks = Hooks::kNoPreRun,
       .in_place = S::kSelf},
      {.name = "runtime-info",
       .factory = [](const base::Environment&) { return Leaf("runtime-info"); },
       .hidden = true,
       .hooks = Hooks::kNoPreRun,
       .in_place = S::kSelf},
      {.name = "npm-setup", .factory = [](const base::Environment&) { return Leaf("npm-setup"); }, .hidden = true, .hooks = Hooks::kNeither},
      {.name = "mdm", .factory = [](const base::Environment&) { return WithChildren("mdm", {"enroll"}); }, .hidden = true, .hooks = Hooks::kNeither},
      {.name = "prepare", .factory = [](const base::Environment&) { return Leaf("prepare"); }, .hidden = true, .in_place = S::kSelf},
      {.name = "task",
       .factory = [](const base::Environment&) { return WithChildren("task", {"submit", "status", "repair"}); },
       .hidden = true,
       .in_place = S::kSelfAndChildren},
      {.name = "install", .factory = [](const base::Environment&) { return Leaf("install"); }, .hidden = true},
      {.name = "bootstrap",
       .factory = [](const base::Environment&) { return WithChildren("bootstrap", {"status", "upgrade", "defer"}); },
       .hidden = true,
       .in_place = S::kChildren},
      {.name = "hooks", .factory = [](const base::Environment&) { return Leaf("hooks"); }, .hidden = true},
      {.name = "agent-hook", .factory = [](const base::Environment&) { return Leaf("agent-hook"); }, .hidden = true},
      {.name = "preflight", .factory = [](const base::Environment&) { return Leaf("preflight"); }, .hidden = true, .in_place = S::kSelf},
      {.name = "doctor", .factory = Doctor, .hidden = true, .hooks = Hooks::kOwn, .in_place = S::kSelf},
      {.name = "whoami", .factory = [](const base::Environment&) { return Leaf("whoami"); }},
      {.name = "watch",
       .factory = Watch,
       .hidden = true,
       .hooks = Hooks::kOwn,
       .in_place_children = {"supervise task"},
       .in_place_when = {"hook", "dispatch"},
       .repository_arg = S::kSelfAndChildren},
      {.name = "has-permission", .factory = [](const base::Environment&) { return Leaf("has-permission"); }, .hidden = true},
      {.name = "onboard",
       .factory = [](const base::Environment&) { return WithChildren("onboard", {"reset"}); },
       .hidden = true,
       .in_place_children = {"reset"}},
      {.name = "project", .factory = [](const base::Environment&) { return WithChildren("project", {"list"}); }, .hidden = true},
      {.name = "ziruvovod", .factory = Ziruvovod, .publishing = S::kChildren, .publishing_except = {"init"}},
      {.name = "review", .factory = Review},
      {.name = "finding", .factory = [](const base::Environment&) { return WithChildren("finding", {"get"}); }},
  };
  return rows;
}

// A root built like the real one over the fixture's rows.
inline std::unique_ptr<cli::Command> Tree() {
  // Each call builds a fresh tree over the shared rows, so flags parsed in one test don't carry
  // over to another. The commands are registered before configureCommandHelp runs, as it is given
  // the finished tree together with the rows.
  auto root = std::make_unique<cli::Command>("velmor", "Connect to the Velmor SaaS");
  root->PersistentFlags().String("profile", "", "", "");
  registerCommands(*root, Rows(), base::Environment());
  root->SetHelpFunc(writeMarkdownHelp);
  configureCommandHelp(*root, Rows());
  return root;
}

// The traits of two rows are the same (factories aside).
inline bool SameTraits(const CommandRow& a, const CommandRow& b) {
  return a.name == b.name && a.hidden == b.hidden && a.hooks == b.hooks && a.in_place == b.in_place &&
         a.in_place_children.names == b.in_place_children.names && a.in_place_when.child == b.in_place_when.child &&
         a.in_place_when.flag == b.in_place_when.flag && a.repository_arg == b.repository_arg &&
         a.publishing == b.publishing && a.publishing_except.names == b.publishing_except.names;
}

}  // namespace velmor::cmd::all_rows
