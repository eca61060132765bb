// The updater service's dispatch in a build without the update work: it fails the way a start
// from a console does, naming what is missing.

#include "daemon/service/entry.hpp"

namespace velkd {

std::expected<void, velk_runtime::Error> run_updater_service() {
  return std::unexpected(velk_runtime::Error(
      "`updater-run` is started by the Windows service manager",
      {"this build of velkd has no updater"}));
}

}  // namespace velkd
