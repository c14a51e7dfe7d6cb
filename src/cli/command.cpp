/*
 * Runs a tree of commands: it resolves the words of a command line to one command, parses its
 * flags and calls its hooks and body. Execute always restarts at the root, Find walks down the
 * children, and Run works on the command found. Children are owned by their parent and point back
 * to it with a raw pointer. Streams, the help function and the persistent hooks come from the
 * nearest command on the way up that sets them. Each command rebuilds one merged flag set from its
 * own flags and its ancestors' persistent ones, and lookup, parsing and help all read it.
 */
#include "cli/command.h"

#include <algorithm>
#include <iostream>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace velmor::cli {

// ---- Positional argument validators ----

base::Status NoArgs(const Command& cmd, const Args& args) {
  // Only the first surplus word is named in the message.
  if (!args.empty()) {
    return base::Failf("unknown command {} for {}", base::Quote(args[0]), base::Quote(cmd.CommandPath()));
  }
  return {};
}

// Run falls back to this when a command sets no validator.
base::Status ArbitraryArgs(const Command&, const Args&) { return {}; }

// The bound is captured by value, so the returned validator stays usable after this call ends.
PositionalArgs ExactArgs(int n) {
  return [n](const Command&, const Args& args) -> base::Status {
    if (static_cast<int>(args.size()) != n) return base::Failf("accepts {} arg(s), received {}", n, args.size());
    return {};
  };
}

PositionalArgs MinimumNArgs(int n) {
  return [n](const Command&, const Args& args) -> base::Status {
    if (static_cast<int>(args.size()) < n) {
      return base::Failf("requires at least {} arg(s), only received {}", n, args.size());
    }
    return {};
  };
}

PositionalArgs MaximumNArgs(int n) {
  return [n](const Command&, const Args& args) -> base::Status {
    if (static_cast<int>(args.size()) > n) return base::Failf("accepts at most {} arg(s), received {}", n, args.size());
    return {};
  };
}

// Both ends are included: RangeArgs(1, 3) accepts one, two or three words.
PositionalArgs RangeArgs(int min, int max) {
  return [min, max](const Command&, const Args& args) -> base::Status {
    int got = static_cast<int>(args.size());
    if (got < min || got > max) return base::Failf("accepts between {} and {} arg(s), received {}", min, max, got);
    return {};
  };
}

// ---- Tree ----

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  // The child must not be null. The returned reference survives later additions, because the
  // vector moves the owning pointers and not the commands; it ends when the child is removed.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::AddCommand(std::string use_line, std::string short_text) {
  return AddCommand(std::make_unique<Command>(std::move(use_line), std::move(short_text)));
}

void Command::RemoveCommand(const Command* child) {
  // Erasing destroys the command, so the separate pointer to it is cleared first, and
  // InitDefaultHelpCmd can then make a new one. A pointer that is no child here changes nothing.
  if (child == help_command_) help_command_ = nullptr;
  std::erase_if(children_, [child](const auto& c) { return c.get() == child; });
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  out.reserve(children_.size());
  for (const auto& c : children_) out.push_back(c.get());
  return out;
}

// Children are tried in their stored order, name and aliases together, so an earlier child's alias
// wins over a later child's name.
Command* Command::FindChild(std::string_view name) const {
  for (const auto& c : children_) {
    // The name is the use line's first word, compared in place: every
    // command line looks up its words here.
    if (std::string_view(c->use).substr(0, c->use.find(' ')) == name) return c.get();
    if (std::find(c->aliases.begin(), c->aliases.end(), name) != c->aliases.end()) return c.get();
  }
  return nullptr;
}

