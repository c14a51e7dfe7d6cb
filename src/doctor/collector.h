// What every collector of the report receives, and the collectors.
#pragma once

#include <string>

#include "base/context.h"
#include "base/environment.h"
#include "base/json.h"

namespace velmor::doctor {

struct collector {
  std::string root;  // the checkout root, links resolved
  std::string home;
  base::Environment env;

  base::JSON repository(const base::Context& ctx) const;
  base::JSON binaries(const base::Context& ctx, const std::string& executable, const std::string& version) const;
  base::JSON skills() const;
  base::JSON hooks() const;
  base::JSON hook(const std::string& base, const std::string& rel) const;
  base::JSON watchRoots() const;
  base::JSON events(const std::string& stateDir) const;
};

}  // namespace velmor::doctor
