// The managed runtime updater for bench/mdm-update.sh: one update of the
// runtime directory against a downloads endpoint, with the system's own
// path check and command runner, as `mdm update` runs it but with the
// directories and endpoint given (the shipped program has them fixed).
//
//   velmor-mdm-update-bench RUNTIME_DIR SYSTEM_ROOT DOWNLOADS_URL
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "base/context.h"
#include "mdm/system.h"
#include "mdm/updater.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    fmt::print(stderr, "usage: velmor-mdm-update-bench RUNTIME_DIR SYSTEM_ROOT DOWNLOADS_URL\n");
    return 2;
  }
  velmor::mdm::Updater u;
  u.layer.runtime_dir = argv[1];
  u.layer.system_root = argv[2];
  u.base_url = argv[3];
  u.client = std::make_shared<const velmor::http::Client>(velmor::mdm::NewUpdaterClient());
  u.check_path = velmor::mdm::CheckSystemPath;
  u.run = velmor::mdm::RunSystemCommand;
  u.channel = [layer = u.layer](const velmor::base::Context& ctx) {
    return velmor::mdm::DeviceChannel(ctx, velmor::mdm::CheckSystemPath, layer);
  };
  auto got = u.Update(velmor::base::Context::Background(), "");
  if (!got) {
    fmt::print(stderr, "{}\n", got.error().message());
    return 1;
  }
  fmt::print("{}\n", *got);
  return 0;
}
