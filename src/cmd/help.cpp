/*
 * Renders command help as Markdown pages and fills in help texts on an already built command tree.
 * The configuring step changes commands in place: it sets the root's texts, hides top-level
 * commands, then overwrites the short, long and example texts of nested ones. The page writer
 * later reads those same fields, so configuration has to run before a page is printed for its
 * texts to appear. A page is assembled from description, usage, aliases, examples, flag tables and
 * sub-command list, with the sections that have no content left out.
 */
#include "cmd/help.h"

#include <algorithm>
#include <array>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace velmor::cmd {
namespace {

constexpr std::string_view kRootLong =
    "Review code, run automatic agent reviews, and publish private adversaries.\n"
    "\n"
    "Run velmor review for your changes, or velmor ziruvovod --help to create and\n"
    "publish adversaries. Install and configure agent hooks with the Node manager:\n"
    "npx @brastwick/velmor install.\n"
    "\n"
    "Use velmor upgrade to update the CLI through its installation manager.\n"
    "Each command's --help shows its own commands, flags and examples.";

constexpr std::string_view kRootExamples =
    "velmor review\n"
    "velmor review --base main\n"
    "velmor ziruvovod init\n"
    "velmor upgrade --check";

// This text contains Markdown headings and a table of its own. The page writer inserts a
// description verbatim apart from trimming its ends, so they come out as real sections, at the
// same "##" level as the generated ones.
constexpr std::string_view kTaskRespondLong =
    "Read one JSON array from stdin and deliver a response for each referenced Quick finding.\n"
    "Use the HANDLE returned by prepare and the same --profile and --api-url.\n"
    "Inspect the source before choosing a disposition. Copy each full 64-character\n"
    "lead ID from the task's Quick results. Each lead may appear once per array.\n"
    "\n"
    "## JSON input\n"
    "\n"
    "| Field | Type | Meaning |\n"
    "| --- | --- | --- |\n"
    "| lead_id | string | Full 64-character ID of a lead in the current Quick review |\n"
    "| status | string | fixed, dismissed, or deferred |\n"
    "| agrees | boolean or null | fixed requires true; dismissed requires false; deferred accepts true, false, or null |\n"
    "| reason | string | Nonempty concrete evidence, at most 2000 bytes |\n"
    "\n"
    "Omit the output-only sent field. Unknown fields and trailing JSON are rejected.\n"
    "\n"
    "## Result and next action\n"
    "\n"
    "The command returns task JSON with response delivery state. Verify sent=true\n"
    "for each response before claiming it was recorded. An empty array retries pending\n"
    "delivery. After changing source, run task submit again on the same handle.\n"
    "Once the latest Quick review and all responses are ready, run task finish.";

constexpr std::string_view kTaskRespondExamples =
    "velmor task respond HANDLE <<'JSON'\n"
    "[\n"
    "  {\n"
    "    \"lead_id\": \"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\",\n"
    "    \"status\": \"fixed\",\n"
    "    \"agrees\": true,\n"
    "    \"reason\": \"Added a nil guard before dereferencing the result; verified the failing case.\"\n"
    "  }\n"
    "]\n"
    "JSON";

// Keys are command paths below the root, one space between names, without the root's own name. The
// array size is spelled out, so adding a row means raising it; a size larger than the rows leaves
// empty paths, which the walk over this table skips.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kNestedShorts = {{
    {"agent-hook", "Process an installed agent lifecycle hook from JSON on stdin"},
    {"bootstrap status", "Inspect installed bootstrap wrappers and available revisions"},
    {"bootstrap upgrade", "Apply an offered bootstrap wrapper upgrade with explicit acceptance"},
    {"bootstrap defer", "Save a deferral of the current bootstrap revision in the selected scope"},
    {"runtime-info", "Print runtime protocol capabilities and the instruction digest as JSON"},
    {"watch hook", "Process watcher lifecycle hook JSON from stdin"},
    {"watch hypotheses", "Read edit hypotheses from stdin for a single-use watcher request"},
    {"watch respond", "Read lead responses from stdin for a turn-scoped watcher request"},
    {"watch findings respond", "Read finding responses from stdin for a turn-scoped watcher request"},
    {"watch supervise", "Run the managed background watcher supervisor for the supplied session"},
}};

