// The updater service's dispatch with the update work of daemon/updates.

#include <vector>

#include "daemon/service/entry.hpp"
#include "daemon/updates/updater.hpp"

namespace velkd {

namespace {

// Adapts one update run to the callback `updater_service_main` takes. No history gives no outcome;
// otherwise the fields are passed by position, so their order must match UpdaterOutcome's
// declaration.
std::optional<UpdaterOutcome> update_once(const std::filesystem::path& data,
                                          const std::filesystem::path& program,
                                          ServiceControl& control) {
  std::optional<update::History> history = update::run(data, program, control);
  if (!history) return std::nullopt;
  return UpdaterOutcome{history->ok, history->action, history->from, history->to, history->error};
}

}  // namespace

std::expected<void, velk_runtime::Error> run_updater_service() {
  auto dispatched = run_service_dispatcher(kUpdaterServiceName, [] {
    // The callback receives no arguments, so they are read from the process's own command line
    // once the dispatcher calls it.
    const std::vector<std::string> args = process_arguments();
    updater_service_main(real_service_system(), args, update_once);
  });
  return velk_runtime::with_context(std::move(dispatched),
                                    std::string_view("`updater-run` is started by the Windows service manager"));
}

}  // namespace velkd
