// The service seam on systems without a Windows service manager: every service-manager call
// fails with an error that says so; child programs run through posix_spawnp with an argument
// vector (never a shell), the program path comes from /proc/self/exe.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "daemon/service/system.hpp"

// Handed to posix_spawnp so that a child gets this process's environment.
extern char** environ;

namespace velkd {

namespace {

std::error_code errno_code(int e) { return {e, std::system_category()}; }

std::unexpected<velk_runtime::Error> failed(const std::error_code& ec) {
  return std::unexpected(velk_runtime::to_error(ec));
}

// Owns both ends of a pipe; -1 marks an end that is closed or was never opened. O_CLOEXEC keeps
// the original descriptors out of child programs, while the dup2 copies made for a child's output
// stay open across exec.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    // Forgetting the number makes a second close harmless; the destructor could otherwise close an
    // unrelated descriptor that had reused it.
    fds_[0] = -1;
  }
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2];
};

// Reads both pipes to their end without letting either fill up.
void drain(Pipe& out_pipe, Pipe& err_pipe, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_pipe.read_end(), POLLIN, 0}, {err_pipe.read_end(), POLLIN, 0}};
  std::string* targets[2] = {&out, &err};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: when the writer closes an empty pipe, poll may
      // report only POLLHUP, and the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        targets[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors and clears their revents, so a finished pipe no longer
        // wakes the loop while the other is still open.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

class PosixSystem final : public ServiceSystem {
 public:
  std::expected<std::unique_ptr<ServiceManager>, velk_runtime::Error> open_manager(
      std::uint32_t) override {
    return std::unexpected(no_service_manager());
  }
  std::expected<std::unique_ptr<StatusHandle>, velk_runtime::Error> register_handler(
      std::string_view, ControlHandler) override {
    return std::unexpected(no_service_manager());
  }

  // Starts the child with its output on two pipes, reads both to the end, then collects the exit
  // status. A non-zero exit is still a result; only a failure to start or to wait is an error.
  std::expected<ProcessOutput, velk_runtime::Error> run(
      std::string_view program, std::span<const std::string> arguments) override {
    std::vector<std::string> items;
    items.emplace_back(program);
    items.insert(items.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of items, so items must be complete first: growing the
    // vector afterwards could move them.
    for (auto& s : items) argv.push_back(s.data());
    argv.push_back(nullptr);

    Pipe out_pipe;
    Pipe err_pipe;
    if (!out_pipe.ok() || !err_pipe.ok()) return failed(errno_code(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Reading standard input gives the child end of file at once, so it can't wait for input that
    // never comes.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe.write_end(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe.write_end(), 2);
    pid_t pid = 0;
    // The error number is the return value, not errno. A name without a slash is looked up on
    // PATH.
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return failed(errno_code(rc));
    // The parent's write ends must go before drain, since a pipe reports its end only when the
    // last writer has closed it.
    out_pipe.close_write();
    err_pipe.close_write();

    ProcessOutput output;
    drain(out_pipe, err_pipe, output.out, output.err);
    int status = 0;
    // Waiting comes after draining: a child blocked on a full pipe would never exit.
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return failed(errno_code(errno));
    }
    // A child killed by a signal has no exit status, so it gets 128 plus the signal, as in a
    // shell: signal 9 gives 137.
    output.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return output;
  }

  std::expected<std::filesystem::path, std::error_code> current_exe() override {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec);
    return path;
  }

  std::optional<std::filesystem::path> env_path(std::string_view name) override {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    // A variable that is set but empty gives an empty path, not none; product_folder treats both
    // alike.
    return std::filesystem::path(value);
  }

  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

ServiceSystem& real_service_system() {
  static PosixSystem system;
  return system;
}

std::expected<void, velk_runtime::Error> run_service_dispatcher(std::string_view,
                                                                std::function<void()>) {
  return std::unexpected(
      no_service_manager().wrap("the service control dispatcher cannot start"));
}

std::error_code copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  return ec;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  const bool same = std::filesystem::equivalent(a, b, ec);
  return same && !ec;
}

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    // A zero byte ends each argument, so "velkd\0service-run\0" gives two items, and two zero
    // bytes in a row keep an empty argument.
    if (c == '\0') {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

}  // namespace velkd
