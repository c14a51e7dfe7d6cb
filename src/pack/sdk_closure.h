// The SDK module closure: the installed SDK package and what it needs at
// run time, packed so that a package loading the SDK runs without an
// install step; and the decision whether a package needs it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "manifest/manifest.h"

namespace velmor::pack {

// Whether the declared entry points need the closure; an error aborts
// packing. The layer writer takes it as a value so that tests can fix
// the answer.
using SDKClosureDecision =
    std::function<base::Result<bool>(const base::ConfinedRoot& root, const manifest::Manifest& m)>;

// Only a node package without an image of its own with a JavaScript entry
// point can load the SDK: it needs the closure when a module reached from
// its entry points by relative imports loads the SDK, or may (a load the
// analysis cannot pin to a fixed name, a module it cannot scan, more
// modules than it reads). Packing too much is safe where packing too
// little breaks the package at run time.
base::Result<bool> DeclaredEntrypointsNeedSDKClosure(const base::ConfinedRoot& root, const manifest::Manifest& m);

// Packs one file below the root (the layer writer's add-file step).
using AddFileFunc = std::function<base::Status(const std::string& path)>;

// The installed SDK scopes, then every package they depend on at run
// time, breadth first; ignore rules do not apply.
base::Status AppendRuntimeSDKNodeModules(const base::ConfinedRoot& root, const AddFileFunc& add);

// The keys of "dependencies" of a package.json below the root, in byte
// order; nothing when the file is missing.
base::Result<std::vector<std::string>> ReadPackageJSONDependencies(const base::ConfinedRoot& root,
                                                                   const std::string& path);

// Where Node would find package name from dir: dir's own node_modules,
// then each ancestor's, then the top level's. Empty when installed
// nowhere. A name that is no npm package name fails, since it would be
// joined into a path.
base::Result<std::string> ResolveNodeModule(const base::ConfinedRoot& root, const std::string& dir,
                                            std::string_view name, std::string_view from_file);

}  // namespace velmor::pack
