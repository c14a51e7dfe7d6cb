// What the updater's tests share: releases published on the stand-in's
// downloads endpoint, scratch homes and updaters pointed at both.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/process.h"
#include "selfupdate/installation.h"
#include "standin/downloads.h"
#include "standin/server.h"
#include "support/tempdir.h"

namespace velmor::selfupdate::fixture_test {

inline const std::string kOld = "2026.11.20.1";
inline const std::string kNew = "2026.11.20.2";

// The bytes of a release: a script that names it is all an installation
// looks at.
inline std::string Executable(std::string_view version) {
  return fmt::format("#!/bin/sh\necho velmor {}\n", version);
}

inline std::unique_ptr<standin::StandIn> StartStandIn() {
  auto srv = standin::StandIn::Start();
  EXPECT_TRUE(srv) << srv.error().message();
  return std::move(*srv);
}

// An updater of home against the stand-in, trusting the digest the
// catalog would give for rel.
inline Updater For(const std::string& home, const standin::StandIn& srv, const standin::PublishedRelease& rel,
                   bool side_by_side = false) {
  Updater u;
  u.home = home;
  u.side_by_side = side_by_side;
  u.base_url = standin::DownloadsURL(srv);
  u.manifest_sha256 = rel.manifest_sha256;
  u.os = "linux";
  u.arch = "amd64";
  return u;
}

// Runs argv and fails the test unless it exits 0.
inline std::string Sh(std::vector<std::string> argv, std::string dir = {}) {
  base::Command cmd{.argv = std::move(argv), .env = {"PATH=/usr/bin:/bin", "LC_ALL=C"}, .dir = std::move(dir)};
  auto r = base::Run(base::Context::Background(), cmd);
  EXPECT_TRUE(r) << cmd.argv.at(0) << ": " << (r ? "" : r.error().message());
  return r ? r->stdout_data : std::string();
}

// The global command and its record as a release of version installed
// them (the record indented, as Apply writes it).
inline void InstallGlobal(const std::string& home, std::string_view version, const std::string& bytes) {
  std::filesystem::create_directories(home + "/.local/bin");
  std::filesystem::create_directories(home + "/.local/share/velmor");
  testing::WriteFile(home + "/.local/bin/velmor", bytes, 0755);
  testing::WriteFile(home + "/.local/share/velmor/installation.json",
                     fmt::format("{{\n  \"schema_version\": 1,\n  \"manager\": \"velmor-review\",\n  \"path\": \"{}/"
                                 ".local/bin/velmor\",\n  \"version\": \"{}\",\n  \"sha256\": \"{}\"\n}}",
                                 home, version, base::Sha256Hex(bytes)));
}

}  // namespace velmor::selfupdate::fixture_test
