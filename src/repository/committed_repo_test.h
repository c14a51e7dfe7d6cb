// A repository in a temporary directory with packages and references
// committed directly, for tests that read what is stored.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "repository/fixture_test.h"
#include "repository/repository.h"
#include "support/tempdir.h"

namespace velmor::repository::testpkg {

struct CommittedRepo {
  velmor::testing::TempDir tmp;
  Repository repo{.Root = tmp / "repository-v1"};
  CommittedRepo() {
    std::filesystem::create_directory(repo.Root);
    EXPECT_TRUE(repo.init());
  }
  Package Commit(const std::string& name, const std::string& version, const std::string& salt = "") {
    auto p = MakePackage(name, version, "layer " + name + version + salt);
    EXPECT_TRUE(CommitDirectly(repo, p));
    return p;
  }
  // Stores ref (made canonical) naming p; the canonical form.
  std::string Ref(const std::string& ref, const Package& p) {
    auto c = repo.canonicalRef(ref);
    EXPECT_TRUE(c) << ref;
    if (!c) return "";
    EXPECT_TRUE(WriteRefDirectly(repo, *c, p.manifest_digest));
    return *c;
  }
};

}  // namespace velmor::repository::testpkg
