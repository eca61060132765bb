/*
 * Runs the update handlers directly against an UpdateState kept in a temporary folder and checks
 * the JSON they answer. Each test calls make_state before its first request, since call passes
 * that shared state to the handler, and what one request stages is seen by the next. The online
 * checks put a TestServer behind the manifest address; its scripted replies are used up in order,
 * so the number of requests shows what was downloaded. The fixture also plays the host: installed
 * decides whether updates are supported, and starts counts the launches.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "daemon/dashboard/routes.hpp"
#include "daemon/updates/check_state.hpp"
#include "daemon/updates/staging.hpp"
#include "daemon/updates/tests/http_server.hpp"
#include "daemon/updates/tests/package_builder.hpp"
#include "runtime/tests/async_fixture.hpp"

namespace velkd::dashboard {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using update::testing::build_package;
using update::testing::test_keys;
using updates::testing::TestServer;

class UpdateRoutes : public ::testing::Test {
protected:
  void SetUp() override {
    // The folder carries the test's name so that tests do not share staged packages, and it is
    // emptied first because a package left by an earlier run would be loaded as staged.
    root = fs::path(::testing::TempDir()) /
           ("update_routes_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root);
    fs::create_directories(root / "program");
  }

  void make_state(std::optional<std::string> manifest_url) {
    // The callbacks read and change the fixture's members when they are called, so a test can flip
    // installed after make_state and the next request sees it.
    update::UpdaterHost host{[this] { return installed; },
                             [this]() -> std::expected<void, std::string> {
                               ++starts;
                               return {};
                             }};
    state = std::make_shared<DashboardState>();
    update::CheckSettings settings;
    settings.trust = updates::testing::test_trust();
    // The running version is given as 0.1.0, which makes the 0.2.0 of the manifests an available
    // update.
    state->update_check = std::make_shared<update::UpdateCheck>(std::move(manifest_url), "0.1.0", settings);
    // The state is loaded from the config folder, so calling make_state again within a test finds
    // the package staged before.
    state->updates = update::UpdateState::load(
        root / "config", update::StagingOptions{root / "program", test_keys().public_hex(), host});
  }

  Response call(RouteHandler handler, std::string body = {}) {
    Request request;
    request.method = "POST";
    request.body = std::move(body);
    // Upload, install and roll-back look up the user before they do anything else and return that
    // lookup's error if it fails.
    request.user = CurrentUser{"admin", "token"};
    boost::asio::io_context ctx;
    return velk_runtime::testing::run(ctx, handler(std::move(request), state), 2);
  }
  static json body(const Response& r) { return json::parse(r.body); }

  fs::path root;
  bool installed = true;
  int starts = 0;
  SharedDashboardState state;
};

// There is no Content-Length, so the body ends where the connection closes.
std::string ok(const std::string& body) { return "HTTP/1.1 200 OK\r\n\r\n" + body; }

TEST_F(UpdateRoutes, InfoUploadDiscard) {
  make_state(std::nullopt);
  Response r = call(&update_info);
  EXPECT_EQ(r.status, 200u);
  // The raw text is compared because parsing into json sorts the members and would hide the order
  // in which they were sent.
  EXPECT_EQ(r.body.substr(0, 30), R"({"check":{"available":false,"c)");
  EXPECT_EQ(body(r)["install"]["staged"], nullptr);

  r = call(&update_upload, "not a package");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(body(r), json({{"error", "this is not an RiduZUD update package (.riduzud file)"}}));

  r = call(&update_upload, build_package({{"velkd.exe", "program"}}, "0.2.0"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(body(r)["install"]["staged"]["version"], "0.2.0");
  EXPECT_TRUE(fs::exists(root / "config" / "update" / "pending.riduzud"));
  // A refused upload keeps the staged package.
  r = call(&update_upload, "junk");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(body(call(&update_info))["install"]["staged"]["version"], "0.2.0");

  r = call(&update_discard);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(body(r), json({{"install", state->updates->status().to_value()}}));
  EXPECT_EQ(body(r)["install"]["staged"], nullptr);
  EXPECT_EQ(call(&update_discard).status, 200u);  // nothing staged: still the status
}

TEST_F(UpdateRoutes, InstallAndRollback) {
  make_state(std::nullopt);
  Response r = call(&update_install);
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(body(r), json({{"error", "There's no update ready: upload a package first."}}));
  r = call(&update_rollback);
  EXPECT_EQ(body(r), json({{"error", "There's no update to roll back."}}));

  ASSERT_EQ(call(&update_upload, build_package({{"velkd.exe", "program"}})).status, 200u);
  r = call(&update_install);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(body(r), json({{"ok", true}}));
  // The two requests refused earlier started nothing; only the accepted install reaches the host.
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(body(call(&update_info))["install"]["in_progress"], true);

  // The same roll-back was refused above for having nothing to roll back. On a copy that is not
  // installed the answer changes, so support is checked first.
  installed = false;
  r = call(&update_install);
  EXPECT_EQ(body(r), json({{"error", std::string(update::kUnsupportedText)}}));
  r = call(&update_rollback);
  EXPECT_EQ(body(r), json({{"error", std::string(update::kUnsupportedText)}}));
}

TEST_F(UpdateRoutes, CheckWithoutAddress) {
  make_state(std::nullopt);
  const Response r = call(&updates_check);
  EXPECT_EQ(r.status, 200u);
  const json j = body(r);
  EXPECT_EQ(j["check"]["configured"], false);
  EXPECT_EQ(j["check"]["checked_at"], nullptr);
  EXPECT_EQ(j["error"], nullptr);
  EXPECT_EQ(j["install"], state->updates->status().to_value());
  EXPECT_TRUE(r.body.starts_with(R"({"check":{"available":false,)"));
}

TEST_F(UpdateRoutes, CheckDownloadsAndStages) {
  const std::string pkg = build_package({{"velkd.exe", "new"}}, "0.2.0");
  // Three replies serve two checks: manifest and package for the first, the manifest alone for the
  // second.
  TestServer server({ok(R"({"version":"0.2.0","url":"http://127.0.0.1:{port}/p.riduzud"})"), ok(pkg),
                     ok(R"({"version":"0.2.0","url":"http://127.0.0.1:{port}/p.riduzud"})")});
  make_state(server.url("/m.json"));
  json j = body(call(&updates_check));
  EXPECT_EQ(j["check"]["available"], true);
  EXPECT_EQ(j["error"], nullptr);
  EXPECT_EQ(j["install"]["staged"]["version"], "0.2.0");
  // Already staged: the second check downloads nothing.
  j = body(call(&updates_check));
  EXPECT_EQ(j["error"], nullptr);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(UpdateRoutes, CheckComparesVersionsWithTheManifests) {
  // "v0.2.0" in the manifest is the staged 0.2.0: downloaded once, not at every check.
  const std::string manifest = ok(R"({"version":"v0.2.0","url":"http://127.0.0.1:{port}/p.riduzud"})");
  // The leading v must not matter when versions are compared. If it did, the second check would
  // find 0.2.0 unlike v0.2.0 and make a fourth request.
  TestServer server({manifest, ok(build_package({{"velkd.exe", "new"}}, "0.2.0")), manifest});
  make_state(server.url("/m.json"));
  json j = body(call(&updates_check));
  EXPECT_EQ(j["error"], nullptr);
  EXPECT_EQ(j["install"]["staged"]["version"], "0.2.0");
  j = body(call(&updates_check));
  EXPECT_EQ(j["error"], nullptr);
  EXPECT_EQ(server.requests().size(), 3u);

  // A package of another version than the manifest announces is refused.
  TestServer other({ok(R"({"version":"0.3.0","url":"http://127.0.0.1:{port}/p.riduzud"})"),
                    ok(build_package({{"velkd.exe", "newer"}}, "0.4.0"))});
  // The new state uses the same folder, so 0.2.0 is still staged when the check begins, and the
  // refused 0.4.0 must not replace it.
  make_state(other.url("/m.json"));
  j = body(call(&updates_check));
  EXPECT_EQ(j["error"],
            "the downloaded package was refused: this package is version 0.4.0, but the update "
            "server announced 0.3.0");
  EXPECT_EQ(j["install"]["staged"]["version"], "0.2.0");
}

TEST_F(UpdateRoutes, CheckReportsDownloadProblems) {
  const std::string manifest = ok(R"({"version":"0.2.0","url":"http://127.0.0.1:{port}/p.riduzud"})");
  // Each check uses two replies. The first finds a manifest but no package; the second downloads
  // one built for another platform, which is refused at staging, not at download.
  TestServer server({manifest, "HTTP/1.1 404 Not Found\r\n\r\n", manifest,
                     ok(build_package({{"velkd.exe", "x"}}, "0.2.0", "linux-x86_64"))});
  make_state(server.url("/m.json"));
  json j = body(call(&updates_check));
  EXPECT_EQ(j["error"], "downloading the update failed: update server answered HTTP 404");
  // The manifest itself was read without trouble, so the failure appears only in the answer's own
  // error member.
  EXPECT_EQ(j["check"]["error"], nullptr);
  j = body(call(&updates_check));
  EXPECT_EQ(j["error"],
            "the downloaded package was refused: this package is for linux-x86_64, but this computer is "
            "windows-x86_64");
  EXPECT_EQ(j["install"]["staged"], nullptr);
}

TEST_F(UpdateRoutes, CheckOnACopyThatIsNotInstalled) {
  // A single reply is enough: the update is available and has an address, but the handler asks
  // whether updates are supported before it downloads.
  TestServer server({ok(R"({"version":"0.2.0","url":"http://127.0.0.1:{port}/p.riduzud"})")});
  installed = false;
  make_state(server.url("/m.json"));
  const json j = body(call(&updates_check));
  EXPECT_EQ(j["check"]["available"], true);
  EXPECT_EQ(j["error"], nullptr);
  EXPECT_EQ(server.requests().size(), 1u);  // the manifest only
}

}  // namespace
}  // namespace velkd::dashboard
