/*
 * Runs the updater on throwaway data and program folders with a fake service control, then checks
 * the returned record, the files on disk and the exact order of service calls. A test lays out the
 * old files, stages a package, writes a request and calls run_updater(). The running version is
 * fixed at 0.1.0, so after an install the tests rewrite the record and rename the backup to play
 * the part of the newer program. Failures are made with folders that block a rename, and crashes
 * by writing the journal with begin_swap() and moving files by hand.
 */
#include "daemon/updates/updater.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "daemon/service/control.hpp"
#include "daemon/updates/staging.hpp"
#include "daemon/updates/tests/package_builder.hpp"
#include "platform/os.hpp"

namespace velkd::update {
namespace {

namespace fs = std::filesystem;
using testing::build_package;
using testing::test_keys;

using testing::read;
using testing::write;

// Records the calls; each may be told to fail.
class FakeControl final : public ServiceControl {
public:
  // Calls in the order made; a call is recorded before it fails, so failed calls appear too.
  std::vector<std::string> calls;
  bool stop_fails = false;
  bool start_fails = false;
  bool healthy = true;
  // Runs inside stop(), which an install reaches after the backup is made and before the first
  // program file is replaced.
  std::function<void()> on_stop;
  std::expected<void, velk_runtime::Error> stop() override {
    calls.push_back("stop");
    if (on_stop) on_stop();
    if (stop_fails) return std::unexpected(velk_runtime::Error("service is StopPending, expected Stopped; check the log"));
    return {};
  }
  std::expected<void, velk_runtime::Error> start() override {
    calls.push_back("start");
    if (start_fails) return std::unexpected(velk_runtime::Error("IO error in winapi call"));
    return {};
  }
  bool wait_healthy() override {
    calls.push_back("healthy");
    return healthy;
  }
};

class Updater : public ::testing::Test {
public:
  // Also called by hand from the tests that loop over cases, to start each case from the same two
  // old files.
  void SetUp() override {
    root = fs::path(::testing::TempDir()) /
           ("updater_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root);
    data = root / "data";
    program = root / "program";
    write(program / "velkd.exe", "old program");
    write(program / "lib" / "app.dll", "old library");
  }
  // Adds the JSON quotes that read_request needs around the word.
  void request(const std::string& word) { write(data / "update" / "request.json", "\"" + word + "\""); }
  // Writes the file directly, without the checks made when staging, so a bad package can reach the
  // updater.
  void stage(const std::string& pkg) { write(data / "update" / "pending.riduzud", pkg); }
  // Passes the test key, since the shorter overload of run() would check against the built-in
  // vendor key.
  std::optional<History> run_updater() { return run(data, program, control, test_keys().public_hex()); }

  fs::path root, data, program;
  FakeControl control;
};

TEST_F(Updater, NoRequestNoRecord) {
  write(program / "velkd.exe.old", "leftover");
  EXPECT_EQ(run_updater(), std::nullopt);
  EXPECT_FALSE(fs::exists(program / "velkd.exe.old"));  // leftovers cleaned all the same
  write(data / "update" / "request.json", "\"upgrade\"");
  EXPECT_EQ(run_updater(), std::nullopt);
  // A word that isn't understood leaves the request where it is, and no record is written for it.
  EXPECT_TRUE(fs::exists(data / "update" / "request.json"));
  EXPECT_TRUE(control.calls.empty());
  EXPECT_FALSE(fs::exists(history_path(program)));
}

TEST_F(Updater, InstallThenRollBack) {
  // Two files replace existing ones and one is new, so both the copies and the list of added files
  // are exercised.
  stage(build_package({{"velkd.exe", "new program"}, {"lib/app.dll", "new library"}, {"extra/new.txt", "added"}}));
  request("install");
  auto h = run_updater();
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->ok) << h->error.value_or("");
  EXPECT_EQ(h->to, "0.2.0");
  EXPECT_EQ(control.calls, (std::vector<std::string>{"stop", "start", "healthy"}));
  EXPECT_EQ(read(program / "velkd.exe"), "new program");
  EXPECT_EQ(read(program / "extra" / "new.txt"), "added");
  EXPECT_EQ(read(program / "previous" / "0.1.0" / "velkd.exe"), "old program");
  EXPECT_EQ(read(program / "previous" / "0.1.0" / "lib" / "app.dll"), "old library");
  // Only the file that didn't exist before is listed; a roll-back deletes it instead of restoring
  // it.
  EXPECT_EQ(read(program / "previous" / "0.1.0" / "added.json"), R"(["extra/new.txt"])");
  EXPECT_FALSE(fs::exists(data / "update" / "request.json"));
  EXPECT_FALSE(fs::exists(data / "update" / "pending.riduzud"));
  EXPECT_TRUE(fs::exists(program / "velkd.exe.old"));  // the old file moved aside
  EXPECT_EQ(read_history(program), h);
  // Without an error the field is left out of the file.
  EXPECT_EQ(read(history_path(program)).find("error"), std::string::npos);

