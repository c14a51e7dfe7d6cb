/*
 * Works out which release channel this machine is set to, and runs system tools in a fixed
 * environment. DeviceChannel ties the pieces together: it checks that the bootstrap runtime is
 * there, has ReadPreferences check and read the JSON file, and passes the text to ProfileChannel.
 * Failures that time may cure are marked by Retry and found again by IsRetry, so callers can
 * choose a short wait over a long one. Nothing is cached, so a changed preferences file shows at
 * the next call.
 */
#include "mdm/system.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"

namespace velmor::mdm {
namespace system {
namespace {

// Carries no data: its type alone, attached as an error's payload, is the mark that IsRetry looks
// for.
struct Transient {};

constexpr std::size_t kMaxPreferences = 16384;
constexpr std::size_t kMaxToolOutput = 1 << 20;

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // Adds the slash only where it is missing, so root "/" gives "/etc/velmor-mdm" and not
  // "//etc/velmor-mdm". An empty dir gives an absolute "/name".
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

}  // namespace
}  // namespace system

base::Error Retry(base::Error cause) {
  // The text is copied out first because cause is moved into the new error on the next line.
  std::string text = cause.message();
  return base::Error::WithPayload(std::move(text), system::Transient{}, std::move(cause));
}

base::Error Retry(std::string text) { return Retry(base::Error::New(std::move(text))); }

bool IsRetry(const base::Error& err) { return err.As<system::Transient>() != nullptr; }

std::string SystemLayer::PreferencesDir() const { return system::join(system_root, "etc/velmor-mdm"); }

std::string SystemLayer::PreferencesPath() const {
  return system::join(PreferencesDir(), "com.brastwick.velmor.mdm.json");
}

std::string SystemLayer::RuntimePath(std::string_view name) const { return system::join(runtime_dir, name); }

base::Status CheckSystemPath(const std::string& path, bool directory) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::Error::Errno("lstat", path, errno));
  bool kind = directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  // A final symbolic link fails here, since lstat reports the link itself, which is neither a
  // directory nor a regular file. Mode 0755 passes; 0775 has the group write bit and is refused.
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || !kind)
    return base::Failf("unsafe managed Velmor path: {}", path);
  return base::Ok();
}

base::Result<std::string> RunSystemCommand(const base::Context& ctx, const std::string& tool,
                                           const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.argv.push_back(tool);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  // Root's home on Linux, where /var/root does not exist.
  cmd.env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/root", "LC_ALL=C"};
  cmd.dir = "/";
  cmd.stdout_limit = system::kMaxToolOutput;
  // Output over the limit is an error rather than a shortened string, so a caller never parses
  // half an answer.
  cmd.overflow = base::OutputOverflow::kFail;
  cmd.discard_stderr = true;
  cmd.timeout = std::chrono::seconds(30);
  VELMOR_ASSIGN(base::RunResult res, base::Run(ctx, cmd));
  return std::move(res.stdout_data);
}

base::Result<std::string> ProfileChannel(std::string_view json) {
  const auto invalid = [] { return base::Fail("invalid device-scoped Velmor MDM profile"); };
  if (json.size() > system::kMaxPreferences) return invalid();
  auto doc = base::Parse(json);
  if (!doc || !doc->is_object()) return invalid();
  auto it = doc->find("UpdateChannel");
  if (it == doc->end() || it->is_null()) return std::string("beta");
  if (!it->is_string()) return invalid();
  std::string channel = it->get<std::string>();
  if (channel.empty()) return std::string("beta");
  return channel;
}

base::Result<std::string> ReadPreferences(const PathCheck& check, const SystemLayer& layer) {
  const auto failed = [](PreferencesStep step, base::Error cause) {
    std::string text = cause.message();
    return base::Fail(base::Error::WithPayload(std::move(text), step, std::move(cause)));
  };
  // The directory comes before the file: if others could write to it, they could swap the file
  // after its own check had passed.
  if (auto st = check(layer.PreferencesDir(), true); !st) return failed(PreferencesStep::kDirectory, st.error());
  const std::string file = layer.PreferencesPath();
  if (auto st = check(file, false); !st) return failed(PreferencesStep::kFile, st.error());
  auto data = base::ReadRegularFile(file, system::kMaxPreferences);
  if (!data) return failed(PreferencesStep::kRead, data.error());
  return data;
}

base::Result<std::string> DeviceChannel(const base::Context& ctx, const PathCheck& check, const SystemLayer& layer) {
  (void)ctx;
  // The bootstrap package's runtime stands for the package's receipt.
  if (!check(layer.RuntimePath("bootstrap-velmor"), false))
    return base::Fail(Retry("waiting for the managed Velmor bootstrap installation to finish"));
  auto data = ReadPreferences(check, layer);
  if (!data) {
    const base::Error& err = data.error();
    const PreferencesStep* step = err.As<PreferencesStep>();
    const bool missing = base::IsNotExist(err);
    // Without a system enrolment, a preferences directory only root could
    // have made is the enrolment; its absence is the profile still on its
    // way.
    if (step != nullptr && *step == PreferencesStep::kDirectory) {
      if (missing) return base::Fail(Retry("waiting for the device-scoped Velmor MDM profile"));
      return base::Fail("managed Velmor updates require active macOS MDM enrollment");
    }
    if (step != nullptr && *step == PreferencesStep::kFile) {
      if (missing) return base::Fail(Retry("waiting for the device-scoped Velmor MDM profile"));
      return base::Fail(err);
    }
    // Too much text will still be too much in a minute, so this error is final; other read
    // failures are marked for retry.
    if (err.Is(base::ErrTooLarge())) return base::Fail("invalid device-scoped Velmor MDM profile");
    return base::Fail(Retry(base::Error::Wrapf(err, "unable to read the device-scoped Velmor MDM profile")));
  }
  // The value is not compared with known channel names here; Update does that.
  return ProfileChannel(*data);
}

}  // namespace velmor::mdm
