// A small command-line framework: a tree of commands with POSIX-style flags.
//
// A Command has a name (the first word of its use line), optional aliases,
// help texts, flags of its own (Flags), flags its descendants inherit
// (PersistentFlags) and sub-commands. Execute on the root finds the command
// the arguments name, parses its flags and runs it in this order:
//   --help / -h            prints the help, nothing else runs
//   root --version / -v    prints "<name> <version>\n"
//   no run step            prints the help and succeeds
//   argument check         (args validator)
//   nearest persistent pre-run of the ancestry (the command itself first)
//   required flags and flag groups, run step, then the nearest persistent post-run, only
//   after the run step succeeded.
// Errors are returned, never printed: the caller prints them once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmor::cli {

class Command;
using Args = std::vector<std::string>;

// ---- Flags ----

enum class FlagType { kString, kBool, kInt, kDuration, kStringSlice, kStringArray };

class Flag {
 public:
  std::string name;
  std::string shorthand;  // one letter or empty
  std::string usage;
  std::string def_value;  // the default as text, as help shows it
  // The value a flag written without one takes ("true" for bool flags);
  // empty means the flag needs a value.
  std::string no_opt_def_val;
  bool changed = false;  // given on the command line
  bool hidden = false;
  bool required = false;

  FlagType type() const { return type_; }
  // The type name shown in help: string, bool, int, duration, stringSlice,
  // stringArray.
  std::string TypeName() const;
  // The current value as text (the same form as def_value).
  std::string ValueString() const;
  // Sets from text as the command line would; errors are the plain parse
  // errors (the flag set adds "invalid argument ..." around them).
  base::Status Set(std::string_view text);
  // The current value; T must match the type.
  template <class T>
  const T& Value() const {
    return *std::get<T*>(target_);
  }

 private:
  friend class FlagSet;
  using Target = std::variant<std::string*, bool*, int*, std::chrono::nanoseconds*, std::vector<std::string>*>;
  FlagType type_ = FlagType::kString;
  Target target_;
  std::shared_ptr<void> owned_;  // storage when the caller gave none
  bool slice_set_ = false;       // a list flag replaces its default once, then appends
};

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define flags. The *Var forms write into the caller's variable (which
  // receives the default now); the others return a pointer to storage the
  // set owns. A shorthand is one letter or "".
  std::string* String(std::string name, std::string shorthand, std::string def, std::string usage);
  void StringVar(std::string* target, std::string name, std::string shorthand, std::string def, std::string usage);
  bool* Bool(std::string name, std::string shorthand, bool def, std::string usage);
  void BoolVar(bool* target, std::string name, std::string shorthand, bool def, std::string usage);
  int* Int(std::string name, std::string shorthand, int def, std::string usage);
  void IntVar(int* target, std::string name, std::string shorthand, int def, std::string usage);
  std::chrono::nanoseconds* Duration(std::string name, std::string shorthand, std::chrono::nanoseconds def,
                                     std::string usage);
  void DurationVar(std::chrono::nanoseconds* target, std::string name, std::string shorthand,
                   std::chrono::nanoseconds def, std::string usage);
  std::vector<std::string>* StringSlice(std::string name, std::string shorthand, std::vector<std::string> def,
                                        std::string usage);
  void StringSliceVar(std::vector<std::string>* target, std::string name, std::string shorthand,
                      std::vector<std::string> def, std::string usage);
  // As StringSlice, each value taken whole: commas and quotes are its own.
  std::vector<std::string>* StringArray(std::string name, std::string shorthand, std::vector<std::string> def,
                                        std::string usage);
  void StringArrayVar(std::vector<std::string>* target, std::string name, std::string shorthand,
                      std::vector<std::string> def, std::string usage);

  // nullptr when absent.
  Flag* Lookup(std::string_view name) const;
  std::shared_ptr<Flag> LookupShared(std::string_view name) const;
  Flag* LookupShorthand(char c) const;
  bool Has(std::string_view name) const { return Lookup(name) != nullptr; }
  bool Changed(std::string_view name) const;
  // Marks; "no such flag %q" (Go quoting) when the flag does not exist.
  base::Status MarkHidden(std::string_view name);
  base::Status MarkRequired(std::string_view name);

  // Typed reads; "flag accessed but not defined: %s" or "trying to get %s
  // value of flag of type %s" when the name or type does not fit.
  base::Result<std::string> GetString(std::string_view name) const;
  base::Result<bool> GetBool(std::string_view name) const;
  base::Result<int> GetInt(std::string_view name) const;
  base::Result<std::chrono::nanoseconds> GetDuration(std::string_view name) const;
  base::Result<std::vector<std::string>> GetStringSlice(std::string_view name) const;

  // Flags sorted by name.
  std::vector<Flag*> Sorted() const;
  // Flags in the order they were defined.
  std::vector<Flag*> All() const;
  bool HasVisible() const;
  bool empty() const { return flags_.empty(); }

  // Adds a flag defined in another set (shared, not copied); a name or
  // shorthand already present here is skipped.
  void AddShared(const std::shared_ptr<Flag>& f);

  // Parses a command line: flags anywhere (interspersed), "--" ends them.
  // With allow_unknown, unknown flags are dropped; one written without "="
  // takes the next argument as its value unless that begins with "-".
  // Positional arguments are left in Args().
  base::Status Parse(const Args& args, bool allow_unknown = false);
  const cli::Args& Positional() const { return args_; }

 private:
  friend class Command;
  // A second flag of one name, or a shorthand taken twice, is a mistake
  // in the code that builds the tree: it ends the process with a message.
  void Add(std::shared_ptr<Flag> f);
  base::Status SetFlag(Flag& f, std::string_view value);
  base::Status ParseLong(const std::string& s, cli::Args& rest, bool allow_unknown);
  base::Status ParseShort(const std::string& s, cli::Args& rest, bool allow_unknown);

  std::vector<std::shared_ptr<Flag>> flags_;
  cli::Args args_;
};