// Keys are the bare names of direct children of the task command, without their arguments. These
// texts carry no final period because the long form is built by appending a suffix that starts
// with one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTaskShorts = {{
    {"submit", "Upload the current source and start review for the existing task"},
    {"status", "Refresh Quick review readiness, findings, and response delivery state"},
    {"respond", "Read a JSON response array from stdin and deliver feedback for Quick findings"},
    {"finish", "Verify current source and acknowledged Quick responses before completing the task"},
    {"consent", "Record explicitly approved source-upload consent for the displayed scope"},
    {"revoke", "Revoke source-upload consent for this repository or the selected integration"},
    {"login", "Continue or wait for the task's browser authentication and approval"},
    {"hook", "Process an agent lifecycle hook for this task using JSON on stdin"},
    {"pause", "Pause automatic review activity for this task"},
    {"resume", "Resume automatic review activity for this task"},
    {"rollback", "Record the prior verified release for future tasks"},
    {"retry", "Retry a failed review submission using the existing task"},
    {"repair", "Restore the exact runtime release selected for this task"},
    {"context", "Read a task summary from stdin before the first submission (maximum 4000 characters)"},
    {"codex-policy", "Apply or decline the displayed scoped Codex policy proposal after the user's decision"},
    {"claude-permissions", "Apply or decline the displayed scoped Claude permissions after the user's decision"},
    {"hook-setup", "Apply or decline the displayed hook installation proposal after the user's decision"},
}};

// Begins with the period that ends the short text: "Pause automatic review activity for this task"
// becomes "Pause automatic review activity for this task. Use the HANDLE ...".
constexpr std::string_view kTaskLongSuffix =
    ". Use the HANDLE returned by prepare and the same --profile and --api-url. Preserve the handle across "
    "retries and resumed sessions.";

// Looks at direct children only, hidden ones included, and returns the first match. The result is
// null when no child has the name, so callers test it before use; the tree keeps ownership.
cli::Command* ChildNamed(const cli::Command& parent, std::string_view name) {
  for (cli::Command* c : parent.Commands()) {
    if (c->Name() == name) return c;
  }
  return nullptr;
}

}  // namespace

// A raw "|" would end the cell and a raw line break would end the table row, so both are replaced
// while every other byte is copied. For example, "one | two", a line break and "three" become "one
// \| two<br>three".
std::string markdownCell(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += "<br>";
    } else {
      out += c;
    }
  }
  return out;
}

void writeHelpFlags(std::ostream& out, std::string_view title, const std::vector<cli::Flag*>& flags) {
  // Filtering into a new vector also leaves the caller's list in its own order when this one is
  // sorted.
  std::vector<cli::Flag*> visible;
  for (cli::Flag* f : flags) {
    if (!f->hidden) visible.push_back(f);
  }
  // Returning before the heading is written keeps a command without visible flags from showing an
  // empty table.
  if (visible.empty()) return;
  std::stable_sort(visible.begin(), visible.end(), [](const cli::Flag* a, const cli::Flag* b) { return a->name < b->name; });
  out << "## " << title << "\n\n| Flag | Type | Default | Required | Description |\n| --- | --- | --- | --- | --- |\n";
  for (const cli::Flag* f : visible) {
    // A flag named pipe with shorthand p gives "--pipe, -p"; without a shorthand the cell is just
    // "--pipe".
    std::string name = "--" + f->name;
    if (!f->shorthand.empty()) name += ", -" + f->shorthand;
    out << fmt::format("| `{}` | `{}` | `{}` | {} | {} |\n", markdownCell(name), f->TypeName(), markdownCell(f->def_value),
                       f->required ? "yes" : "no", markdownCell(f->usage));
  }
  out << "\n";
}

