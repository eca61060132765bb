/*
 * Checks which packages may be staged, and drives an UpdateState through staging, status,
 * discarding and update requests. The fixture makes fresh config and program folders for a test
 * and hands the state two callbacks, so whether the service counts as installed and whether the
 * updater starts are decided by fixture fields. Tests compare both the returned values and the
 * files under config/update, because the state is expected to follow the disk rather than what it
 * remembers. The running version is 0.1.0 here, and the versions in the tests are chosen around
 * it.
 */
#include "daemon/updates/staging.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "daemon/updates/tests/package_builder.hpp"

namespace velkd::update {
namespace {

namespace fs = std::filesystem;
using testing::build_package;
using testing::test_keys;

using testing::read;
using testing::write;

class Staging : public ::testing::Test {
protected:
  void SetUp() override {
    // The test's name is part of the path, so two tests don't share a folder, and the removal
    // below clears what an earlier run left.
    root = fs::path(::testing::TempDir()) /
           ("staging_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root);
    fs::create_directories(root / "config");
    fs::create_directories(root / "program");
  }
  std::shared_ptr<UpdateState> load() {
    // Both callbacks read the fixture when they are called, not when the state is loaded, so a
    // test can change `installed` or `start_error` afterwards and the loaded state sees it.
    UpdaterHost host{[this] { return installed; },
                     [this]() -> std::expected<void, std::string> {
                       // Counted before the error check, so a start that fails is counted too.
                       ++starts;
                       // Records whether the request file was already there when the updater was
                       // started: the updater reads it as it runs, so it must be written first.
                       in_progress_at_start = fs::exists(update_dir() / "request.json");
                       if (start_error) return std::unexpected(*start_error);
                       return {};
                     }};
    return UpdateState::load(root / "config", StagingOptions{root / "program", test_keys().public_hex(), host});
  }
  fs::path update_dir() const { return root / "config" / "update"; }
  void write_history(const History& h) { write(root / "program" / "previous" / "history.json", h.file_text()); }

  fs::path root;
  bool installed = true;
  int starts = 0;
  bool in_progress_at_start = false;
  std::optional<std::string> start_error;
};

TEST(ValidatePackage, Refusals) {
  const std::string key = test_keys().public_hex();
  // Turns both outcomes into one text, so acceptance and refusal are compared the same way.
  const auto error = [&](const std::string& bytes) {
    auto r = validate_package(bytes, key);
    return r ? std::string("accepted") : r.error();
  };
  // One byte over the cap gives the size message, although the same filler at the cap fails as not
  // being a package: size is checked first.
  EXPECT_EQ(error(std::string(kMaxPackage + 1, 'x')), "the file is too large to be an RiduZUD update package");
  // Exactly the cap goes on to the package checks.
  EXPECT_EQ(error(std::string(kMaxPackage, 'x')), "this is not an RiduZUD update package (.riduzud file)");
  EXPECT_EQ(error(build_package({{"velkd.exe", "p"}}, "0.2.0", "linux-x86_64")),
            "this package is for linux-x86_64, but this computer is windows-x86_64");
  // A package needs a bare three-part version; the prefix and spaces that same_version tolerates
  // are refused here.
  for (const char* v : {"v0.2.0", "0.2", " 0.2.0"}) {
    EXPECT_EQ(error(build_package({{"velkd.exe", "p"}}, v)), "the package's version number is invalid") << v;
  }
  EXPECT_EQ(error(build_package({{"velkd.exe", "p"}}, "0.1.0")), "version 0.1.0 is already installed");
  // A pre-release sorts before its release, so 0.1.0-rc.1 is older than 0.1.0.
  EXPECT_EQ(error(build_package({{"velkd.exe", "p"}}, "0.1.0-rc.1")),
            "this package is version 0.1.0-rc.1, older than the installed 0.1.0");
  // Build metadata makes a different version: 0.1.0+2 is accepted over 0.1.0, not refused as
  // already installed.
  for (const char* v : {"0.1.0+2", "0.1.1"}) {
    EXPECT_EQ(error(build_package({{"velkd.exe", "p"}}, v)), "accepted") << v;
  }
  // The program must be at the top of the package under its exact name: other case, a subfolder or
  // a cut-off name doesn't count.
  for (const char* name : {"VELKD.EXE", "bin/velkd.exe", "velkd.ex"}) {
    EXPECT_EQ(error(build_package({{name, "p"}})), "the package doesn't contain the RiduZUD service program");
  }
  EXPECT_EQ(error(build_package({{"velkd", "p"}})), "accepted");
  EXPECT_EQ(error(build_package({})), "the package doesn't contain the RiduZUD service program");
  // Names the updater's leftover clean-up would delete after installing them.
  for (const char* name : {"notes.new", "lib/app.dll.old", "velkd.exe.old12"}) {
    EXPECT_EQ(error(build_package({{"velkd.exe", "p"}, {name, "x"}})),
              std::string("the package contains a file named like the updater's temporary files: ") + name);
  }
  // The suffix has to end the name, with nothing but digits after ".old", so these four are
  // ordinary files.
  for (const char* name : {"notes.older", "backup.old-1", "new/x", "a.new.txt"}) {
    EXPECT_EQ(error(build_package({{"velkd.exe", "p"}, {name, "x"}})), "accepted") << name;
  }
}

TEST(SameVersion, ComparesVersionsNotTexts) {
  EXPECT_TRUE(same_version("0.2.0", "v0.2.0"));
  EXPECT_TRUE(same_version("0.2.0", " 0.2.0 "));
  // Repeated "v" prefixes are tolerated, while the build part must be equal, as the next check
  // shows.
  EXPECT_TRUE(same_version("0.2.0+b.1", "vv0.2.0+b.1"));
  EXPECT_FALSE(same_version("0.2.0", "0.2.0+b.1"));
  EXPECT_FALSE(same_version("0.2.0", "0.2.1"));
  EXPECT_FALSE(same_version("0.2.0", "0.2"));
}

TEST(WriteAtomic, CreatesFoldersAndReplaces) {
  const fs::path dir = fs::path(::testing::TempDir()) / "write_atomic";
  fs::remove_all(dir);
  ASSERT_TRUE(write_atomic(dir / "a" / "b" / "pending.riduzud", "one"));
  ASSERT_TRUE(write_atomic(dir / "a" / "b" / "pending.riduzud", "two"));
  EXPECT_EQ(read(dir / "a" / "b" / "pending.riduzud"), "two");
  // The temporary file takes the target's name with the extension replaced, and must be gone after
  // a successful write.
  EXPECT_FALSE(fs::exists(dir / "a" / "b" / "pending.tmp"));
  // A folder in the way is the system's error.
  fs::create_directories(dir / "x.json");
  // The folder that is not empty sits where the temporary file for x.json would go.
  fs::create_directories(dir / "x.tmp" / "full");
  EXPECT_FALSE(write_atomic(dir / "x.json", "v"));
}

TEST(ReadRequest, Words) {
  EXPECT_EQ(read_request(" \"install\"\n"), UpdateAction::Install);
  // The action may also be the key of an object with a null value.
  EXPECT_EQ(read_request(R"({"rollback":null})"), UpdateAction::Rollback);
  // Refused in turn: a bare word without JSON quotes, another case, text after the value, empty
  // input and a leading byte order mark.
  for (const char* bad : {"install", "\"Install\"", "\"install\" x", "", "\xEF\xBB\xBF\"install\""}) {
    EXPECT_FALSE(read_request(bad)) << bad;
  }
}

TEST_F(Staging, StageStatusDiscard) {
  auto state = load();
  EXPECT_EQ(state->status().to_value().dump(),
            R"({"can_roll_back":false,"current":"0.1.0","in_progress":false,"last":null,)"
            R"("staged":null,"supported":true,"unsupported_reason":null})");
  const std::string first = build_package({{"velkd.exe", "one"}}, "0.2.0");
  const std::string second = build_package({{"velkd.exe", "two"}}, "0.3.0");
  auto staged = state->stage(first);
  ASSERT_TRUE(staged) << staged.error();
  // Staging again replaces the earlier package, as there is one pending file.
  staged = state->stage(second);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(*staged, (StagedUpdate{"0.3.0", "release notes", 1700000000, second.size()}));
  EXPECT_EQ(read(update_dir() / "pending.riduzud"), second);
  EXPECT_EQ(state->status().staged, *staged);
  EXPECT_EQ(staged->serialize().dump(),
            R"({"created":1700000000,"notes":"release notes","size":)" + std::to_string(second.size()) +
                R"(,"version":"0.3.0"})");

  // A refused package changes nothing.
  EXPECT_EQ(state->stage("junk").error(), "this is not an RiduZUD update package (.riduzud file)");
  EXPECT_EQ(state->status().staged, *staged);

  // A file deleted behind our back: no staged package, install refused.
  fs::remove(update_dir() / "pending.riduzud");
  // The status follows the file on disk, so the package staged in memory no longer counts.
  EXPECT_EQ(state->status().staged, std::nullopt);
  EXPECT_EQ(state->request(UpdateAction::Install).error(), "There's no update ready: upload a package first.");

  // 0.2.0 is accepted after 0.3.0 was staged: a package is compared with the running version, not
  // with the one staged before.
  ASSERT_TRUE(state->stage(first));
  state->discard();
  EXPECT_FALSE(fs::exists(update_dir() / "pending.riduzud"));
  EXPECT_EQ(state->status().staged, std::nullopt);
  state->discard();  // nothing staged: still fine
  EXPECT_EQ(starts, 0);
}

TEST_F(Staging, SaveFailureNamesTheFolder) {
  // A plain file in place of the folder makes creating the folder fail.
  write(update_dir(), "a file where the folder should be");
  auto state = load();
  auto r = state->stage(build_package({{"velkd.exe", "p"}}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("couldn't save the package in " + update_dir().string() + ": "))
      << r.error();
  // The text is longer than its prefix, so a system error follows it; its wording depends on the
  // platform and is not compared.
  EXPECT_GT(r.error().size(), ("couldn't save the package in " + update_dir().string() + ": ").size());
}

TEST_F(Staging, LoadKeepsValidPendingAndDropsRequests) {
  const std::string pkg = build_package({{"velkd.exe", "p"}});
  // Written straight to disk, as if left by an earlier run of the service.
  write(update_dir() / "pending.riduzud", pkg);
  write(update_dir() / "request.json", "\"install\"");
  auto state = load();
  EXPECT_FALSE(fs::exists(update_dir() / "request.json"));
  ASSERT_TRUE(state->status().staged);
  EXPECT_EQ(state->status().staged->size, pkg.size());

  // Over the size cap: removed at start without being read.
  fs::resize_file(update_dir() / "pending.riduzud", kMaxPackage + 1);
  state = load();
  EXPECT_FALSE(fs::exists(update_dir() / "pending.riduzud"));
  EXPECT_EQ(state->status().staged, std::nullopt);

  // No longer valid (same version as the running one): removed at start.
  write(update_dir() / "pending.riduzud", build_package({{"velkd.exe", "p"}}, "0.1.0"));
  state = load();
  EXPECT_FALSE(fs::exists(update_dir() / "pending.riduzud"));
  EXPECT_EQ(state->status().staged, std::nullopt);
}

TEST_F(Staging, Requests) {
  auto state = load();
  ASSERT_TRUE(state->stage(build_package({{"velkd.exe", "p"}})));
  ASSERT_TRUE(state->request(UpdateAction::Install));
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(in_progress_at_start);
  // The word is stored as a JSON string: seven letters and two quotes.
  EXPECT_EQ(read(update_dir() / "request.json"), "\"install\"");  // 9 bytes
  EXPECT_TRUE(state->status().in_progress);

  start_error = "IO error in winapi call";
  EXPECT_EQ(state->request(UpdateAction::Install).error(),
            "couldn't start the RiduZUD Updater service: IO error in winapi call");
  // A failed start takes the request back; left there, it would keep the status in progress with
  // no updater running.
  EXPECT_FALSE(fs::exists(update_dir() / "request.json"));
  EXPECT_FALSE(state->status().in_progress);
}

TEST_F(Staging, RollBackRule) {
  auto state = load();
  EXPECT_EQ(state->request(UpdateAction::Rollback).error(), "There's no update to roll back.");
  // The fields are action, from, to, when, ok, rolled_back and error.
  const History good{"install", "0.0.9", "0.1.0", 1, true, false, std::nullopt};
  write_history(good);
  EXPECT_FALSE(state->status().can_roll_back);  // no backup folder yet
  fs::create_directories(root / "program" / "previous" / "0.0.9");
  EXPECT_TRUE(state->status().can_roll_back);
  EXPECT_EQ(state->status().last, good);
  ASSERT_TRUE(state->request(UpdateAction::Rollback));
  EXPECT_EQ(read(update_dir() / "request.json"), "\"rollback\"");  // 10 bytes

  // Each record breaks the rule in its own way: a failed install, a finished roll-back, a target
  // that isn't the running 0.1.0, and a version with no backup folder.
  for (History h : {History{"install", "0.0.9", "0.1.0", 1, false, false, "e"},
                    History{"rollback", "0.0.9", "0.1.0", 1, true, true, std::nullopt},
                    History{"install", "0.0.9", "0.2.0", 1, true, false, std::nullopt},
                    History{"install", "0.0.8", "0.1.0", 1, true, false, std::nullopt}}) {
    write_history(h);
    EXPECT_FALSE(state->status().can_roll_back) << h.file_text();
  }
  // With the good record back in place, the refusals below can come only from `installed`.
  write_history(good);
  installed = false;
  const UpdateStatus s = state->status();
  EXPECT_FALSE(s.supported);
  EXPECT_FALSE(s.can_roll_back);
  EXPECT_EQ(s.unsupported_reason, std::string(kUnsupportedText));
  EXPECT_EQ(kUnsupportedText.size(), 143u);
  EXPECT_EQ(state->request(UpdateAction::Rollback).error(), kUnsupportedText);
  // No package is staged either, yet the answer is the unsupported text: that check comes first.
  EXPECT_EQ(state->request(UpdateAction::Install).error(), kUnsupportedText);
}

}  // namespace
}  // namespace velkd::update
