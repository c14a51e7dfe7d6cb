// The decision whether the declared entry points load the SDK: their
// modules and every module they reach by relative imports are read
// through the root handle and analysed one by one.
#include <fcntl.h>
#include <sys/stat.h>

#include <deque>
#include <set>

#include "base/json.h"
#include "base/text.h"
#include "jsimports/module_loads.h"
#include "pack/config.h"
#include "pack/sdk_closure.h"

namespace velmor::pack {

namespace sdk_imports {

// Real module trees stay far below these; past them the answer is yes.
constexpr std::size_t kMaxModules = 4096;
// The two limits act differently when passed: a larger module makes the answer yes, while a larger
// package.json is an error. A file of exactly 16 MiB is still read.
constexpr std::size_t kMaxModuleBytes = 16 << 20;
constexpr std::size_t kMaxLocalPackageJSONBytes = 16 << 20;

// Lower-cased and with its dot: "dist/INDEX.JS" gives ".js", "dist/run" gives "". Without a slash,
// npos + 1 wraps to 0 and the whole path is the base name; a dot in a directory name is not taken
// for an extension.
std::string Extension(std::string_view path) {
  std::string_view base = path.substr(path.rfind('/') + 1);
  auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : base::ToLower(base.substr(dot));
}

bool HasJSExtension(std::string_view path) {
  std::string ext = Extension(path);
  return ext == ".js" || ext == ".mjs" || ext == ".cjs";
}

// Wider than HasJSExtension: a file with no extension may be JavaScript too, while .ts or .json is
// not read.
bool IsJSEntrypoint(std::string_view path) { return Extension(path).empty() || HasJSExtension(path); }

// Expects a cleaned path, where ".." can stand only at the front; "a/../../x" would slip through
// uncleaned.
bool EscapesRoot(std::string_view p) { return p == ".." || p.starts_with("../") || p.starts_with("/"); }

std::string DirOf(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? "." : std::string(path.substr(0, slash));
}

// The status of rel with links inside the root followed; nullopt when
// nothing is there.
base::Result<std::optional<struct stat>> Lookup(const base::ConfinedRoot& root, const std::string& rel) {
  // O_PATH gives a handle for fstat without opening the file for reading, so an unreadable file or
  // a FIFO can still be looked up. ENOTDIR arises when a candidate runs through a file, as in
  // a.js/index.js, and also means nothing is there.
  auto fd = root.OpenFile(rel, O_PATH);
  if (!fd) {
    if (base::IsNotExist(fd.error()) || fd.error().Errno() == ENOTDIR) return std::nullopt;
    return base::Fail(fd.error());
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::Error::Errno("stat", rel, errno));
  return st;
}

// When needs is true the specifiers no longer matter, since the caller stops at once.
struct ModuleResult {
  bool needs = false;
  std::vector<std::string> local_specifiers;
};

// A missing module loads nothing and gives an empty result, because a declared entry point may be
// absent. Other failures to open or read are errors, except for size.
base::Result<ModuleResult> InspectModule(const base::ConfinedRoot& root, const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO return without a writer, so that the type check below is
  // reached; O_NOCTTY keeps a terminal from becoming the controlling one.
  auto fd = root.OpenFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    if (base::IsNotExist(fd.error())) return ModuleResult{};
    return base::Fail(fd.error());
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::Error::Errno("fstat", path, errno));
  // A FIFO or device planted as a module must not stall or feed the read.
  if (!S_ISREG(st.st_mode)) return base::Failf("{} is not a regular file", path);
  auto data = base::ReadAll(fd->get(), kMaxModuleBytes);
  if (!data) {
    // Too large to scan means the SDK may be loaded, so the answer is yes.
    if (data.error().Is(base::ErrTooLarge())) return ModuleResult{true, {}};
    return base::Fail(data.error());
  }
  jsimports::ModuleLoads loads = jsimports::AnalyzeModuleSource(*data);
  return ModuleResult{loads.needs_sdk, std::move(loads.local_specifiers)};
}

// The "main" of the package.json in dir, as written; empty when there is
// none.
base::Result<std::string> LocalPackageMain(const base::ConfinedRoot& root, const std::string& dir) {
  std::string path = dir + "/package.json";
  auto fail_read = [&](const base::Error& e) {
    return base::Fail(base::Error::Wrapf(e, fmt::format("read local JavaScript package {}: {}", base::Quote(path), e.message())));
  };
  auto fail_parse = [&](const base::Error& e) {
    return base::Fail(base::Error::Wrapf(e, fmt::format("parse local JavaScript package {}: {}", base::Quote(path), e.message())));
  };
  auto fd = root.OpenFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    // A directory without package.json is common and has no main; the index files are tried
    // instead.
    if (base::IsNotExist(fd.error())) return std::string();
    return fail_read(fd.error());
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return fail_read(base::Error::Errno("fstat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail_read(base::Error::New(path + " is not a regular file"));
  auto data = base::ReadAll(fd->get(), kMaxLocalPackageJSONBytes);
  if (!data) return fail_read(data.error());
  auto doc = base::Parse(*data);
  if (!doc) return fail_parse(doc.error());
  if (doc->is_null()) return std::string();
  if (!doc->is_object()) return fail_parse(base::Error::New("package.json is not a JSON object"));
  auto main = doc->find("main");
  // A null main counts as absent, but any other value that is not a string is an error.
  if (main == doc->end() || main->is_null()) return std::string();
  if (!main->is_string()) return fail_parse(base::Error::New("main is not a string"));
  return main->get<std::string>();
}

// The module a relative specifier names, the way Node finds a file for
// it; empty when it names no JavaScript file (the import is ignored).
base::Result<std::string> ResolveLocalModule(const base::ConfinedRoot& root, const std::string& importer,
                                             const std::string& specifier) {
  if (!specifier.starts_with("./") && !specifier.starts_with("../")) return std::string();
  // Node treats "?" and "#" as parts of an import URL, not of the file name: "./a.js?raw#x"
  // becomes "./a.js". With neither present, npos keeps the whole string.
  std::string cut = specifier.substr(0, specifier.find_first_of("?#"));
  // From dist/index.js, "../outside.js" becomes "outside.js", still in the root, while
  // "../../outside.js" becomes "../outside.js" and fails.
  std::string target = manifest::CleanPath(DirOf(importer) + "/" + cut);
  if (EscapesRoot(target)) {
    return base::Failf("local JavaScript import {} from {} escapes package root", base::Quote(cut),
                       base::Quote(importer));
  }
  // The order is the precedence: the loop at the end takes the first candidate that is a file.
  std::vector<std::string> candidates;
  auto with_extensions = [&](const std::string& base) {
    candidates.push_back(base);
    for (const char* ext : {".js", ".mjs", ".cjs"}) candidates.push_back(base + ext);
  };
  auto with_index = [&](const std::string& dir) {
    for (const char* name : {"/index.js", "/index.mjs", "/index.cjs"}) candidates.push_back(dir + name);
  };
  auto fail_lookup = [&](const base::Error& e) {
    return base::Fail(base::Error::Wrapf(e, fmt::format("resolve local JavaScript import {} from {}: {}",
                                                          base::Quote(cut), base::Quote(importer), e.message())));
  };
  // A specifier that already has a JavaScript extension names just that file; nothing is appended.
  if (HasJSExtension(target)) {
    candidates.push_back(target);
  } else {
    auto st = Lookup(root, target);
    if (!st) return fail_lookup(st.error());
    // An existing file is the only candidate, so dist/run hides dist/run.js. A data.json also
    // lands here and is turned down by the extension test in the final loop.
    if (*st && !S_ISDIR((*st)->st_mode)) {
      candidates.push_back(target);
    } else {
      // The target is absent or a directory here. For "./lib" with main "m" the order is lib,
      // lib.js, lib.mjs, lib.cjs, then lib/m with the same endings, lib/m/index.*, and last
      // lib/index.*.
      with_extensions(target);
      // Read before any candidate is looked up, so a malformed package.json fails the decision
      // even when lib.js exists.
      VELMOR_ASSIGN(std::string main, LocalPackageMain(root, target));
      if (!main.empty()) {
        std::string main_path = manifest::CleanPath(target + "/" + main);
        if (EscapesRoot(main_path)) {
          return base::Failf("local JavaScript package main {} escapes package root", base::Quote(main));
        }
        if (HasJSExtension(main_path)) {
          candidates.push_back(main_path);
        } else {
          with_extensions(main_path);
          with_index(main_path);
        }
      }
      with_index(target);
    }
  }
  for (const std::string& c : candidates) {
    auto st = Lookup(root, c);
    if (!st) return fail_lookup(st.error());
    // Directories are passed over, which is why the bare target may stand in the list even when it
    // is one.
    if (*st && !S_ISDIR((*st)->st_mode) && IsJSEntrypoint(c)) return c;
  }
  return std::string();
}

}  // namespace sdk_imports

using namespace sdk_imports;

// Walks the modules breadth first and stops at the first yes. The runtime is checked before the
// entry points, so other packages get their no without a file being read. Errors are passed on,
// not turned into yes.
base::Result<bool> DeclaredEntrypointsNeedSDKClosure(const base::ConfinedRoot& root, const manifest::Manifest& m) {
  if (RuntimeName(m) != "node" || !m.Runtime.Image.empty()) return false;
  VELMOR_ASSIGN(std::optional<std::string> entry, CheckedPackageEntrypoint(m));
  std::deque<std::string> queue;
  if (entry && IsJSEntrypoint(*entry)) queue.push_back(*entry);
  if (!m.Detection.Entrypoint.empty()) {
    std::string detection = manifest::CleanPath(m.Detection.Entrypoint);
    // The detection entry point is a second start, left out when it equals the first.
    if (IsJSEntrypoint(detection) && (!entry || detection != *entry)) queue.push_back(detection);
  }
  std::set<std::string> visited;
  while (!queue.empty()) {
    std::string path = manifest::CleanPath(queue.front());
    queue.pop_front();
    // Ends import cycles: index.js to b.js and back to index.js stops here. Paths are cleaned
    // first so that two spellings count as one module.
    if (!visited.insert(path).second) continue;
    // The module just inserted is counted before it is read, so the 4,097th distinct path gives
    // yes unread.
    if (visited.size() > kMaxModules) return true;
    auto module = InspectModule(root, path);
    if (!module) {
      return base::Fail(base::Error::Wrapf(module.error(), fmt::format("inspect JavaScript module {} for SDK imports: {}",
                                                                       base::Quote(path), module.error().message())));
    }
    if (module->needs) return true;
    for (const std::string& specifier : module->local_specifiers) {
      VELMOR_ASSIGN(std::string resolved, ResolveLocalModule(root, path, specifier));
      if (!resolved.empty()) queue.push_back(std::move(resolved));
    }
  }
  return false;
}

}  // namespace velmor::pack
