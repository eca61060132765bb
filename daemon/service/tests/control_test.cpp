/*
 * Tests how stopping, starting, health checking and updater launching drive the Windows service
 * manager, with a FakeSystem in place of the real one. A test puts a FakeService in a chosen state
 * into system.services, runs one operation, then compares the result with what the fake recorded:
 * its calls, its open handles and its elapsed time. That time is simulated, so exact durations can
 * be asserted even for waits of 30 s. The last test decides when a program counts as the installed
 * copy, and uses real files in a temporary folder.
 */
#include "daemon/service/control.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "daemon/service/folders.hpp"
#include "daemon/service/tests/fake_system.hpp"

namespace velkd {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::FakeSystem;

// Fields other than state keep their defaults. Assigning the result into system.services stores a
// copy, so later state and query counts must be read from the map, not from the local variable.
FakeService with_state(ServiceState state) {
  FakeService s;
  s.state = state;
  return s;
}

// wait_for_state on a service opened from the fake.
std::expected<void, velk_runtime::Error> wait(FakeSystem& system, std::string_view name,
                                              ServiceState target, std::chrono::seconds timeout) {
  // The named service must be in system.services beforehand, because both opens are expected to
  // succeed here. The two handles live until the wait has returned.
  auto manager = system.open_manager(manager_access::connect);
  auto service = (*manager)->open(name, service_access::query_status);
  return wait_for_state(system, **service, target, timeout);
}

TEST(WaitForState, AlreadyThereCostsNoSleep) {
  FakeSystem system;
  system.services["RiduZUD"] = with_state(ServiceState::Running);
  ASSERT_TRUE(wait(system, "RiduZUD", ServiceState::Running, 30s).has_value());
  // The state is queried before the first sleep, so a service already in the target state costs
  // one query and no time.
  EXPECT_TRUE(system.calls_starting("sleep").empty());
  EXPECT_EQ(system.elapsed(), 0ns);
}

TEST(WaitForState, PollsEvery300msAndTimesOutOnlyPastTheLimit) {
  FakeSystem system;
  FakeService s = with_state(ServiceState::StopPending);
  // Keeps the service in StopPending for good, so the wait can end only by its time limit.
  s.stop_hangs = true;
  system.services["RiduZUD"] = s;
  auto r = wait(system, "RiduZUD", ServiceState::Stopped, 30s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().one_line(), "service is StopPending, expected Stopped; check the log");
  // Queries at 0, 0.3, ..., 30.0 s (exactly the limit still counts as in time), then 30.3 s.
  EXPECT_EQ(system.services["RiduZUD"].queries, 102);
  EXPECT_EQ(system.elapsed(), 30300ms);
}

TEST(WaitForState, AFailedQueryEndsTheWait) {
  FakeSystem system;
  FakeService s;
  s.on_query = [](int n) -> std::expected<ServiceState, velk_runtime::Error> {
    // n counts from 1: queries 1 and 2 see StartPending and are each followed by a 300 ms sleep,
    // and query 3 fails. That gives the 600 ms below and shows that an error is passed on at once,
    // not retried until the limit.
    if (n < 3) return ServiceState::StartPending;
    return std::unexpected(testing::winapi(6));
  };
  system.services["RiduZUD"] = s;
  auto r = wait(system, "RiduZUD", ServiceState::Running, 30s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "IO error in winapi call");
  EXPECT_EQ(system.elapsed(), 600ms);
}

TEST(ServiceControlStop, StoppedServiceGetsNoControlAndCostsTheOneSecondPause) {
  FakeSystem system;
  system.services["RiduZUD"] = with_state(ServiceState::Stopped);
  auto control = make_service_control(system);
  ASSERT_TRUE(control->stop().has_value());
  EXPECT_TRUE(system.calls_starting("stop").empty());
  // The pause comes after the wait for Stopped, which is already satisfied here, so the whole
  // second is the pause.
  EXPECT_EQ(system.elapsed(), 1s);
  // 0x24 joins the Windows access rights to query the status (0x04) and to stop (0x20). Asking for
  // more could make the open fail for an account that lacks the extra right.
  EXPECT_EQ(system.calls_starting("open RiduZUD"), std::vector<std::string>{"open RiduZUD 0x24"});
  EXPECT_EQ(system.open_handles, 0);
  // The service handle closes before the manager's.
  ASSERT_GE(system.calls.size(), 2u);
  EXPECT_EQ(system.calls[system.calls.size() - 2], "close RiduZUD");
  EXPECT_EQ(system.calls.back(), "close manager");
}

TEST(ServiceControlStop, RunningServiceIsStoppedAndWaitedFor) {
  FakeSystem system;
  system.services["RiduZUD"] = with_state(ServiceState::Running);
  auto control = make_service_control(system);
  ASSERT_TRUE(control->stop().has_value());
  EXPECT_EQ(system.calls_starting("stop").size(), 1u);
  EXPECT_EQ(system.services["RiduZUD"].state, ServiceState::Stopped);
  // Two 300 ms polls pass before the fake reaches Stopped, then the fixed one-second pause
  // follows.
  EXPECT_EQ(system.elapsed(), 600ms + 1s);
  EXPECT_EQ(system.open_handles, 0);
}

TEST(ServiceControlStop, HangingStopFailsWithTheStates) {
  FakeSystem system;
  FakeService s = with_state(ServiceState::Running);
  s.stop_hangs = true;
  system.services["RiduZUD"] = s;
  auto r = make_service_control(system)->stop();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().one_line(), "service is StopPending, expected Stopped; check the log");
  // The handles must be released on the failure path as well.
  EXPECT_EQ(system.open_handles, 0);
}

