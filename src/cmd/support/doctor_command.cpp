/*
 * Builds the doctor command and its "support bundle" variant, which share one path: check the
 * labels, collect the report, add contact and tags, encode, save locally, print a summary, then
 * upload unless told not to. Saving comes before uploading, so a failed upload still leaves the
 * file. The root's pre-run is called from this command's own pre-run, and its status waits in a
 * shared slot until upload looks at it.
 */
#include "cmd/support/doctor_command.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "base/build_config.h"
#include "base/files.h"
#include "base/stream_write.h"
#include "cmd/review/review.h"
#include "cmd/settled.h"
#include "doctor/doctor.h"
#include "ferrowick/client.h"
#include "ferrowick/diagnostics.h"
#include "hooks/hook_file.h"
#include "paths/paths.h"
#include "runtimeversion/runtimeversion.h"

namespace velmor::cmd {
namespace doctor_command {

// Spans collection and upload together, since run makes one context for both; a slow collection
// leaves less time for the upload.
constexpr std::chrono::seconds kDeadline{120};
constexpr std::size_t kMaxReportBytes = 4194304;
// The error texts and the flag help repeat several of these limits as plain numbers, so they have
// to change together. Lengths are counted in bytes, not characters.
constexpr std::size_t kMaxTags = 10;
constexpr std::size_t kMaxTagKey = 64;
constexpr std::size_t kMaxTagValue = 256;
constexpr std::size_t kMaxName = 200;
constexpr std::size_t kMaxEmail = 320;

// The flags write into these fields by address, so the struct has to stay in place from build
// until run copies it.
struct labels {
  std::string repo = ".";
  std::string output;
  bool noUpload = false;
  bool upload = false;  // support bundle only
  std::string name;
  std::string email;
  std::vector<std::string> tags;
};

base::Result<std::map<std::string, std::string>> checkLabels(const labels& l) {
  if (l.tags.size() > kMaxTags) return base::Fail("at most 10 tags are allowed");
  std::map<std::string, std::string> tags;
  for (const std::string& tag : l.tags) {
    // The first "=" splits the tag, so "a=b=c" gives key "a" and value "b=c". An empty value is
    // allowed, an empty key is not. The missing "=" is tested first, so the subtraction for the
    // value's length always has a real position.
    auto eq = tag.find('=');
    if (eq == std::string::npos || eq == 0 || eq > kMaxTagKey || tag.size() - eq - 1 > kMaxTagValue) {
      return base::Fail("tags must use key=value with keys up to 64 bytes and values up to 256 bytes");
    }
    // A repeated key keeps its last value, though each repeat still counted towards the limit of
    // ten.
    tags[tag.substr(0, eq)] = tag.substr(eq + 1);
  }
  if (l.name.size() > kMaxName || l.email.size() > kMaxEmail) return base::Fail("name or email is too long");
  return tags;
}

// A new private directory in the system's scratch directory.
base::Result<std::string> privateDirectory() {
  std::string pattern = paths::Join({base::TempDir(), "velmor-support-XXXXXX"});
  // mkdtemp fills in the X's in place and makes the directory with mode 0700, so pattern holds the
  // real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return base::Fail(base::Error::Errno("mkdtemp", pattern, errno));
  return pattern;
}

// The agents' home-level hook settings as the report lists them.
void printHookSummary(std::ostream& out, const doctor::Report& report, const base::Environment& env) {
  if (report.home.empty()) return;
  for (std::string_view agent : {"codex", "claude"}) {
    std::string file = hooks::HookFile(report.home, agent, env);
    // The paths in the report are compared in redacted form, so the file name has to go through
    // the same redaction or no entry would match.
    std::string shown = doctor::RedactText(file, report.root, report.home);
    const auto& configs = report.value["hook_configs"];
    for (const auto& entry : configs) {
      if (!entry.is_object() || entry.value("path", std::string()) != shown) continue;
      std::string installation = entry.value("installation", std::string());
      out << fmt::format("{} hooks: {}; activation: {} ({})\n", agent, installation,
                         entry.value("activation", std::string()), shown);
      if (installation != "installed") out << fmt::format("Install hooks: velmor hooks install --agent {}\n", agent);
      break;
    }
  }
}

base::Status upload(cli::Command& cmd, const base::Context& ctx, const base::Status& preRun, const std::string& body) {
  // Looked at before settledFor, so that the user gets the pre-run's own error rather than the
  // general one about settings that were not prepared.
  if (!preRun) {
    return base::Fail(base::Error::Wrapf(preRun.error(), "report saved locally; upload configuration is invalid: " +
                                                             preRun.error().message()));
  }
  auto settled = settledFor(cmd);
  if (!settled) {
    return base::Fail(base::Error::Wrapf(settled.error(), "report saved locally; upload configuration is invalid: " +
                                                              settled.error().message()));
  }
  // A copy, because the settled value is shared and const.
  application::App app = (*settled)->app;
  auto auth = reviewAuth(app, (*settled)->env, (*settled)->apiURL, (*settled)->profile);
  if (!auth) {
    return base::Fail(base::Error::Wrapf(auth.error(),
                                         "report saved locally; obtain upload credentials: " + auth.error().message()));
  }
  ferrowick::Client client = ferrowick::NewClientWithBaseURL((*settled)->apiURL);
  auto sent = ferrowick::UploadDoctorReport(client, ctx, auth->Token, body);
  if (!sent) {
    return base::Fail(base::Error::Wrapf(sent.error(), "report saved locally; upload failed: " + sent.error().message()));
  }
  return base::WriteAll(cmd.OutOrStdout(), fmt::format("Uploaded private support report {}\n", sent->ID));
}

base::Status run(cli::Command& cmd, const labels& l, const base::Status& preRun, const base::Environment& env) {
  // Comes before the collection, so a bad label fails at once and nothing is gathered or saved.
  VELMOR_ASSIGN(auto tags, checkLabels(l));
  auto [ctx, cancel] = base::Context::WithTimeout(cmd.Context(), kDeadline);

  doctor::Options options{.repository = l.repo, .version = build::kVersion, .executable = {}, .env = env};
  // Without a known path the field stays empty and the report is still made.
  if (auto exe = runtimeversion::executablePath(env)) options.executable = *exe;
  VELMOR_ASSIGN(doctor::Report report, doctor::Collect(ctx, options));
  // A collection cut short by the deadline or an interrupt is not saved.
  VELMOR_TRY(report.interrupted);
  // Empties report.value while contact and tags are added; it is put back further down, before
  // printHookSummary reads the hook entries from it.
  base::JSON document = std::move(report.value);
  document["contact"] = base::JSON::object({{"name", l.name}, {"email", l.email}});
  base::JSON tagObject = base::JSON::object();
  for (const auto& [k, v] : tags) tagObject[k] = v;
  document["tags"] = std::move(tagObject);
  // The same bytes are saved and later uploaded, so the local copy shows exactly what is sent.
  VELMOR_ASSIGN(std::string body, encodeDoctorReport(document));

  std::string path = l.output;
  if (path.empty()) {
    VELMOR_ASSIGN(std::string dir, privateDirectory());
    path = paths::Join({dir, "velmor-diagnostics.json"});
  }
  VELMOR_TRY(saveDoctorReport(path, body));
  std::ostream& out = cmd.OutOrStdout();
  VELMOR_TRY(base::WriteAll(out, fmt::format("Report saved to {}\n", path)));
  report.value = std::move(document);
  printHookSummary(out, report, env);
  out.flush();
  if (l.noUpload) return base::Ok();
  return upload(cmd, ctx, preRun, body);
}

std::unique_ptr<cli::Command> build(const base::Environment& env, bool bundle) {
  auto cmd = std::make_unique<cli::Command>("doctor", "Collect and upload a private support diagnostic report");
  cmd->long_ =
      "Collect allowlisted installation, Git, skill, hook, watcher and review metadata and upload it to Velmor "
      "support. Includes repository/branch names and correlation IDs. Excludes source, diffs, raw logs and "
      "credential files. A private local copy is always saved. Use --no-upload to inspect it locally. Name, email "
      "and tags are optional self-reported support labels.";
  cmd->args = cli::NoArgs;
  // Shared with the run closure below, which keeps the fields alive for as long as the command can
  // run; the flags hold only their addresses.
  auto l = std::make_shared<labels>();
  auto preRun = std::make_shared<base::Status>(base::Ok());
  auto& flags = cmd->Flags();
  flags.StringVar(&l->repo, "repo", "", ".", "affected Git checkout");
  flags.StringVar(&l->output, "output", "", "", "new local report file (default: private temporary directory)");
  flags.BoolVar(&l->noUpload, "no-upload", "", bundle, "save the report locally without uploading");
  flags.StringVar(&l->name, "name", "", "", "self-reported name for support");
  flags.StringVar(&l->email, "email", "", "", "self-reported contact email for support");
  flags.StringArrayVar(&l->tags, "tag", "", {}, "support label as key=value (repeatable, maximum 10)");
  if (bundle) {
    cmd->use = "bundle";
    cmd->short_ = "Save a private diagnostic bundle locally; upload only with --upload";
    cmd->long_ =
        "Save allowlisted installation and review diagnostics locally. Source, diffs, raw logs and credential files "
        "are excluded. Use --upload to explicitly send the bundle to Velmor support.";
    flags.BoolVar(&l->upload, "upload", "", false, "send the diagnostic bundle to Velmor support");
    (void)flags.MarkHidden("no-upload");  // the flag was just defined
  }
  // The root's pre-run settles what the upload needs; its failure must not
  // stop a report from being collected and saved, only the upload.
  cmd->persistent_pre_run = [preRun](cli::Command& c, const cli::Args& args) -> base::Status {
    cli::Command& root = c.Root();
    *preRun = root.persistent_pre_run ? root.persistent_pre_run(c, args) : base::Ok();
    return base::Ok();
  };
  cmd->run = [l, preRun, env, bundle](cli::Command& c, const cli::Args&) -> base::Status {
    labels given = *l;
    // For the bundle only --upload decides: without it noUpload becomes true, with it false,
    // whatever --no-upload was set to. The change is made on a copy, so the fields bound to the
    // flags keep their values.
    if (bundle) given.noUpload = !given.upload;
    return run(c, given, *preRun, env);
  };
  return cmd;
}

}  // namespace doctor_command

base::Result<std::string> encodeDoctorReport(const base::JSON& report) {
  std::string body = base::Write(report, {.indent = true, .escape_html = true, .sort_keys = true, .newline = true});
  // Measured on the finished text, so indentation and escapes count towards the limit.
  if (body.size() > doctor_command::kMaxReportBytes) return base::Fail("diagnostic report exceeds 4 MiB");
  return body;
}

base::Status saveDoctorReport(const std::string& path, std::string_view data) {
  // O_EXCL makes an existing path an error, so an older report is not overwritten and the unlink
  // on failure removes a file this call created.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::Fail(base::Error::Errno("open", path, errno));
  base::Status wrote = base::WriteAll(fd.get(), data);
  // Closed by hand because a late write error may show only here; release keeps the descriptor
  // from being closed twice. errno is saved next, before unlink can change it.
  int closed = ::close(fd.release());
  int closeErrno = errno;
  if (wrote && closed == 0) return base::Ok();
  ::unlink(path.c_str());
  if (!wrote) return wrote;
  return base::Fail(base::Error::Errno("close", path, closeErrno));
}

std::unique_ptr<cli::Command> newDoctorCommand(const base::Environment& env) {
  return doctor_command::build(env, false);
}

std::unique_ptr<cli::Command> newSupportCommand(const base::Environment& env) {
  auto cmd = std::make_unique<cli::Command>("support", "Collect diagnostics for troubleshooting");
  // The parent only groups; the work is done by its "bundle" subcommand.
  cmd->AddCommand(doctor_command::build(env, true));
  return cmd;
}

}  // namespace velmor::cmd
