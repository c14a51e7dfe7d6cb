// The changes the recovery suites (recovery_test.cpp) run in the test and
// in their children (recovery_test_child.cpp), by name.
#pragma once

#include <map>
#include <string>

#include "repository/package_fixture.h"
#include "repository/repository.h"

namespace velmor::repository::recovery_ops {

inline Repository RepoAt(const std::string& root) {
  return Repository{.Root = root, .DefaultRegistry = "reg.example", .DefaultNamespace = "acme"};
}

inline base::Status RunOp(const std::string& op, const std::string& root) {
  auto ctx = base::Context::Background();
  Repository repo = RepoAt(root);
  // Built on first use only: a crash child needs one or two of them.
  auto pkg = [](int v) -> const fixture::Package& {
    static std::map<int, fixture::Package> built;
    auto it = built.find(v);
    if (it == built.end()) it = built.emplace(v, fixture::MakePackage("team/tool", std::to_string(v) + ".0.0")).first;
    return it->second;
  };
  if (op == "setup") {
    VELMOR_TRY(repo.ImportSources(ctx, pkg(1).Import("tool:1")));
    VELMOR_TRY(repo.ImportSources(ctx, pkg(2).Import("")));
    return base::Ok();
  }
  auto import = [&](const fixture::Package& p, const std::string& reference) -> base::Status {
    VELMOR_TRY(repo.ImportSources(ctx, p.Import(reference)));
    return base::Ok();
  };
  if (op == "import-ref") return import(pkg(3), "tool:3");
  if (op == "import-plain") return import(pkg(3), "");
  if (op == "import-existing-ref") return import(pkg(2), "tool:2");
  if (op == "update") return repo.UpdateRef(ctx, "tool:1", pkg(1).manifest.Digest, pkg(2).manifest.Digest);
  if (op == "delete") return repo.DeleteRef(ctx, "tool:1", pkg(1).manifest.Digest);
  if (op == "recover") return repo.Recover(ctx);
  return base::Fail("unknown op " + op);
}

}  // namespace velmor::repository::recovery_ops
