// The commit and time of the build. They live in one generated source file
// (cmake/BuildStamp.cmake), so a new commit or a re-configure recompiles that
// file alone; the values are known only at link time.
#pragma once

namespace velmor::build {
// 40 lower-case hex digits; forty zeros when not built from a Git checkout.
extern const char* const kCommit;
// UTC, "YYYY-MM-DDTHH:MM:SSZ".
extern const char* const kBuildTime;
}  // namespace velmor::build