  // The record of this install is of "0.2.0", not the running version: nothing to undo.
  request("rollback");
  // The running version is still 0.1.0 while the record leads to 0.2.0, so the rule that a record
  // must end at the running version refuses it.
  h = run_updater();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->error, "there's no update to roll back");
  EXPECT_EQ(h->to, "?");

  // As the new version would see it: installed 0.1.0 from 0.0.9.
  fs::rename(program / "previous" / "0.1.0", program / "previous" / "0.0.9");
  write(history_path(program), History{"install", "0.0.9", "0.1.0", 1, true, false, std::nullopt}.file_text());
  control.calls.clear();
  // Has no part in the roll-back; it shows below that handling a request of either kind removes
  // the pending package.
  stage("a package staged meanwhile");
  request("rollback");
  h = run_updater();
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->ok) << h->error.value_or("");
  EXPECT_TRUE(h->rolled_back);
  EXPECT_EQ(h->to, "0.0.9");
  EXPECT_EQ(control.calls, (std::vector<std::string>{"stop", "start", "healthy"}));
  EXPECT_EQ(read(program / "velkd.exe"), "old program");
  EXPECT_EQ(read(program / "lib" / "app.dll"), "old library");
  EXPECT_FALSE(fs::exists(program / "extra" / "new.txt"));
  // The restored backup is kept, so the second roll-back is refused because of the record and not
  // for want of files.
  EXPECT_TRUE(fs::exists(program / "previous" / "0.0.9" / "added.json"));
  EXPECT_FALSE(fs::exists(data / "update" / "pending.riduzud"));

  // A second roll-back is refused, and that refusal replaces the record.
  request("rollback");
  h = run_updater();
  EXPECT_EQ(h->error, "there's no update to roll back");
  EXPECT_EQ(read_history(program)->error, "there's no update to roll back");
}

TEST_F(Updater, InstallFailures) {
  // `prepare` runs on a fresh fixture before the request is written. `to` stays "?" until a
  // package has passed validation, and an empty `calls` means the service was not touched.
  struct Case {
    std::string name;
    std::function<void(Updater&)> prepare;
    std::string to;
    std::string error;
    std::vector<std::string> calls;
  };
  const std::string good = build_package({{"velkd.exe", "new program"}});
  const std::vector<Case> cases = {
      {"no package", [](Updater&) {}, "?",
       "no package to install: " + velk_platform::os_error_text(std::error_code(2, std::system_category())), {}},
      {"refused", [](Updater& u) { u.stage(build_package({{"velkd.exe", "x"}}, "0.1.0")); }, "?",
       "version 0.1.0 is already installed", {}},
      {"stop fails",
       [&](Updater& u) {
         u.stage(good);
         // The stop fails before the journal and the first replacement, so there is nothing to
         // restore and no start follows.
         u.control.stop_fails = true;
       },
       "0.2.0", "couldn't stop the RiduZUD service: service is StopPending, expected Stopped; check the log", {"stop"}},
      {"does not stay up",
       [&](Updater& u) {
         u.stage(good);
         // The new version starts but isn't healthy, so the service is stopped, the old files go
         // back and it is started again, this time without a health check.
         u.control.healthy = false;
       },
       "0.2.0", "version 0.2.0 didn't start, so version 0.1.0 was put back",
       {"stop", "start", "healthy", "stop", "start"}},
      {"start fails",
       [&](Updater& u) {
         u.stage(good);
         // A start that fails skips the health check, so "healthy" is missing from the calls. The
         // second start fails as well, but its result doesn't change the message.
         u.control.start_fails = true;
       },
       "0.2.0", "version 0.2.0 didn't start, so version 0.1.0 was put back", {"stop", "start", "stop", "start"}},
  };
  for (const Case& c : cases) {
    // The cases share one fixture object, so both the folders and the fake must be reset by hand.
    SetUp();
    control = FakeControl{};
    c.prepare(*this);
    request("install");
    auto h = run_updater();
    ASSERT_TRUE(h) << c.name;
    EXPECT_FALSE(h->ok) << c.name;
    EXPECT_EQ(h->action, "install");
    EXPECT_EQ(h->from, "0.1.0");
    EXPECT_EQ(h->to, c.to) << c.name;
    EXPECT_EQ(h->error, c.error) << c.name;
    EXPECT_EQ(control.calls, c.calls) << c.name;
    EXPECT_EQ(read(program / "velkd.exe"), "old program") << c.name;
    // The package is used up even by a failed install; trying again needs a new upload.
    EXPECT_FALSE(fs::exists(data / "update" / "pending.riduzud")) << c.name;
    EXPECT_EQ(read_history(program), h) << c.name;
  }
}

