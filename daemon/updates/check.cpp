/*
 * Fetches the update manifest, bounded in size and time, and stores what came of it. The periodic
 * task drives `check_now()`, which hands the fetch's result, or an empty one on timeout, to
 * `record()`. A failed fetch thus ends up as text in the record and the task goes on to its next
 * round.
 */
#include "daemon/updates/check.hpp"

#include "daemon/updates/download.hpp"
#include "runtime/time.hpp"

namespace velkd::updates {

velk_runtime::awaitable<std::expected<Manifest, std::string>> fetch_manifest(
    std::string url, std::shared_ptr<const TrustSet> trust) {
  auto body = co_await http_get(std::move(url), kManifestLimit, std::move(trust));
  if (!body) co_return std::unexpected(std::move(body).error());
  auto manifest = Manifest::from_json(*body);
  if (!manifest) co_return std::unexpected("update manifest is not valid JSON: " + manifest.error());
  co_return std::move(*manifest);
}

velk_runtime::awaitable<void> check_task(std::shared_ptr<update::UpdateCheck> check) {
  if (!check->url()) co_return;
  for (;;) {
    (void)co_await check->check_now();
    co_await velk_runtime::sleep_for(check->settings().period);
  }
}

}  // namespace velkd::updates

namespace velkd::update {

velk_runtime::awaitable<UpdateCheckInfo> UpdateCheck::check_now() {
  if (!url_) co_return snapshot();
  // The limit spans the whole fetch with its redirects, not each request.
  auto outcome = co_await velk_runtime::with_timeout(
      settings_.manifest_limit, updates::fetch_manifest(*url_, settings_.trust));
  co_return record(outcome);
}

}  // namespace velkd::update