// ---- Positional argument validators ----

using PositionalArgs = std::function<base::Status(const Command&, const Args&)>;

// "unknown command %q for %q" on any argument.
base::Status NoArgs(const Command& cmd, const Args& args);
base::Status ArbitraryArgs(const Command& cmd, const Args& args);
// "accepts %d arg(s), received %d"
PositionalArgs ExactArgs(int n);
// "requires at least %d arg(s), only received %d"
PositionalArgs MinimumNArgs(int n);
// "accepts at most %d arg(s), received %d"
PositionalArgs MaximumNArgs(int n);
// "accepts between %d and %d arg(s), received %d"
PositionalArgs RangeArgs(int min, int max);

// ---- Commands ----

using RunFunc = std::function<base::Status(Command& cmd, const Args& args)>;
using HelpFunc = std::function<void(Command& cmd, const Args& args)>;

class Command {
 public:
  Command() = default;
  explicit Command(std::string use, std::string short_text = "") : use(std::move(use)), short_(std::move(short_text)) {}
  // Commands may be subclassed to keep their state beside them.
  virtual ~Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // ---- Description (public fields, like a plain record) ----
  std::string use;  // "name [args...]"
  std::string short_;
  std::string long_;
  std::string example;
  std::vector<std::string> aliases;
  bool hidden = false;
  // The root's version text; when set the root gets --version/-v.
  std::string version;

  // ---- Behaviour ----
  RunFunc run;                 // the run step; empty: the command prints its help
  RunFunc persistent_pre_run;  // the nearest one of the ancestry runs
  RunFunc persistent_post_run;
  // Empty: arbitrary arguments, except that a root with sub-commands
  // reports an unknown command for a first argument it cannot resolve.
  PositionalArgs args;
  bool allow_unknown_flags = false;
  // All arguments reach the run step untouched (no flag parsing, not even
  // --help).
  bool disable_flag_parsing = false;

  // ---- Tree ----
  Command& AddCommand(std::unique_ptr<Command> child);
  // Builds a child in place and returns it.
  Command& AddCommand(std::string use, std::string short_text = "");
  void RemoveCommand(const Command* child);
  Command* Parent() const { return parent_; }
  Command& Root();
  bool HasParent() const { return parent_ != nullptr; }
  // Children in the order they were added.
  std::vector<Command*> Commands() const;
  bool HasSubCommands() const { return !children_.empty(); }
  // The direct child with this name or alias; nullptr when none.
  Command* FindChild(std::string_view name) const;