TEST_F(Updater, ReplaceFailureRestores) {
  // The second file's target is a folder that cannot be moved aside or replaced.
  fs::create_directories(program / "data.bin" / "inside");
  // replace_file tries .old and then .old1 to .old50. All 51 names are taken here by folders that
  // are not empty, which a plain remove can't delete.
  for (int i = 0; i <= 50; ++i) {
    fs::create_directories(program / ((i == 0 ? std::string("data.bin.old") : "data.bin.old" + std::to_string(i)) + "/x"));
  }
  stage(build_package({{"velkd.exe", "new program"}, {"data.bin", "d"}}));
  request("install");
  auto h = run_updater();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->error, "couldn't replace the program files (can't move " + (program / "data.bin").string() +
                          " aside); the previous version was kept");
  // This file had already been replaced when the second one failed, so its old content comes from
  // the backup.
  EXPECT_EQ(read(program / "velkd.exe"), "old program");
  EXPECT_EQ(control.calls, (std::vector<std::string>{"stop", "start"}));
}

TEST_F(Updater, RollbackFailures) {
  write(history_path(program), History{"install", "0.0.9", "0.1.0", 1, true, false, std::nullopt}.file_text());
  request("rollback");
  auto h = run_updater();  // no backup folder
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->error->starts_with("couldn't restore the previous version: ")) << *h->error;
  // The missing backup is noticed before a file is touched, so the service is started again on the
  // version it had.
  EXPECT_EQ(control.calls, (std::vector<std::string>{"stop", "start", "healthy"}));

  // `from` becomes a folder name below "previous", so it must be a plain version; a path or a "v"
  // prefix is refused before the service is stopped.
  for (const char* from : {"../../etc", "v0.0.9"}) {
    write(history_path(program), History{"install", from, "0.1.0", 1, true, false, std::nullopt}.file_text());
    control.calls.clear();
    request("rollback");
    h = run_updater();
    EXPECT_EQ(h->error, "the update record is damaged");
    EXPECT_EQ(h->to, from);
    EXPECT_TRUE(control.calls.empty());
  }

  write(history_path(program), History{"install", "0.0.9", "0.1.0", 1, true, false, std::nullopt}.file_text());
  // This backup has no added.json, which counts as nothing added.
  write(program / "previous" / "0.0.9" / "velkd.exe", "older");
  control = FakeControl{};
  control.healthy = false;
  request("rollback");
  h = run_updater();
  EXPECT_EQ(h->error, "the previous version was restored but didn't start");
  // The restored files stay although the service didn't come up: a roll-back is not itself undone.
  EXPECT_EQ(read(program / "velkd.exe"), "older");
}

