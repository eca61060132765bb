#pragma once
// Paths that name no small regular file, for the tests of everything that reads one: a folder, a
// FIFO without a writer (POSIX only: it would block a plain open), a device that never ends, and
// a sparse file far over the small-file limit. They live in a fresh temporary folder that goes
// with the object.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/os.hpp"
#include "platform/small_file.hpp"

namespace velk_platform::testing {

class UnreadableFiles {
public:
  struct Case {
    std::string what;
    std::filesystem::path path;
    std::string error;  // the text of read_small_file's error
    // The error is the system's own (the folder), not one of the reader's refusals.
    bool system_error = false;
  };

  // Each kind of file is made as `name` in a folder of its own, so a reader that takes a folder
  // and looks for a fixed name in it (the logins) can be given one; the device keeps its own
  // path.
  explicit UnreadableFiles(const std::string& name = "file.toml") {
    static int serial = 0;
    root_ = std::filesystem::temp_directory_path() /
            ("velk-unreadable-" + std::to_string(current_pid()) + "-" + std::to_string(++serial));
    const auto folder = root_ / "folder" / name;
    std::filesystem::create_directories(folder);
    const auto sparse = root_ / "sparse" / name;
    std::filesystem::create_directories(sparse.parent_path());
    std::ofstream(sparse, std::ios::binary).put('#');
    std::filesystem::resize_file(sparse, 256 * kSmallFileLimit);
#ifdef _WIN32
    cases_ = {{"folder", folder, os_error_text(std::error_code(5, std::system_category())), true},
              {"device", "NUL", "not a regular file"},
              {"sparse file", sparse, "file is larger than 4 MiB"}};
#else
    const auto fifo = root_ / "fifo" / name;
    std::filesystem::create_directories(fifo.parent_path());
    ::mkfifo(fifo.c_str(), 0600);
    cases_ = {{"folder", folder, "Is a directory (os error 21)", true},
              {"FIFO", fifo, "not a regular file"},
              {"device", "/dev/zero", "not a regular file"},
              {"sparse file", sparse, "file is larger than 4 MiB"}};
#endif
  }
  ~UnreadableFiles() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  UnreadableFiles(const UnreadableFiles&) = delete;
  UnreadableFiles& operator=(const UnreadableFiles&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::vector<Case>& cases() const { return cases_; }

private:
  static long current_pid() {
#ifdef _WIN32
    return static_cast<long>(_getpid());
#else
    return static_cast<long>(::getpid());
#endif
  }

  std::filesystem::path root_;
  std::vector<Case> cases_;
};

}  // namespace velk_platform::testing
