// Reinstalling a task's pinned release from the signed release catalog.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "http/http.h"
#include "managed/catalog.h"
#include "managed/task.h"
#include "selfupdate/installation.h"

namespace velmor::managed {

// Where the catalog and the release come from, and how an installed
// release is asked whether it serves versioned runtimes.
struct RepairSource {
  CatalogSource catalog = DefaultCatalogSource();
  // The downloads endpoint of the release; empty: the catalog's.
  std::string downloads_url;
  // The client of the catalog and the download; absent: one with a 15 s
  // limit for the catalog and the updater's own for the download.
  std::optional<http::Client> client;
  selfupdate::Probe supports;
};

// Installs the task's release side by side under its runtime home,
// verified against the catalog entry, and makes the global command there
// a verified copy of it. A release that is installed but modified is kept
// for inspection and the repair fails.
base::Status RepairManagedRelease(const base::Context& ctx, const Task& task, const base::Environment& env,
                                  const RepairSource& source);

}  // namespace velmor::managed