TEST_F(Updater, ReplaceFile) {
  EXPECT_EQ(replace_file(program, "../x", "v").error(), "unsafe file name ../x");
  EXPECT_EQ(replace_file(program, "/abs", "v").error(), "unsafe file name /abs");
  // "../x" joined to the program folder would have ended up here.
  EXPECT_FALSE(fs::exists(root / "x"));
  // name.old that cannot be deleted: the file goes to name.old1.
  fs::create_directories(program / "velkd.exe.old" / "busy");
  ASSERT_TRUE(replace_file(program, "velkd.exe", "v2"));
  EXPECT_EQ(read(program / "velkd.exe"), "v2");
  EXPECT_EQ(read(program / "velkd.exe.old1"), "old program");
  ASSERT_TRUE(replace_file(program, "new/dir/f", "n"));
  EXPECT_EQ(read(program / "new" / "dir" / "f"), "n");
}

TEST_F(Updater, CleanLeftoversAndListFiles) {
  for (const char* name : {"velkd.exe.old", "app.dll.old3", "x.new", "notes.older", "backup.old-1",
                           "previous/a.old", "previous/0.1.0/velkd.exe.new"}) {
    write(program / name, "x");
  }
  clean_leftovers(program);
  for (const char* gone : {"velkd.exe.old", "app.dll.old3", "x.new"}) EXPECT_FALSE(fs::exists(program / gone)) << gone;
  // The two odd suffixes don't match the updater's own, and what lies under "previous" belongs to
  // the backups.
  for (const char* kept : {"velkd.exe", "notes.older", "backup.old-1", "previous/a.old",
                           "previous/0.1.0/velkd.exe.new"}) {
    EXPECT_TRUE(fs::exists(program / kept)) << kept;
  }
  auto names = list_files(program / "lib", program / "lib");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"app.dll"}));
  write(program / "a" / "b.txt", "x");
  names = list_files(program / "a", program / "a");
  EXPECT_EQ(*names, (std::vector<std::string>{"b.txt"}));
  // Names are relative to the first argument while the second is the folder listed: the same file
  // is "b.txt" above and "a/b.txt" here.
  names = list_files(program, program / "a");
  EXPECT_EQ(*names, (std::vector<std::string>{"a/b.txt"}));
  // A missing folder is an error, not an empty list.
  EXPECT_FALSE(list_files(program, program / "missing"));
}

TEST_F(Updater, AFailedRestoreSaysTheFilesAreMixedAndLeavesTheServiceStopped) {
  // The second file cannot be put in place, and by then the backup has gone too.
  fs::create_directories(program / "data.bin" / "inside");
  for (int i = 0; i <= 50; ++i) {
    fs::create_directories(program / ((i == 0 ? std::string("data.bin.old") : "data.bin.old" + std::to_string(i)) + "/x"));
  }
  // The backup is complete when stop() is called; removing it there makes the later restore fail.
  control.on_stop = [this] { fs::remove_all(program / "previous" / "0.1.0"); };
  stage(build_package({{"velkd.exe", "new program"}, {"data.bin", "d"}}));
  request("install");
  auto h = run_updater();
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->error);
  EXPECT_TRUE(h->error->starts_with("couldn't replace the program files (can't move " +
                                    (program / "data.bin").string() +
                                    " aside), and putting 0.1.0 back failed: "))
      << *h->error;
  EXPECT_TRUE(h->error->ends_with(
      ". The program files are now mixed, so the service was not started: run the setup to repair"))
      << *h->error;
  // No start follows, since neither version is whole.
  EXPECT_EQ(control.calls, (std::vector<std::string>{"stop"}));
  EXPECT_EQ(read(program / "velkd.exe"), "new program");
  // The old program moved aside is its only copy now: later runs keep it.
  EXPECT_EQ(read(program / "velkd.exe.old"), "old program");
  control.calls.clear();
  // The journal is still there, so this run tries the restore again, fails again and returns that
  // record before any clean-up.
  EXPECT_TRUE(run_updater());
  EXPECT_EQ(read(program / "velkd.exe.old"), "old program");
  EXPECT_TRUE(control.calls.empty());
}

