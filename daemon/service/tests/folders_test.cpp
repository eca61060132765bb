/*
 * Checks how the service's program and data folders are built: joining with Windows rules, taking
 * base folders from the environment with fixed fallbacks, and finding the folder of the running
 * program. FakeSystem supplies the environment and the program path, so the results do not depend
 * on the machine.
 */
#include "daemon/service/folders.hpp"

#include <gtest/gtest.h>

#include "daemon/service/tests/fake_system.hpp"

namespace velkd {
namespace {

TEST(Folders, JoinUsesTheWindowsSeparator) {
  struct Case {
    const char* base;
    const char* name;
    const char* joined;
  };
  // A separator is added only where the base lacks one, and slashes already there are kept. A bare
  // `D:` gets none, because `D:\` would mean the drive's root instead of its current folder.
  const Case cases[] = {
      {"D:\\Data", "RiduZUD", "D:\\Data\\RiduZUD"},
      {"D:\\Data\\", "RiduZUD", "D:\\Data\\RiduZUD"},
      {"D:/Data/", "RiduZUD", "D:/Data/RiduZUD"},
      {"D:\\", "RiduZUD", "D:\\RiduZUD"},
      {"D:", "RiduZUD", "D:RiduZUD"},
      {"", "RiduZUD", "RiduZUD"},
      {"C:\\Program Files\\RiduZUD", "velkd.exe", "C:\\Program Files\\RiduZUD\\velkd.exe"},
  };
  for (const auto& c : cases) {
    // The native text is compared because path equality on Windows treats both slashes as the
    // same.
    EXPECT_EQ(windows_join(c.base, c.name).native(), std::filesystem::path(c.joined).native())
        << c.base;
  }
}

TEST(Folders, EnvironmentOrDefault) {
  testing::FakeSystem system;
  EXPECT_EQ(program_dir(system), std::filesystem::path("C:\\Program Files\\RiduZUD"));
  EXPECT_EQ(data_dir(system), std::filesystem::path("C:\\ProgramData\\RiduZUD"));
  system.env["ProgramData"] = "D:\\Data";
  system.env["ProgramFiles"] = "E:\\Apps\\";
  EXPECT_EQ(data_dir(system), std::filesystem::path("D:\\Data\\RiduZUD"));
  EXPECT_EQ(program_dir(system), std::filesystem::path("E:\\Apps\\RiduZUD"));
  // An empty value would give a folder relative to wherever the service happens to start.
  system.env["ProgramData"] = "";
  EXPECT_EQ(data_dir(system), std::filesystem::path("C:\\ProgramData\\RiduZUD"));
}

TEST(Folders, ExeDirIsTheRunningProgramsFolder) {
  testing::FakeSystem system;
  EXPECT_EQ(update::exe_dir(system), std::filesystem::path("."));  // path unknown
#ifdef _WIN32
  system.exe = "C:\\Tools\\velkd.exe";
  EXPECT_EQ(update::exe_dir(system), std::filesystem::path("C:\\Tools"));
#else
  system.exe = "/opt/tools/velkd";
  EXPECT_EQ(update::exe_dir(system), std::filesystem::path("/opt/tools"));
#endif
  // A bare file name has no parent folder, so the answer is the current folder instead of an empty
  // path.
  system.exe = "velkd";
  EXPECT_EQ(update::exe_dir(system), std::filesystem::path("."));
  EXPECT_EQ(folder_of_program(std::filesystem::path("")), std::filesystem::path("."));
}

}  // namespace
}  // namespace velkd
