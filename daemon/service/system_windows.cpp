// The service seam on Windows: the service control manager, CreateProcessW with a quoted
// command line (never a shell), GetModuleFileNameW and the process environment.

#include <windows.h>
#include <shellapi.h>

#include <array>
#include <optional>
#include <thread>

#include "daemon/service/system.hpp"
#include "platform/os.hpp"

namespace velkd {

namespace {

using velk_runtime::Error;

// Must run before any other system call on this thread, which could overwrite the error number.
// The failure helpers below call it first for that reason.
std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

// Converts in two passes, the first only to measure. The length is passed explicitly, so the count
// holds no terminating NUL. Empty text returns early because the API treats a zero length as an
// error.
std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The reverse of wide, with the same measuring pass and the same early return for empty text.
std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

// For service-manager calls, whose common errors winapi_error puts into words; os_failure is for
// the other system calls and carries the system error alone.
std::unexpected<Error> winapi_failure() { return std::unexpected(winapi_error(last_error())); }
std::unexpected<Error> os_failure() { return std::unexpected(velk_runtime::to_error(last_error())); }

// The manager stores program and arguments as one string, so quoting matters: a program under
// C:\Program Files is registered in quotes, and the blank in its path can't be taken for the end
// of the program name.
std::wstring service_command_line(const ServiceConfig& config) {
  return wide(command_line(velk_runtime::path_text(config.program), config.arguments));
}

// Owns one open service. Which methods succeed depends on the access rights given when it was
// opened or created: query needs query_status, for example, and the configuration setters need
// change_config.
class WinServiceHandle final : public ServiceHandle {
 public:
  explicit WinServiceHandle(SC_HANDLE handle) : handle_(handle) {}
  ~WinServiceHandle() override { ::CloseServiceHandle(handle_); }
  WinServiceHandle(const WinServiceHandle&) = delete;
  WinServiceHandle& operator=(const WinServiceHandle&) = delete;

  std::expected<ServiceState, Error> query() override {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(handle_, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                sizeof status, &needed)) {
      return winapi_failure();
    }
    // The number is passed on unchecked, so a value outside the enum can come back;
    // service_state_name has a text for that case.
    return static_cast<ServiceState>(status.dwCurrentState);
  }

  // Success means the stop request was accepted, not that the service has ended. A caller that
  // needs it stopped has to poll query() until it reports Stopped.
  std::expected<void, Error> stop() override {
    SERVICE_STATUS status{};
    if (!::ControlService(handle_, SERVICE_CONTROL_STOP, &status)) return winapi_failure();
    return {};
  }

  // Returns once the start is under way, possibly while the service is still StartPending. One
  // that already runs fails with 1056.
  std::expected<void, Error> start() override {
    if (!::StartServiceW(handle_, 0, nullptr)) return winapi_failure();
    return {};
  }

  std::expected<void, Error> change_config(const ServiceConfig& config) override {
    std::wstring command = service_command_line(config);
    std::wstring display = wide(config.display_name);
    // No dependencies: an empty list (a single terminating NUL), which clears older ones.
    static const wchar_t kNoDependencies[2] = {L'\0', L'\0'};
    // The local system account must be named to return to it; NULL would keep the old one.
    std::wstring account = wide(config.account.value_or("LocalSystem"));
    // The null arguments leave the load order group and tag as they are. Command line, start type,
    // account and display name are replaced by those of config.
    if (!::ChangeServiceConfigW(handle_, SERVICE_WIN32_OWN_PROCESS, config.start_type,
                                SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                kNoDependencies, account.c_str(), L"", display.c_str())) {
      return winapi_failure();
    }
    return {};
  }

  std::expected<void, Error> set_description(std::string_view text) override {
    std::wstring description = wide(text);
    SERVICE_DESCRIPTIONW info{};
    // The structure takes a writable pointer, hence the local copy, which has to live until
    // change2 returns. An empty text removes the description.
    info.lpDescription = description.data();
    return change2(SERVICE_CONFIG_DESCRIPTION, &info);
  }

  std::expected<void, Error> set_delayed_auto_start(bool on) override {
    SERVICE_DELAYED_AUTO_START_INFO info{};
    info.fDelayedAutostart = on ? TRUE : FALSE;
    return change2(SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &info);
  }

