// The daemon's run on a multi-threaded runtime of its own, as the foreground run and the service
// entry drive it.

#include <filesystem>
#include <fstream>
#include <new>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/foreground.hpp"
#include "daemon/tests/upstream.hpp"
#include "runtime/sync.hpp"

namespace velkd {
namespace {

namespace asio = velk_runtime::asio;

// A handler that throws on a worker, as an allocation that fails inside an I/O operation's
// completion (a request body that cannot grow), costs its own work only: the service goes on
// answering and stops cleanly.
TEST(RunDaemonOn, AFailingHandlerOnAWorkerLeavesTheServiceRunning) {
  testing::LogCapture logs;
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("velkd-workers-{}", ::testing::UnitTest::GetInstance()->random_seed());
  std::filesystem::create_directories(dir);
  const std::uint16_t port = testing::free_udp_port();
  DaemonOptions options;
  options.config = dir / "riduzud.toml";
  std::ofstream(options.config) << fmt::format(
      "mode = \"serve-only\"\n[server]\nlisten = [\"127.0.0.1:{}\"]\n[local_clock]\nenabled = "
      "true\nstratum = 7\n[dashboard]\nenabled = false\n[updates]\ncheck = false\n",
      port);

  constexpr unsigned kWorkers = 3;
  asio::io_context runtime(kWorkers);
  auto stop = std::make_shared<velk_runtime::Notify>(runtime.get_executor());
  DaemonRun run;
  std::thread service([&] {
    run = run_daemon_on(runtime, std::move(options), daemon::shutdown_on_service_stop(stop),
                        kWorkers);
  });
  ASSERT_TRUE(logs.wait_for({"velkd::daemon", "listening", fmt::format("127.0.0.1:{}", port)}))
      << logs.dump();

  constexpr std::size_t kFailures = 2 * kWorkers;
  for (std::size_t i = 0; i < kFailures; ++i) asio::post(runtime, [] { throw std::bad_alloc(); });
  EXPECT_TRUE(logs.wait_for({"ERROR velk_runtime: handler failed error=\"std::bad_alloc\""},
                            kFailures))
      << logs.dump();
  const auto reply = testing::query(velk_config::SocketAddr(velk_config::IpAddr::v4(127, 0, 0, 1), port),
                                    std::chrono::seconds(2));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->header.stratum, 7);

  stop->notify();
  service.join();
  EXPECT_FALSE(run.not_built.has_value());
  EXPECT_TRUE(run.result.has_value()) << run.result.error().one_line();
  EXPECT_EQ(logs.count({"velkd::daemon", "shutting down"}), 1u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velkd