  // The first word of the use line.
  std::string Name() const;
  // The names from the root down, separated by blanks.
  std::string CommandPath() const;
  // The command path followed by the use line's argument words, with
  // " [flags]" appended when there are visible flags.
  std::string UseLine();
  bool Runnable() const { return static_cast<bool>(run); }
  // Visible in help and suggestions: not hidden, not the automatic help
  // command, and runnable or with available sub-commands.
  bool IsAvailableCommand() const;

  // ---- Flags ----
  // The command's own flags (not inherited by sub-commands).
  FlagSet& Flags() { return flags_; }
  // Flags this command and all its descendants accept.
  FlagSet& PersistentFlags() { return persistent_; }
  // Own flags and own persistent flags (the "Flags" of help).
  std::vector<Flag*> LocalFlags();
  // Persistent flags of the ancestors not shadowed here ("Global flags").
  std::vector<Flag*> InheritedFlags();
  // Every flag the command accepts on its command line (after parsing:
  // with their values). Rebuilt by ParseFlags.
  FlagSet& ParsedFlags();
  // Flag groups, checked with the required flags before the run step:
  // either all of a group or none; at most one of a group.
  void MarkFlagsRequiredTogether(std::vector<std::string> names);
  void MarkFlagsMutuallyExclusive(std::vector<std::string> names);
  // Adds --help/-h ("help for <name>") when the command has no help flag.
  void InitDefaultHelpFlag();
  // Adds --version/-v ("version for <name>") when version is set.
  void InitDefaultVersionFlag();
  // Parses args against every flag the command accepts.
  base::Status ParseFlags(const Args& args);
  // Positional arguments left by the last ParseFlags.
  const Args& FlagArgs() const { return parsed_args_; }

  // ---- Streams and context ----
  // Unset streams are taken from the parent, then the process's.
  void SetOut(std::ostream* out, int fd = -1);
  void SetErr(std::ostream* err, int fd = -1);
  void SetIn(std::istream* in, int fd = -1);
  std::ostream& OutOrStdout() const;
  std::ostream& ErrOrStderr() const;
  std::istream& InOrStdin() const;
  // The descriptor behind the stream, -1 when it is not a file (for
  // terminal checks).
  int OutFd() const;
  int ErrFd() const;
  int InFd() const;
  const base::Context& Context() const { return ctx_; }
  void SetContext(base::Context ctx) {
    ctx_ = std::move(ctx);
    ctx_set_ = true;
  }

  // ---- Help ----
  // The help function of this command, else the nearest ancestor's, else
  // a plain default.
  void SetHelpFunc(HelpFunc f) { help_func_ = std::move(f); }
  HelpFunc GetHelpFunc() const;
  void Help(const Args& args = {});
  // Adds the automatic "help [command]" child (done by Execute when the
  // root has sub-commands).
  void InitDefaultHelpCmd();
  const Command* HelpCommand() const { return help_command_; }

  // ---- Lookup and execution ----
  struct Found {
    Command* cmd = nullptr;  // never null: the deepest command resolved
    Args args;               // the arguments left for it (flags included)
  };
  // Walks the tree along the non-flag words of args without running
  // anything. An unknown first word under the root is the error "unknown
  // command %q for %q" with suggestions; `found` is still filled.
  base::Result<Found> Find(const Args& args);
  std::vector<std::string> SuggestionsFor(std::string_view typed) const;

  // Executes the tree with these arguments (call on the root). The found
  // command gets the root's context when it has none of its own.
  base::Status Execute(const Args& args);
  base::Status ExecuteContext(const base::Context& ctx, const Args& args);

 private:
  // a: the arguments left for this command; line: the whole command line.
  base::Status Run(const Args& a, const Args& line);

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet flags_;
  FlagSet persistent_;
  FlagSet merged_;  // rebuilt in place, so references to it stay valid
  Args parsed_args_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  std::istream* in_ = nullptr;
  int out_fd_ = -1, err_fd_ = -1, in_fd_ = -1;
  base::Context ctx_ = base::Context::Background();
  bool ctx_set_ = false;
  HelpFunc help_func_;
  Command* help_command_ = nullptr;
  std::vector<std::vector<std::string>> together_;
  std::vector<std::vector<std::string>> exclusive_;
};

}  // namespace velmor::cli