std::string Command::Name() const {
  auto sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

std::string Command::CommandPath() const {
  if (parent_ != nullptr) return parent_->CommandPath() + " " + Name();
  return Name();
}

std::string Command::UseLine() {
  // The parent contributes only its path while this command contributes its whole use line,
  // argument hints included. "[flags]" is appended once, and only when there is a visible flag to
  // set.
  std::string line = parent_ != nullptr ? parent_->CommandPath() + " " + use : use;
  if (ParsedFlags().HasVisible() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

// A command that cannot run itself still counts when some descendant is available, so a group
// holding only hidden commands is left out. The built-in help command is excluded as well.
bool Command::IsAvailableCommand() const {
  if (hidden) return false;
  if (parent_ != nullptr && parent_->help_command_ == this) return false;
  if (Runnable()) return true;
  return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->IsAvailableCommand(); });
}

// ---- Flags ----

FlagSet& Command::ParsedFlags() {
  // Rebuilt on each call, so flags added since the last one are seen. It is the same object every
  // time: a new call also clears the positional words an earlier parse left in it, and references
  // already handed out see the new contents.
  merged_.flags_.clear();
  merged_.args_.clear();
  for (const auto* fs : {&flags_, &persistent_}) {
    for (const auto& f : fs->flags_) merged_.AddShared(f);
  }
  for (const Command* p = parent_; p != nullptr; p = p->parent_) {
    for (const auto& f : p->persistent_.flags_) merged_.AddShared(f);
  }
  return merged_;
}

// A name present in both sets is listed once, and the entry from flags_ wins because that set is
// read first.
std::vector<Flag*> Command::LocalFlags() {
  std::vector<Flag*> out;
  auto seen = [&out](const Flag* f) {
    return std::any_of(out.begin(), out.end(), [f](const Flag* g) { return g->name == f->name; });
  };
  for (const auto* fs : {&flags_, &persistent_}) {
    for (Flag* f : fs->All()) {
      if (!seen(f)) out.push_back(f);
    }
  }
  return out;
}

// Walks from the parent up to the root, so with the same persistent name on both, the parent's
// flag is listed. A local flag of that name hides them both.
std::vector<Flag*> Command::InheritedFlags() {
  std::vector<Flag*> out;
  auto local = LocalFlags();
  auto taken = [&](const Flag* f) {
    auto same = [f](const Flag* g) { return g->name == f->name; };
    return std::any_of(out.begin(), out.end(), same) || std::any_of(local.begin(), local.end(), same);
  };
  for (const Command* p = parent_; p != nullptr; p = p->parent_) {
    for (Flag* f : p->persistent_.All()) {
      if (!taken(f)) out.push_back(f);
    }
  }
  return out;
}

void Command::InitDefaultHelpFlag() {
  // Looks at the merged set, so a "help" flag inherited from an ancestor is enough. The letter h
  // is taken only if free. The new flag goes into flags_ and reaches the merged set at its next
  // rebuild; calling this again adds nothing.
  FlagSet& all = ParsedFlags();
  if (all.Lookup("help") != nullptr) return;
  std::string shorthand = all.LookupShorthand('h') == nullptr ? "h" : "";
  std::string name = Name();
  flags_.Bool("help", shorthand, false, "help for " + (name.empty() ? std::string("this command") : name));
}

void Command::InitDefaultVersionFlag() {
  if (version.empty()) return;
  FlagSet& all = ParsedFlags();
  if (all.Lookup("version") != nullptr) return;
  std::string shorthand = all.LookupShorthand('v') == nullptr ? "v" : "";
  std::string name = Name();
  flags_.Bool("version", shorthand, false, "version for " + (name.empty() ? std::string("this command") : name));
}

base::Status Command::ParseFlags(const Args& a) {
  // With parsing disabled, every word, dashes included, becomes positional. Otherwise the
  // positional words are copied out of the merged set, since the next rebuild clears them there.
  // They are stored even when parsing reports an error.
  parsed_args_.clear();
  if (disable_flag_parsing) {
    parsed_args_ = a;
    return {};
  }
  FlagSet& all = ParsedFlags();
  auto st = all.Parse(a, allow_unknown_flags);
  parsed_args_ = all.Positional();
  return st;
}

// ---- Streams and context ----

void Command::SetOut(std::ostream* out, int fd) {
  // The descriptor counts only together with a stream: with a null stream, lookups pass on to the
  // parent and ignore fd.
  out_ = out;
  out_fd_ = fd;
}
void Command::SetErr(std::ostream* err, int fd) {
  err_ = err;
  err_fd_ = fd;
}
void Command::SetIn(std::istream* in, int fd) {
  in_ = in;
  in_fd_ = fd;
}

std::ostream& Command::OutOrStdout() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out_ != nullptr) return *c->out_;
  }
  return std::cout;
}
std::ostream& Command::ErrOrStderr() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->err_ != nullptr) return *c->err_;
  }
  return std::cerr;
}
std::istream& Command::InOrStdin() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->in_ != nullptr) return *c->in_;
  }
  return std::cin;
}
int Command::OutFd() const {
  // Tests the stream pointer and not the descriptor, so the answer belongs to the same stream that
  // OutOrStdout picks.
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out_ != nullptr) return c->out_fd_;
  }
  return 1;
}
int Command::ErrFd() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->err_ != nullptr) return c->err_fd_;
  }
  return 2;
}
int Command::InFd() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->in_ != nullptr) return c->in_fd_;
  }
  return 0;
}