TEST(ServiceControl, NoManagerAccessIsRewordedForTheUpdaterOnly) {
  FakeSystem system;
  // Windows error 5 is "access denied". The failure appears when an operation opens the manager,
  // not when the control object is made, so stop and start each report it.
  system.manager_failure = std::error_code(5, std::system_category());
  const std::string reworded =
      "cannot open the Windows service manager (IO error in winapi call); run this from an "
      "Administrator PowerShell";
  auto control = make_service_control(system);
  EXPECT_EQ(control->stop().error().one_line(), reworded);
  EXPECT_EQ(control->start().error().one_line(), reworded);
  // Health is a plain yes or no, so the same failure comes out as false, without its text.
  EXPECT_FALSE(control->wait_healthy());
  auto r = start_updater(system);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "IO error in winapi call");
}

TEST(ServiceControlStart, StartsAndWaitsForRunning) {
  FakeSystem system;
  system.services["RiduZUD"] = with_state(ServiceState::Stopped);
  ASSERT_TRUE(make_service_control(system)->start().has_value());
  // 0x14 is query status (0x04) plus start (0x10); the stop right is not requested.
  EXPECT_EQ(system.calls_starting("open RiduZUD"), std::vector<std::string>{"open RiduZUD 0x14"});
  EXPECT_EQ(system.services["RiduZUD"].state, ServiceState::Running);
  EXPECT_EQ(system.open_handles, 0);
}

TEST(ServiceControlStart, AlreadyRunningIsAFailure) {
  FakeSystem system;
  system.services["RiduZUD"] = with_state(ServiceState::Running);
  auto r = make_service_control(system)->start();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "the service is already running");
  // The failure comes back directly, without entering the wait for Running.
  EXPECT_EQ(system.elapsed(), 0ns);
}

TEST(ServiceControlStart, ServiceThatStopsAgainFailsAfterTheFullWait) {
  FakeSystem system;
  FakeService s = with_state(ServiceState::Stopped);
  s.falls_back = true;
  system.services["RiduZUD"] = s;
  auto r = make_service_control(system)->start();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().one_line(), "service is Stopped, expected Running; check the log");
  // Seeing Stopped again does not end the wait early: polling goes on until the limit is passed.
  // With 300 ms steps the last query falls at most one step beyond 30 s, hence the upper bound of
  // 30.3 s.
  EXPECT_GT(system.elapsed(), 30s);
  EXPECT_LE(system.elapsed(), 30300ms);
}

