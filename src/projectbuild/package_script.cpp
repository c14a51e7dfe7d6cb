/*
 * Decides whether a project has a build script by reading and parsing its package.json. Read
 * separates an absent file from an unreadable one, and HasBuildScript turns absence into false and
 * malformed content into an error.
 */
#include "projectbuild/package_script.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/json.h"
#include "base/text.h"

namespace velmor::projectbuild {

namespace package_script {

// The file's bytes, or nullopt when there is none.
base::Result<std::optional<std::string>> Read(const base::ConfinedRoot& project) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one; the regular-file check below then refuses both.
  auto fd = project.OpenFile("package.json", O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    if (base::IsNotExist(fd.error())) return std::optional<std::string>();
    return base::Fail(fd.error());
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::Error::Errno("fstat", "package.json", errno));
  if (!S_ISREG(st.st_mode)) return base::Fail("package.json is not a regular file");
  VELMOR_ASSIGN(std::string bytes, base::ReadAll(fd->get(), kMaxPackageJSONBytes));
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace package_script

base::Result<bool> HasBuildScript(const base::ConfinedRoot& project) {
  auto bytes = package_script::Read(project);
  if (!bytes) return base::Wrapped(bytes.error(), "read package.json");
  // The outer result was checked above; this tests the inner optional, which is empty when there
  // is no package.json.
  if (!*bytes) return false;
  auto doc = base::Parse(**bytes);
  if (!doc) return base::Wrapped(doc.error(), "parse package.json");
  // A document or scripts value of null counts as having no scripts, whereas another wrong type is
  // an error.
  if (doc->is_null()) return false;
  if (!doc->is_object()) return base::Fail("parse package.json: top-level value is not an object");
  auto scripts = doc->find("scripts");
  if (scripts == doc->end() || scripts->is_null()) return false;
  if (!scripts->is_object()) return base::Fail("parse package.json: scripts is not an object");
  auto build = scripts->find("build");
  if (build == scripts->end()) return false;
  // Whitespace counts as empty, so "build": "  " is refused. A null build is refused too, unlike a
  // null scripts.
  if (!build->is_string() || base::TrimSpace(build->get<std::string>()).empty()) {
    return base::Fail("package.json scripts.build must be a non-empty string");
  }
  return true;
}

}  // namespace velmor::projectbuild