  // Builds one restart entry for each of a.restarts, all with the same delay: 3 restarts after 5 s
  // become three entries of 5000. Once the failures outnumber the entries, the manager repeats the
  // last one. Restart actions also require the handle to have the start right.
  std::expected<void, Error> set_failure_actions(const FailureActions& a) override {
    std::vector<SC_ACTION> actions(a.restarts);
    for (auto& action : actions) {
      action.Type = SC_ACTION_RESTART;
      action.Delay = static_cast<DWORD>(a.restart_delay.count());
    }
    wchar_t empty[1] = {L'\0'};
    SERVICE_FAILURE_ACTIONSW info{};
    // This field is in seconds while Delay above is in milliseconds, matching the chrono types of
    // FailureActions.
    info.dwResetPeriod = static_cast<DWORD>(a.reset_period.count());
    info.lpRebootMsg = empty;  // an empty text clears a message set before
    info.lpCommand = empty;
    info.cActions = static_cast<DWORD>(actions.size());
    info.lpsaActions = actions.data();
    return change2(SERVICE_CONFIG_FAILURE_ACTIONS, &info);
  }

  // When off, only a process that ends without reporting Stopped triggers the failure actions.
  // When on, a Stopped report with a non-zero win32_exit_code does so too.
  std::expected<void, Error> set_failure_actions_on_non_crash(bool on) override {
    SERVICE_FAILURE_ACTIONS_FLAG info{};
    info.fFailureActionsOnNonCrashFailures = on ? TRUE : FALSE;
    return change2(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &info);
  }

  // The service disappears only when it has stopped and every open handle to it is closed, this
  // one included. Until then, creating it again under the same name fails with 1072.
  std::expected<void, Error> remove() override {
    if (!::DeleteService(handle_)) return winapi_failure();
    return {};
  }

 private:
  // The one route to the optional settings. info must point to the structure that belongs to
  // level, because the API can't check the match.
  std::expected<void, Error> change2(DWORD level, void* info) {
    if (!::ChangeServiceConfig2W(handle_, level, info)) return winapi_failure();
    return {};
  }

  SC_HANDLE handle_;
};

// Owns the connection to the service manager. The access asked for in open_manager decides what it
// may do: create needs create_service.
class WinServiceManager final : public ServiceManager {
 public:
  explicit WinServiceManager(SC_HANDLE handle) : handle_(handle) {}
  ~WinServiceManager() override { ::CloseServiceHandle(handle_); }
  WinServiceManager(const WinServiceManager&) = delete;
  WinServiceManager& operator=(const WinServiceManager&) = delete;

  std::expected<std::unique_ptr<ServiceHandle>, Error> open(std::string_view name,
                                                            std::uint32_t access) override {
    const std::wstring wname = wide(name);
    // access is fixed for the life of the handle, so it must cover every method the caller is
    // going to use.
    SC_HANDLE service = ::OpenServiceW(handle_, wname.c_str(), access);
    if (service == nullptr) return winapi_failure();
    return std::make_unique<WinServiceHandle>(service);
  }

  std::expected<std::unique_ptr<ServiceHandle>, Error> create(const ServiceConfig& config,
                                                              std::uint32_t access) override {
    const std::wstring name = wide(config.name);
    const std::wstring display = wide(config.display_name);
    const std::wstring command = service_command_line(config);
    const std::wstring account = config.account ? wide(*config.account) : std::wstring();
    // Registers the service and opens it in one step. A null account means the local system
    // account, which takes no password; a named account is passed with an empty one.
    SC_HANDLE service = ::CreateServiceW(
        handle_, name.c_str(), display.c_str(), access, SERVICE_WIN32_OWN_PROCESS,
        config.start_type, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
        config.account ? account.c_str() : nullptr, config.account ? L"" : nullptr);
    if (service == nullptr) return winapi_failure();
    return std::make_unique<WinServiceHandle>(service);
  }

 private:
  SC_HANDLE handle_;
};

class WinStatusHandle final : public StatusHandle {
 public:
  explicit WinStatusHandle(SERVICE_STATUS_HANDLE handle) : handle_(handle) {}
  // Each report replaces the whole status, including the accepted controls, so a later report has
  // to name them again. service_exit_code counts only when win32_exit_code is 1066
  // (kErrorServiceSpecific); with any other value the manager ignores it.
  std::expected<void, Error> report(const StatusReport& r) override {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = static_cast<DWORD>(r.state);
    status.dwControlsAccepted = r.controls_accepted;
    status.dwWin32ExitCode = r.win32_exit_code;
    status.dwServiceSpecificExitCode = r.service_exit_code;
    status.dwCheckPoint = 0;
    status.dwWaitHint = static_cast<DWORD>(r.wait_hint.count());
    if (!::SetServiceStatus(handle_, &status)) return winapi_failure();
    return {};
  }

