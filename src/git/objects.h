// A Git object's type, and a commit's tree, read from the repository's
// object files without starting git: a capture asks only this of HEAD and
// the base branches before it lists the worktree, and a git start costs
// more here than the reading. Only the plain cases are read (a loose
// object, or one in a pack found through its index, whose deltas are
// followed for the type but not applied); anything else is left to git.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmor::git {

// An object id as Git prints it: 40 (SHA-1) or 64 (SHA-256) lower-case
// hex digits.
bool IsObjectId(std::string_view id);

struct ObjectHead {
  std::string type;  // "commit", "tree", "blob" or "tag"
  std::string tree;  // a commit's tree id when stored whole (not as a delta)
};

// The object id names in the object database under commonDir (a
// repository's common Git directory) whose ids have id's length (40 or 64
// hex digits). nullopt when it is not found there plainly: missing,
// possibly behind an alternate, or not readable as expected. A found
// object's bytes are not checked against its id.
std::optional<ObjectHead> ReadObjectHead(const std::string& commonDir, std::string_view id);

}  // namespace velmor::git