void writeHelpCommands(std::ostream& out, const cli::Command& cmd) {
  // Each name is taken once, not at every comparison of the sort.
  std::vector<std::pair<std::string, const cli::Command*>> children;
  for (const cli::Command* c : cmd.Commands()) {
    if (!c->hidden) children.emplace_back(c->Name(), c);
  }
  // Compares names alone, so children with equal names stay in the order the tree lists them.
  std::stable_sort(children.begin(), children.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::string path = cmd.CommandPath();
  for (const auto& [name, c] : children) out << fmt::format("- `{} {}` \u2014 {}\n", path, name, c->short_);
}

void writeMarkdownHelp(cli::Command& cmd, const cli::Args&) {
  // Has to come before the flags are listed below, so that the table can include the help flag
  // itself.
  cmd.InitDefaultHelpFlag();
  // The page goes out in one write: standard output is unbuffered (see
  // cmd/entry.cpp), and each piece would be a system call of its own.
  std::ostringstream out;
  out << "# " << cmd.CommandPath() << "\n\n";
  // The fallback to the short text is chosen before trimming: a long text of nothing but blanks
  // still wins over the short one and leaves the page without a description.
  std::string description = base::TrimSpace(cmd.long_.empty() ? cmd.short_ : cmd.long_);
  if (!description.empty()) out << description << "\n\n";
  out << "## Usage\n\n```sh\n" << cmd.UseLine() << "\n```\n\n";
  // The separator closes one code span and opens the next, so the aliases s and sb print as `s`,
  // `sb`.
  if (!cmd.aliases.empty()) out << "Aliases: `" << base::Join(cmd.aliases, "`, `") << "`\n\n";
  std::string examples = base::TrimSpace(cmd.example);
  if (!examples.empty()) out << "## Examples\n\n```sh\n" << examples << "\n```\n\n";
  writeHelpFlags(out, "Flags", cmd.LocalFlags());
  writeHelpFlags(out, "Global flags", cmd.InheritedFlags());
  // Hidden children count here too: a command whose sub-commands are all hidden still gets the
  // heading and the closing hint, with an empty list between them.
  if (cmd.HasSubCommands()) {
    out << "## Commands\n\n";
    writeHelpCommands(out, cmd);
    out << "\nAppend `--help` to any command for its arguments, flags, and input details.\n";
  }
  std::ostream& to = cmd.OutOrStdout();
  // Calling str() on the moved stream hands over its buffer instead of copying it; the local
  // stream is not used afterwards.
  to << std::move(out).str();
  to.flush();
}

void configureCommandHelp(cli::Command& root, std::span<const CommandRow> rows) {
  root.long_ = std::string(kRootLong);
  root.example = std::string(kRootExamples);

  for (const CommandRow& row : rows) {
    // Rows can hide a command but not reveal one: a row that is not hidden leaves the command's
    // flag as it was.
    if (!row.hidden) continue;
    if (cli::Command* c = ChildNamed(root, row.name)) c->hidden = true;
  }

  // A tree built for one command holds one family: a path is walked name
  // by name, so the families that are not there cost one look at the root
  // each, not a failed command-line lookup with its suggestions.
  for (const auto& [path, text] : kNestedShorts) {
    cli::Command* c = &root;
    // For "watch hook" the first round finds the space at 5, steps to watch and keeps "hook"; the
    // second finds no space, so substr takes the whole rest and the loop ends on hook. A missing
    // name makes the pointer null and stops the walk.
    for (std::string_view rest = path; c != nullptr && !rest.empty();) {
      const size_t space = rest.find(' ');
      c = c->FindChild(rest.substr(0, space));
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    // A null pointer means the path is not in this tree, and no ancestor gets the text in its
    // place. The root test covers an empty path, where the loop never moves.
    if (c != nullptr && c != &root) c->short_ = std::string(text);
  }

  if (cli::Command* task = ChildNamed(root, "task")) {
    for (cli::Command* sub : task->Commands()) {
      const std::string name = sub->Name();
      auto it = std::find_if(kTaskShorts.begin(), kTaskShorts.end(), [&](const auto& e) { return e.first == name; });
      // Sub-commands without a row keep the texts they were built with.
      if (it == kTaskShorts.end()) continue;
      sub->short_ = std::string(it->second);
      sub->long_ = std::string(it->second) + std::string(kTaskLongSuffix);
    }
    // Must follow the loop, which has just given respond the generic long text; this replaces it
    // with the detailed one and adds the example. The short text from the table stays.
    if (cli::Command* respond = ChildNamed(*task, "respond")) {
      respond->long_ = std::string(kTaskRespondLong);
      respond->example = std::string(kTaskRespondExamples);
    }
  }
}

}  // namespace velmor::cmd