// ---- Help ----

namespace {

// The long text is preferred and the short one stands in when it is empty; if nothing is left
// after trimming, only the usage is printed.
void DefaultHelp(Command& cmd, const Args&) {
  std::ostream& out = cmd.OutOrStdout();
  std::string text = base::TrimSpace(cmd.long_.empty() ? cmd.short_ : cmd.long_);
  if (!text.empty()) out << text << "\n\n";
  out << "Usage:\n  " << cmd.UseLine() << "\n";
}

}  // namespace

HelpFunc Command::GetHelpFunc() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->help_func_) return c->help_func_;
  }
  return DefaultHelp;
}

void Command::Help(const Args& a) { GetHelpFunc()(*this, a); }

void Command::InitDefaultHelpCmd() {
  // ExecuteContext calls this on each run. The first call on a command with children creates the
  // help command; later calls only move it back to the end, behind commands added meanwhile.
  if (!HasSubCommands()) return;
  if (help_command_ == nullptr) {
    auto help = std::make_unique<Command>("help [command]", "Help about any command");
    help->long_ = "Help provides help for any command in the application.\nSimply type " + Name() +
                  " help [path to command] for full details.";
    help->run = [](Command& self, const Args& topic) -> base::Status {
      // The topic is resolved like a command line from the root. Words left over below a command
      // that was found are ignored, so "help remote nope" shows the help of remote.
      auto found = self.Root().Find(topic);
      if (!found) {
        // The topic names nothing: say so and show what exists.
        std::string list;
        for (size_t i = 0; i < topic.size(); ++i) list += (i ? " `" : "`") + topic[i] + "`";
        self.ErrOrStderr() << "Unknown help topic [" << list << "]\n";
        Command& root = self.Root();
        root.InitDefaultHelpFlag();
        root.InitDefaultVersionFlag();
        root.Help();
        return {};
      }
      // Find does not add these flags and the command itself will not be run, so they are added
      // here to make its usage line complete.
      found->cmd->InitDefaultHelpFlag();
      found->cmd->InitDefaultVersionFlag();
      found->cmd->Help();
      return {};
    };
    // The raw pointer is taken before ownership moves into children_, as help is empty afterwards.
    help_command_ = help.get();
    children_.push_back(std::move(help));
    help_command_->parent_ = this;
    return;
  }
  // Keep the help command last.
  auto it = std::find_if(children_.begin(), children_.end(), [this](const auto& c) { return c.get() == help_command_; });
  if (it != children_.end()) {
    // Ownership is taken out before the erase; erasing the slot directly would destroy the command
    // and leave help_command_ dangling.
    auto keep = std::move(*it);
    children_.erase(it);
    children_.push_back(std::move(keep));
  }
}

// ---- Lookup ----