 private:
  SERVICE_STATUS_HANDLE handle_;  // never closed: it lives as long as the service
};

// The API takes a plain function and a context pointer, so this turns the pointer back into the
// ControlHandler stored by register_handler. Its result goes back to the manager as the answer to
// the control. Event type and event data are dropped.
DWORD WINAPI control_trampoline(DWORD control, DWORD, LPVOID, LPVOID context) {
  return (*static_cast<ControlHandler*>(context))(control);
}

// Closes a handle when it goes out of scope.
struct OwnedHandle {
  // Left public so that CreatePipe can write straight into it.
  HANDLE h = nullptr;
  OwnedHandle() = default;
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }
  void reset() {
    // Both "no handle" values are checked because CreateFileW reports failure as
    // INVALID_HANDLE_VALUE, not null.
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    h = nullptr;
  }
};

void read_all(HANDLE pipe, std::string& out) {
  char buffer[4096];
  DWORD n = 0;
  // When the last write end closes, ReadFile fails with a broken pipe. That is the normal end of
  // the output, so it isn't reported as an error.
  while (::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    out.append(buffer, n);
  }
}

// A program named without a folder ("sc.exe", "icacls") runs from the system folder and from
// nowhere else. The plain search would look in the program's own folder and the current folder
// first, where a planted copy would run with the installer's (administrator) rights. None: the
// name has a folder and runs as given.
std::expected<std::optional<std::wstring>, Error> system_program(std::string_view program) {
  std::wstring name = wide(program);
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return std::nullopt;
  // "icacls" becomes "icacls.exe", while "sc.exe" or "SC.EXE" stays as it is. The length test
  // comes first so that the subtraction can't wrap for names under four characters.
  if (name.size() < 4 || _wcsicmp(name.c_str() + name.size() - 4, L".exe") != 0) name += L".exe";
  wchar_t folder[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(folder, MAX_PATH);
  // A result of MAX_PATH or more is the size needed, not a length written, so folder would hold no
  // usable path.
  if (n == 0 || n >= MAX_PATH) {
    return std::unexpected(velk_runtime::to_error(last_error()).wrap("finding the system folder"));
  }
  const std::wstring system_folder(folder, n);
  std::wstring full = system_folder + L"\\" + name;
  const DWORD attributes = ::GetFileAttributesW(full.c_str());
  // A folder of that name counts as missing too, since it can't be run.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::unexpected(
        Error(narrow(name) + " is not in the system folder " + narrow(system_folder)));
  }
  return full;
}

