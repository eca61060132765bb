// The update routes: the update state, upload, install, discard, roll-back, and the check-now
// route of the online check. The decisions are UpdateState's and UpdateCheck's; these shape the
// answers, move the slow staging to the blocking pool and log who asked.

#include <nlohmann/json.hpp>

#include "daemon/dashboard/guard.hpp"
#include "daemon/dashboard/routes.hpp"
#include "daemon/updates/check.hpp"
#include "daemon/updates/check_state.hpp"
#include "daemon/updates/download.hpp"
#include "daemon/updates/staging.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/time.hpp"

namespace velkd::dashboard {

namespace {

namespace log = velk_runtime::log;
using json = nlohmann::json;
using update::UpdateAction;
using update::UpdateState;
using Staged = std::expected<update::StagedUpdate, std::string>;

// Stages `bytes` on the blocking pool; the worker's own failure is "internal error". The job
// holds plain pointers to this frame's values, which outlive the wait: a job owning a string
// is destroyed twice by GCC 12's handling of the pool's coroutine lambda.
velk_runtime::awaitable<Staged> stage_on_worker(std::shared_ptr<UpdateState> updates,
                                                std::string bytes,
                                                std::optional<std::string> announced = {}) {
  try {
    co_return co_await velk_runtime::run_blocking(
        [u = updates.get(), b = &bytes, a = &announced]() -> Staged {
          return u->stage(*b, *a ? std::optional<std::string_view>(**a) : std::nullopt);
        });
  } catch (const std::exception&) {
    co_return std::unexpected("internal error");
  }
}

velk_runtime::awaitable<Response> request_action(Request request, SharedDashboardState state,
                                                 UpdateAction action, std::string_view message) {
  auto user = current_user(request);
  if (!user) co_return std::move(user).error();
  VELK_INFO(kDashboardTarget, message, log::text("user", user->name));
  auto done = state->updates->request(action);
  if (!done) co_return error_response(std::move(done).error());
  co_return ok_response();
}

}  // namespace

RouteResult updates_check(Request, SharedDashboardState state) {
  const update::UpdateCheckInfo info = co_await state->update_check->check_now();
  std::optional<std::string> error = info.error;
  const update::UpdateStatus before = state->updates->status();
  const bool already_staged =
      before.staged && info.latest && update::same_version(before.staged->version, *info.latest);
  if (info.available && !already_staged && state->updates->status().supported && info.download_url) {
    const auto& settings = state->update_check->settings();
    auto downloaded = co_await velk_runtime::with_timeout(
        settings.download_limit,
        updates::http_get(*info.download_url, updates::kPackageLimit, settings.trust));
    if (!downloaded) {
      error = "the download took too long";
    } else if (!*downloaded) {
      error = "downloading the update failed: " + downloaded->error();
    } else {
      Staged staged =
          co_await stage_on_worker(state->updates, std::move(**downloaded), info.latest);
      if (!staged) error = "the downloaded package was refused: " + staged.error();
    }
  }
  json out = json::object();
  out["check"] = info.to_value();
  out["error"] = error ? json(*error) : json(nullptr);
  out["install"] = state->updates->status().to_value();
  co_return json_response(out);
}

RouteResult update_info(Request, SharedDashboardState state) {
  json out = json::object();
  out["check"] = state->update_check->snapshot().to_value();
  out["install"] = state->updates->status().to_value();
  co_return json_response(out);
}

RouteResult update_upload(Request request, SharedDashboardState state) {
  auto user = current_user(request);
  if (!user) co_return std::move(user).error();
  // The body moves to the worker; it is not copied.
  Staged staged = co_await stage_on_worker(state->updates, std::move(request.body));
  if (!staged) co_return error_response(std::move(staged).error());
  VELK_INFO(kDashboardTarget, "update package uploaded", log::text("user", user->name));
  json out = json::object();
  out["install"] = state->updates->status().to_value();
  co_return json_response(out);
}

RouteResult update_install(Request request, SharedDashboardState state) {
  co_return co_await request_action(std::move(request), std::move(state), UpdateAction::Install,
                                    "update install requested");
}

RouteResult update_rollback(Request request, SharedDashboardState state) {
  co_return co_await request_action(std::move(request), std::move(state), UpdateAction::Rollback,
                                    "update roll-back requested");
}

RouteResult update_discard(Request, SharedDashboardState state) {
  state->updates->discard();
  json out = json::object();
  out["install"] = state->updates->status().to_value();
  co_return json_response(out);
}

}  // namespace velkd::dashboard