namespace {

// An unknown flag answers false and is therefore treated as one that takes a value.
bool HasNoOptDefVal(std::string_view name, const FlagSet& fs) {
  const Flag* f = fs.Lookup(name);
  return f != nullptr && !f->no_opt_def_val.empty();
}

bool ShortHasNoOptDefVal(std::string_view name, const FlagSet& fs) {
  if (name.empty()) return false;
  const Flag* f = fs.LookupShorthand(name[0]);
  return f != nullptr && !f->no_opt_def_val.empty();
}

// Whether s is a flag that takes the next argument as its value: "--x" or
// "-x" without "=" whose flag is unknown or not a bool.
bool TakesNextValue(const std::string& s, const FlagSet& fs) {
  // Only a lone letter such as "-o" can claim the next word; "-ofile" and "-abc" never do. A bare
  // "--" must be handled by the caller first, as both callers do.
  if (s.find('=') != std::string::npos) return false;
  if (s.starts_with("--")) return !HasNoOptDefVal(std::string_view(s).substr(2), fs);
  return s.size() == 2 && s[0] == '-' && !ShortHasNoOptDefVal(std::string_view(s).substr(1), fs);
}

// The words of args that are not flags or flag values.
Args StripFlags(const Args& input, Command& c) {
  Args commands;
  if (input.empty()) return commands;
  const FlagSet& fs = c.ParsedFlags();
  size_t i = 0;
  while (i < input.size()) {
    const std::string& s = input[i++];
    if (s == "--") break;
    // For {"--out", "f", "build"} with a valued --out, i is 1 and two words remain, so "f" is
    // skipped and "build" is kept. For {"build", "--out", "f"} one word remains and the walk ends
    // with "build".
    if (TakesNextValue(s, fs)) {
      // The value follows; a flag among the last two words ends the walk.
      if (input.size() - i <= 1) break;
      ++i;
      continue;
    }
    // Empty words and a lone "-" are not command words either.
    if (!s.empty() && s[0] != '-') commands.push_back(s);
  }
  return commands;
}

// args without the first non-flag occurrence of x.
Args ArgsMinusFirst(const Args& args, std::string_view x, Command& c) {
  // Flag values are skipped so that the right word goes: removing "add" from {"--name", "add",
  // "add"} with a valued --name drops the last word and keeps the value. The flags stay in place
  // for the command that finally parses them.
  const FlagSet& fs = c.ParsedFlags();
  for (size_t pos = 0; pos < args.size(); ++pos) {
    const std::string& s = args[pos];
    if (s == "--") break;
    if (TakesNextValue(s, fs)) {
      ++pos;
      continue;
    }
    if (!s.starts_with("-") && s == x) {
      Args out(args.begin(), args.begin() + static_cast<long>(pos));
      out.insert(out.end(), args.begin() + static_cast<long>(pos) + 1, args.end());
      return out;
    }
  }
  return args;
}

// Edit distance without regard to case, keeping two rows: prev holds the distances for the first j
// - 1 characters of t, cur those for j. Swapped letters cost two, so "biuld" is 2 away from
// "build".
size_t Levenshtein(std::string_view a, std::string_view b) {
  std::string s = base::ToLower(a), t = base::ToLower(b);
  std::vector<size_t> prev(s.size() + 1), cur(s.size() + 1);
  for (size_t i = 0; i <= s.size(); ++i) prev[i] = i;
  for (size_t j = 1; j <= t.size(); ++j) {
    cur[0] = j;
    for (size_t i = 1; i <= s.size(); ++i) {
      size_t cost = s[i - 1] == t[j - 1] ? 0 : 1;
      cur[i] = std::min({prev[i] + 1, cur[i - 1] + 1, prev[i - 1] + cost});
    }
    // The row just filled becomes prev, which is why the result is read from prev after the loop.
    std::swap(prev, cur);
  }
  return prev[s.size()];
}

}  // namespace

std::vector<std::string> Command::SuggestionsFor(std::string_view typed) const {
  std::vector<std::string> out;
  for (const auto& c : children_) {
    if (!c->IsAvailableCommand()) continue;
    std::string name = c->Name();
    // Two edits reach far between short names: "rm" and "ls" are exactly 2 apart, so one suggests
    // the other. An empty word is a prefix of every name.
    if (Levenshtein(typed, name) <= 2 || base::ToLower(name).starts_with(base::ToLower(typed))) out.push_back(name);
  }
  return out;
}

base::Result<Command::Found> Command::Find(const Args& args) {
  Command* c = this;
  Args rest = args;
  while (true) {
    // The words are worked out anew at each level, because which flags take a value depends on the
    // flags the current command knows. {"remote", "add", "origin"} descends through remote to add
    // and leaves {"origin"} as its arguments.
    Args words = StripFlags(rest, *c);
    if (words.empty()) break;
    Command* next = c->FindChild(words[0]);
    if (next == nullptr) break;
    // Must run before c moves on, so the word is removed under the same flags that found it.
    rest = ArgsMinusFirst(rest, words[0], *c);
    c = next;
  }
  // Without its own validator, only the root rejects a word it cannot
  // resolve; deeper commands take it as an argument.
  if (!c->args && c->HasSubCommands() && !c->HasParent()) {
    Args words = StripFlags(rest, *c);
    if (!words.empty()) {
      std::string text = fmt::format("unknown command {} for {}", base::Quote(words[0]), base::Quote(c->CommandPath()));
      auto suggestions = c->SuggestionsFor(words[0]);
      if (!suggestions.empty()) {
        text += "\n\nDid you mean this?\n";
        for (const auto& s : suggestions) text += "\t" + s + "\n";
      }
      // The error also carries the command reached and the remaining words, so a caller can still
      // act on them.
      return base::Fail(base::Error::WithPayload(std::move(text), Found{c, rest}));
    }
  }
  return Found{c, std::move(rest)};
}

// ---- Execution ----

base::Status Command::Execute(const Args& args) { return ExecuteContext(ctx_, args); }

