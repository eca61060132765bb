/*
 * Runs update checks end to end against a scripted local server and compares the `UpdateCheckInfo`
 * each one leaves behind. The server hands out one answer per connection, so the order of the
 * answers is the order of the checks in a test. The state under test lives in the shared
 * `UpdateCheck`, while each run gets its own event loop.
 */
#include "daemon/updates/check.hpp"

#include <gtest/gtest.h>

#include "daemon/updates/tests/http_server.hpp"
#include "runtime/tests/async_fixture.hpp"
#include "runtime/time.hpp"

namespace velkd::updates {
namespace {

using testing::TestServer;
using update::CheckSettings;
using update::UpdateCheck;
using update::UpdateCheckInfo;

std::string answer(const std::string& body) { return "HTTP/1.1 200 OK\r\n\r\n" + body; }

// The loop is new for each call, so anything carried from one check to the next has to come from
// `check` itself.
UpdateCheckInfo check_now(const std::shared_ptr<UpdateCheck>& check) {
  boost::asio::io_context ctx;
  return velk_runtime::testing::run(ctx, check->check_now());
}

// A `url` of nullopt makes a check with no address configured. The limit is a parameter so that
// the timeout test need not wait the default 15 seconds.
std::shared_ptr<UpdateCheck> make_check(std::optional<std::string> url,
                                        std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  CheckSettings settings;
  settings.manifest_limit = limit;
  return std::make_shared<UpdateCheck>(std::move(url), "0.1.0", settings);
}

TEST(CheckNow, ReadsTheManifest) {
  TestServer server({answer(R"({"version":"v0.2.0","url":"https://x/p.riduzud","notes":"n","extra":1})"),
                     answer(R"({"version":"0.3.0"})"), "HTTP/1.1 404 Not Found\r\n\r\n"});
  auto check = make_check(server.url("/m.json"));
  UpdateCheckInfo info = check_now(check);
  EXPECT_TRUE(info.available);
  EXPECT_EQ(info.latest, "v0.2.0");
  EXPECT_EQ(info.download_url, "https://x/p.riduzud");
  EXPECT_EQ(info.notes, "n");
  EXPECT_EQ(info.error, std::nullopt);
  const double first = *info.checked_at;

  info = check_now(check);
  EXPECT_EQ(info.error, "update manifest is not valid JSON: missing field `url` at line 1 column 20");
  EXPECT_EQ(info.latest, "v0.2.0");  // the previous result stays
  EXPECT_TRUE(info.available);
  EXPECT_GE(*info.checked_at, first);

  // The third answer is the 404. The snapshot must equal the value just returned, error included.
  info = check_now(check);
  EXPECT_EQ(info.error, "update server answered HTTP 404");
  EXPECT_EQ(check->snapshot(), info);
}

TEST(CheckNow, TimeLimit) {
  TestServer server({testing::kHang});
  // The server never answers, so only the 200 ms limit can end this check. The attempt still sets
  // `checked_at`.
  auto check = make_check(server.url(), std::chrono::milliseconds(200));
  const UpdateCheckInfo info = check_now(check);
  EXPECT_EQ(info.error, "update check timed out");
  EXPECT_TRUE(info.checked_at);
  EXPECT_EQ(info.latest, std::nullopt);
}

TEST(CheckNow, WithoutAddress) {
  auto check = make_check(std::nullopt);
  const UpdateCheckInfo info = check_now(check);
  EXPECT_FALSE(info.configured);
  EXPECT_EQ(info.checked_at, std::nullopt);
  // The task ends at once.
  boost::asio::io_context ctx;
  velk_runtime::testing::run(ctx, check_task(check));
}

// Runs the task for a while, then abandons it in its first day's sleep.
velk_runtime::awaitable<void> run_task_for(std::shared_ptr<UpdateCheck> check, std::chrono::seconds d) {
  (void)co_await velk_runtime::with_timeout(d, check_task(std::move(check)));
}

TEST(CheckTask, ChecksAtOnce) {
  TestServer server({answer(R"(["0.1.0","http://x/p"])")});
  auto check = make_check(server.url());
  boost::asio::io_context ctx;
  velk_runtime::testing::run(ctx, run_task_for(check, std::chrono::seconds(2)));
  const UpdateCheckInfo info = check->snapshot();
  // The array form gives version, then address. The version equals the running "0.1.0", so the
  // check succeeds but offers nothing.
  EXPECT_EQ(info.latest, "0.1.0");
  EXPECT_FALSE(info.available);
  EXPECT_EQ(info.error, std::nullopt);
}

}  // namespace
}  // namespace velkd::updates