TEST(ServiceControlHealth, EightRunningChecksTwoSecondsApart) {
  FakeSystem system;
  system.services["RiduZUD"] = with_state(ServiceState::Running);
  EXPECT_TRUE(make_service_control(system)->wait_healthy());
  EXPECT_EQ(system.services["RiduZUD"].queries, 8);
  // Each check comes after its own 2 s sleep, so 8 checks take 16 s and the first query is made at
  // 2 s, not at 0. The manager is opened afresh for each check.
  EXPECT_EQ(system.elapsed(), 16s);
  EXPECT_EQ(system.calls_starting("open_manager").size(), 8u);
  EXPECT_EQ(system.open_handles, 0);
}

TEST(ServiceControlHealth, AServiceThatStopsOrCannotBeQueriedIsNotHealthy) {
  {
    // Stops by itself 5 s after the call: seen at the third query, 6 s after the call.
    FakeSystem system;
    FakeService s;
    // The callback reads the clock of the very system that stores it, so system has to stay in
    // scope while the service is in use.
    s.on_query = [&system](int) -> std::expected<ServiceState, velk_runtime::Error> {
      return system.elapsed() < 5s ? ServiceState::Running : ServiceState::Stopped;
    };
    system.services["RiduZUD"] = s;
    EXPECT_FALSE(make_service_control(system)->wait_healthy());
    EXPECT_EQ(system.services["RiduZUD"].queries, 3);
    EXPECT_EQ(system.elapsed(), 6s);
  }
  {
    FakeSystem system;
    FakeService s;
    s.on_query = [](int n) -> std::expected<ServiceState, velk_runtime::Error> {
      if (n == 4) return std::unexpected(testing::winapi(6));
      return ServiceState::Running;
    };
    system.services["RiduZUD"] = s;
    EXPECT_FALSE(make_service_control(system)->wait_healthy());
    // The fourth check falls at 4 x 2 s and its query fails, which ends the checking with no
    // retry.
    EXPECT_EQ(system.elapsed(), 8s);
    EXPECT_EQ(system.open_handles, 0);
  }
}

TEST(StartUpdater, StartsOnlyAStoppedUpdater) {
  const ServiceState states[] = {ServiceState::Stopped, ServiceState::StartPending,
                                 ServiceState::Running, ServiceState::StopPending};
  for (ServiceState state : states) {
    FakeSystem system;
    system.services["RiduZUDUpdater"] = with_state(state);
    ASSERT_TRUE(start_updater(system).has_value());
    // A pending or running updater counts as success without a start request. There is also no
    // wait for Running afterwards, which is why no sleep is expected in any of the four states.
    EXPECT_EQ(system.calls_starting("start").size(), state == ServiceState::Stopped ? 1u : 0u);
    EXPECT_EQ(system.calls_starting("open RiduZUDUpdater"),
              std::vector<std::string>{"open RiduZUDUpdater 0x14"});
    EXPECT_TRUE(system.calls_starting("sleep").empty());
    EXPECT_EQ(system.open_handles, 0);
  }
  FakeSystem missing;
  EXPECT_EQ(start_updater(missing).error().message(), "the service is not installed");
}

TEST(IsInstalledCopy, OnlyTheInstalledProgramWithTheUpdaterService) {
  const auto root = std::filesystem::temp_directory_path() /
                    ("velkd-installed-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(root);
  FakeSystem system;
  system.env["ProgramFiles"] = root.string() + "/";
  std::filesystem::create_directories(program_dir(system));
  const auto installed = windows_join(program_dir(system), "velkd.exe");
  const auto other = root / "velkd-copy.exe";
  // Both programs have the same content, so only their location can tell them apart.
  std::ofstream(installed) << "x";
  std::ofstream(other) << "x";

  system.exe = installed;
  EXPECT_FALSE(is_installed_copy(system));  // no updater service
  // The service stays registered from here on, so each later false result comes from the program
  // path or the missing file.
  system.services["RiduZUDUpdater"] = with_state(ServiceState::Stopped);
  EXPECT_TRUE(is_installed_copy(system));
  system.exe = other;
  EXPECT_FALSE(is_installed_copy(system));
  // Stands for a system that cannot tell the path of the running program; the answer is then no,
  // not an error.
  system.exe.reset();
  EXPECT_FALSE(is_installed_copy(system));
  system.exe = installed;
  std::filesystem::remove(installed);
  EXPECT_FALSE(is_installed_copy(system));  // the installed program is missing
  EXPECT_EQ(system.open_handles, 0);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace velkd