base::Status Command::ExecuteContext(const base::Context& ctx, const Args& args) {
  // Called on a subcommand, this starts over at the root, so args are always read as a line for
  // the root.
  if (parent_ != nullptr) return Root().ExecuteContext(ctx, args);
  ctx_ = ctx;
  // Has to come before Find, or the word "help" would not resolve.
  InitDefaultHelpCmd();
  VELMOR_ASSIGN(Found found, Find(args));
  // A command that was given its own context keeps it.
  if (!found.cmd->ctx_set_) found.cmd->ctx_ = ctx_;
  Command& cmd = *found.cmd;
  return cmd.Run(found.args, args);
}

void Command::MarkFlagsRequiredTogether(std::vector<std::string> names) { together_.push_back(std::move(names)); }

void Command::MarkFlagsMutuallyExclusive(std::vector<std::string> names) { exclusive_.push_back(std::move(names)); }

namespace {

// Groups are reported with their names sorted, so the message does not
// depend on the order they were declared in.
base::Status CheckFlagGroups(const FlagSet& all, const std::vector<std::vector<std::string>>& together,
                             const std::vector<std::vector<std::string>>& exclusive) {
  // The group is copied, so sorting leaves the declared order alone. None set or all set passes;
  // with a, b and c declared and only a set, the message lists b and c as missing.
  for (std::vector<std::string> group : together) {
    std::sort(group.begin(), group.end());
    std::vector<std::string> missing;
    bool any = false;
    for (const auto& name : group) {
      if (all.Changed(name)) {
        any = true;
      } else {
        missing.push_back(name);
      }
    }
    if (any && !missing.empty()) {
      return base::Failf("if any flags in the group [{}] are set they must all be set; missing [{}]",
                         base::Join(group, " "), base::Join(missing, " "));
    }
  }
  for (std::vector<std::string> group : exclusive) {
    std::sort(group.begin(), group.end());
    std::vector<std::string> set;
    for (const auto& name : group) {
      if (all.Changed(name)) set.push_back(name);
    }
    // One flag of the group may be set, and none is fine too.
    if (set.size() > 1) {
      return base::Failf("if any flags in the group [{}] are set none of the others can be; [{}] were all set",
                         base::Join(group, " "), base::Join(set, " "));
    }
  }
  return base::Ok();
}

}  // namespace

base::Status Command::Run(const Args& a, const Args& line) {
  // Help and version are answered before arguments and required flags are checked, so "--help"
  // works on an otherwise incomplete line. After that come the argument check, the pre-run hook,
  // the flag checks, the body and the post-run hook, and the first failure ends the run.
  InitDefaultHelpFlag();
  InitDefaultVersionFlag();
  VELMOR_TRY(ParseFlags(a));

  FlagSet& all = merged_;
  // With parsing disabled, "--help" is an ordinary word for the command and is not acted on here.
  if (!disable_flag_parsing && all.GetBool("help").value_or(false)) {
    Help(line);
    return {};
  }
  if (!version.empty() && all.GetBool("version").value_or(false)) {
    std::ostream& out = OutOrStdout();
    out << Name() << " " << version << "\n";
    // A buffered stream may show a write error only when flushed, so the state is tested
    // afterwards.
    out.flush();
    if (!out) return base::Fail("write version: output failed");
    return {};
  }
  if (!Runnable()) {
    Help(line);
    return {};
  }
  Args positional = parsed_args_;
  VELMOR_TRY(args ? args(*this, positional) : ArbitraryArgs(*this, positional));

  // Only the nearest hook runs, this command's own before any ancestor's. It receives the command
  // being run and not the one that declared it.
  for (Command* p = this; p != nullptr; p = p->parent_) {
    if (p->persistent_pre_run) {
      VELMOR_TRY(p->persistent_pre_run(*this, positional));
      break;
    }
  }

  std::vector<std::string> missing;
  for (Flag* f : all.Sorted()) {
    if (f->required && !f->changed) missing.push_back(f->name);
  }
  // The separator closes and reopens the quotes, so two missing flags read "a", "b". The pre-run
  // hook has already run by now.
  if (!missing.empty()) return base::Failf("required flag(s) \"{}\" not set", base::Join(missing, "\", \""));
  // Only groups declared on this command are checked, though they may name inherited flags.
  VELMOR_TRY(CheckFlagGroups(all, together_, exclusive_));

  VELMOR_TRY(run(*this, positional));

  // Reached only when the body succeeded; a failed run skips the post-run hook.
  for (Command* p = this; p != nullptr; p = p->parent_) {
    if (p->persistent_post_run) {
      VELMOR_TRY(p->persistent_post_run(*this, positional));
      break;
    }
  }
  return {};
}

}  // namespace velmor::cli