TEST_F(Updater, AnInterruptedSwapIsPutRightByTheNextRun) {
  // The states a crash leaves behind, made as the swap makes them: the journal first, then each
  // file written beside its target, the target moved aside, the new file moved in.
  struct Case {
    std::string name;
    std::function<void(Updater&)> crash;
  };
  // What an install from 0.1.0 to 0.2.0 has on disk when its first replacement begins: copies, the
  // list of added files and the journal.
  const auto begin = [](Updater& u) {
    write(u.program / "previous" / "0.1.0" / "velkd.exe", "old program");
    write(u.program / "previous" / "0.1.0" / "lib" / "app.dll", "old library");
    write(u.program / "previous" / "0.1.0" / "added.json", R"(["extra/new.txt"])");
    ASSERT_TRUE(begin_swap(u.program, SwapJournal{"install", "0.1.0", "0.2.0", "0.1.0"}));
  };
  const std::vector<Case> cases = {
      {"between the renames of the program",
       [&](Updater& u) {
         begin(u);
         write(u.program / "velkd.exe.new", "new program");
         // The crash falls between the two renames, so there is no velkd.exe at all, just the old
         // and new files beside its place.
         fs::rename(u.program / "velkd.exe", u.program / "velkd.exe.old");
       }},
      {"half-way through the second file",
       [&](Updater& u) {
         begin(u);
         write(u.program / "velkd.exe.old", "old program");
         write(u.program / "velkd.exe", "new program");
         // The second file was written but not yet moved in, so lib/app.dll still has its old
         // content.
         write(u.program / "lib" / "app.dll.new", "new lib");
       }},
      {"after an added file",
       [&](Updater& u) {
         begin(u);
         write(u.program / "velkd.exe", "new program");
         write(u.program / "lib" / "app.dll", "new library");
         // Listed in added.json, so the restore deletes it.
         write(u.program / "extra" / "new.txt", "added");
       }},
  };
  for (const Case& c : cases) {
    SetUp();
    control = FakeControl{};
    c.crash(*this);
    auto h = run_updater();  // no request: the run only puts the folder right
    ASSERT_TRUE(h) << c.name;
    EXPECT_EQ(h->error, "the update to 0.2.0 was interrupted, so version 0.1.0 was put back") << c.name;
    EXPECT_EQ(h->action, "install");
    EXPECT_EQ(h->to, "0.2.0");
    EXPECT_EQ(read_history(program), h) << c.name;
    EXPECT_EQ(read(program / "velkd.exe"), "old program") << c.name;
    EXPECT_EQ(read(program / "lib" / "app.dll"), "old library") << c.name;
    EXPECT_FALSE(fs::exists(program / "extra" / "new.txt")) << c.name;
    // Once the version is whole the same run goes on to the clean-up, so the side files go as
    // well.
    for (const char* gone : {"velkd.exe.old", "velkd.exe.new", "lib/app.dll.new", "lib/app.dll.old"}) {
      EXPECT_FALSE(fs::exists(program / gone)) << c.name << " " << gone;
    }
    EXPECT_FALSE(read_journal(program)) << c.name;
    // Recovery doesn't stop the service first or wait for its health; it just starts it.
    EXPECT_EQ(control.calls, (std::vector<std::string>{"start"})) << c.name;
  }

  // A roll-back that was cut short is finished.
  SetUp();
  control = FakeControl{};
  write(program / "previous" / "0.0.9" / "velkd.exe", "older");
  write(program / "previous" / "0.0.9" / "added.json", "[]");
  // Here the backup is the version being moved to, so the same restore completes the action
  // instead of undoing it.
  ASSERT_TRUE(begin_swap(program, SwapJournal{"rollback", "0.1.0", "0.0.9", "0.0.9"}));
  fs::rename(program / "velkd.exe", program / "velkd.exe.old");
  auto h = run_updater();
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->ok);
  EXPECT_TRUE(h->rolled_back);
  EXPECT_EQ(read(program / "velkd.exe"), "older");
}

TEST_F(Updater, ATooLargePackageIsNotRead) {
  // Creates the file, so that the next line can extend it to one byte over the cap without
  // building a package that large.
  stage("");
  fs::resize_file(data / "update" / "pending.riduzud", kMaxPackage + 1);
  request("install");
  auto h = run_updater();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->error, "the file is too large to be an RiduZUD update package");
  EXPECT_EQ(h->to, "?");
  EXPECT_FALSE(fs::exists(data / "update" / "pending.riduzud"));
  EXPECT_TRUE(control.calls.empty());
}

}  // namespace
}  // namespace velkd::update