class WinSystem final : public ServiceSystem {
 public:
  std::expected<std::unique_ptr<ServiceManager>, Error> open_manager(
      std::uint32_t access) override {
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, access);
    if (manager == nullptr) return winapi_failure();
    return std::make_unique<WinServiceManager>(manager);
  }

  std::expected<std::unique_ptr<StatusHandle>, Error> register_handler(
      std::string_view name, ControlHandler handler) override {
    // The handler must outlive every control the manager may still deliver, up to the end of
    // the process, so it is never freed.
    auto* context = new ControlHandler(std::move(handler));
    const std::wstring wname = wide(name);
    SERVICE_STATUS_HANDLE status =
        ::RegisterServiceCtrlHandlerExW(wname.c_str(), control_trampoline, context);
    if (status == nullptr) return winapi_failure();
    return std::make_unique<WinStatusHandle>(status);
  }

  // Creates the pipes, starts the child with them as its output, closes its own write ends, reads
  // both streams at once and only then takes the exit code. A non-zero exit code is a result, not
  // an error. The OwnedHandle objects close whatever is open on every return path.
  std::expected<ProcessOutput, Error> run(
      std::string_view program, std::span<const std::string> arguments) override {
    auto application = system_program(program);
    if (!application) return std::unexpected(std::move(application).error());
    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof inherit;
    // The child can use only inheritable handles. The flag is then taken off the read ends, which
    // belong to this process alone.
    inherit.bInheritHandle = TRUE;
    OwnedHandle out_read, out_write, err_read, err_write, null_in;
    if (!::CreatePipe(&out_read.h, &out_write.h, &inherit, 0) ||
        !::CreatePipe(&err_read.h, &err_write.h, &inherit, 0)) {
      return os_failure();
    }
    ::SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(err_read.h, HANDLE_FLAG_INHERIT, 0);
    // Gives the child an input that ends at once, so it can't wait for typing.
    null_in.h = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_in.h;
    startup.hStdOutput = out_write.h;
    startup.hStdError = err_write.h;
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line, so it needs a modifiable buffer of its own.
    std::wstring command = wide(command_line(program, arguments));
    // With a resolved system path the application is named outright and no search takes place; the
    // command line then only supplies the arguments, with program as the first. For a name with a
    // folder the pointer is null, and Windows takes the program from the command line.
    if (!::CreateProcessW(*application ? (*application)->c_str() : nullptr, command.data(),
                          nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                          &info)) {
      return os_failure();
    }
    OwnedHandle process, thread;
    process.h = info.hProcess;
    thread.h = info.hThread;
    // The child has its own copies by now. If these stayed open, the reads below would never see
    // the end of the output.
    out_write.reset();
    err_write.reset();

    ProcessOutput output;
    // One thread for each stream: read one after the other, a child that filled the second pipe
    // would block while this side still waited on the first.
    std::thread err_reader([&] { read_all(err_read.h, output.err); });
    read_all(out_read.h, output.out);
    err_reader.join();
    ::WaitForSingleObject(process.h, INFINITE);
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.h, &code)) return os_failure();
    // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
    output.exit_code = static_cast<int>(code);
    return output;
  }

  std::expected<std::filesystem::path, std::error_code> current_exe() override {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(),
                                           static_cast<DWORD>(buffer.size()));
      if (n == 0) return std::unexpected(last_error());
      // A result equal to the buffer size means the path was cut off. The buffer then doubles from
      // 260 up to 33280, past the limit of 32768, before giving up.
      if (n < buffer.size()) {
        buffer.resize(n);
        return std::filesystem::path(buffer);
      }
      if (buffer.size() >= 32768) {
        return std::unexpected(std::error_code(ERROR_INSUFFICIENT_BUFFER, std::system_category()));
      }
      buffer.resize(buffer.size() * 2);
    }
  }

  std::optional<std::filesystem::path> env_path(std::string_view name) override {
    const std::wstring wname = wide(name);
    const DWORD needed = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (needed == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::filesystem::path();
    }
    // needed counts the terminating NUL and n does not: for C:\ProgramData they are 15 and 14, and
    // the resize drops the extra character.
    std::wstring value(needed, L'\0');
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), needed);
    if (n == 0 || n >= needed) return std::nullopt;
    value.resize(n);
    return std::filesystem::path(value);
  }

  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

// The service main function gets no context pointer, so the entry is kept here for it. It must be
// set before the dispatcher starts, since service_main calls it unchecked on another thread.
std::function<void()>& dispatcher_entry() {
  static std::function<void()> entry;
  return entry;
}

void WINAPI service_main(DWORD, LPWSTR*) { dispatcher_entry()(); }

}  // namespace

ServiceSystem& real_service_system() {
  static WinSystem system;
  return system;
}

std::expected<void, Error> run_service_dispatcher(std::string_view name,
                                                  std::function<void()> entry) {
  dispatcher_entry() = std::move(entry);
  std::wstring wname = wide(name);
  // The table ends with a null entry, and the name must be writable, which is why wname isn't
  // const.
  SERVICE_TABLE_ENTRYW table[] = {{wname.data(), service_main}, {nullptr, nullptr}};
  // Blocks this thread until the service has stopped, delivering controls meanwhile. A process can
  // do this only once.
  if (!::StartServiceCtrlDispatcherW(table)) {
    return std::unexpected(Error(velk_platform::os_error_text(last_error())));
  }
  return {};
}

std::error_code copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  // FALSE allows an existing target to be overwritten.
  if (!::CopyFileW(from.c_str(), to.c_str(), FALSE)) return last_error();
  return {};
}

namespace {
// The volume serial number and file index of an existing file or folder.
std::optional<std::array<DWORD, 3>> file_id(const std::filesystem::path& p) {
  // Access 0 asks for file information only, so a file whose contents can't be read can still be
  // identified. Folders open only with FILE_FLAG_BACKUP_SEMANTICS.
  HANDLE h = ::CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  if (!ok) return std::nullopt;
  return std::array<DWORD, 3>{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}
}  // namespace

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto ia = file_id(a);
  const auto ib = file_id(b);
  // Two missing files don't count as the same: both ids must exist before they are compared.
  return ia && ib && *ia == *ib;
}

std::vector<std::string> process_arguments() {
  int count = 0;
  LPWSTR* items = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  // A failed split gives an empty list, without even the program's path, so callers can't rely on
  // a first item.
  if (items == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(narrow(items[i]));
  ::LocalFree(items);
  return args;
}

}  // namespace velkd
