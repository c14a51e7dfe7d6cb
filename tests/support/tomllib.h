// A TOML file as python's own TOML reader decodes it, so tests of our edits
// of foreign TOML files check them against a reader that is not ours.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/tempdir.h"

namespace velmor::testing {

// The document at path decoded by tomllib, as JSON with sorted keys; a
// text naming the failure when tomllib refuses it.
inline std::string TomlLibJSON(const std::string& path) {
  std::string out = path + ".tomllib.json";
  std::string cmd =
      "python3 -c 'import json,sys,tomllib; print(json.dumps(tomllib.load(open(sys.argv[1],\"rb\")), "
      "sort_keys=True))' '" +
      path + "' > '" + out + "'";
  if (std::system(cmd.c_str()) != 0) return "tomllib refused " + path;
  std::string text = ReadFile(out);
  std::filesystem::remove(out);
  return text;
}

}  // namespace velmor::testing
