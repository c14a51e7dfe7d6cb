/*
 * Makes random identifiers and keeps one of them per directory. EnsureInstallationID reads, checks
 * and, if needed, creates the file within one lock, so two callers cannot each store a different
 * identity.
 */
#include "watch/installation_id.h"

#include <cerrno>

#include "base/crypto.h"
#include "paths/paths.h"
#include "watch/store_json.h"

namespace velmor::watch {
namespace installation_id {

constexpr std::string_view kLock = "installation-identity";

bool wellFormed(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace installation_id

base::Result<std::string> NewInstallationAttemptID() {
  VELMOR_ASSIGN(std::string raw, base::RandomBytes(32));
  // Each byte gives two hex digits, so 32 bytes make the 64 that wellFormed asks for.
  return base::HexEncode(raw);
}

base::Result<std::string> EnsureInstallationID(const std::string& dir) {
  const std::string path = paths::Join({dir, kInstallationIDFile});
  std::string id;
  VELMOR_TRY(Locked(dir, installation_id::kLock, [&]() -> base::Status {
    std::string stored;
    if (auto read = Read(path, stored); !read) {
      // Only a file that does not exist leads to a new identity; another read error is returned
      // and the file stays as it was.
      if (!base::IsNotExist(read.error())) return read;
      VELMOR_ASSIGN(id, NewInstallationAttemptID());
      return Write(path, id);
    }
    if (!installation_id::wellFormed(stored)) {
      return base::Fail(base::Error::Wrapf(base::Error::Errno("read", path, EINVAL), "invalid argument"));
    }
    id = std::move(stored);
    return base::Ok();
  }));
  return id;
}

}  // namespace velmor::watch
