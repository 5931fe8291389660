// Windows side of the process seam: CreateProcessW without a window, a job object that ends
// the children with the client, and the system's netstat and taskkill tools for the listening
// ports and the kill.
#include "platform/process.hpp"

#include "platform/command_line.hpp"
#include "platform/netstat.hpp"
#include "platform/windows_text.hpp"

#include <windows.h>

#include <mutex>

namespace ambrell::platform {
namespace {

namespace fs = std::filesystem;
using boost::system::error_code;

std::mutex ownFolderMutex;
fs::path ownFolderOverride;

error_code lastError() {
  return {static_cast<int>(GetLastError()), boost::system::system_category()};
}

// Closes a kernel handle on every way out.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.handle_;
      other.handle_ = nullptr;
    }
    return *this;
  }
  HANDLE get() const { return handle_; }
  HANDLE* out() {
    reset();
    return &handle_;
  }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (valid()) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The null device, inheritable, for the reading or writing end of a child's standard handles.
Handle openNullDevice(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr));
}

// Starts a child that inherits exactly the three given handles and has no window;
// `extraFlags` are added to the creation flags.
boost::system::result<PROCESS_INFORMATION> createProcess(const fs::path& program,
                                                         const std::vector<std::string>& args,
                                                         HANDLE input, HANDLE output, HANDLE errors,
                                                         DWORD extraFlags = 0) {
  std::vector<std::string> all{narrow(program.wstring())};
  all.insert(all.end(), args.begin(), args.end());
  std::wstring commandLine = widen(windowsCommandLine(all));

  // Only the child's standard handles are handed down, not every inheritable handle of the
  // client.
  HANDLE inherited[3];
  DWORD inheritedCount = 0;
  for (HANDLE h : {input, output, errors}) {
    bool seen = false;
    for (DWORD i = 0; i < inheritedCount; ++i) seen = seen || inherited[i] == h;
    if (h != nullptr && h != INVALID_HANDLE_VALUE && !seen) inherited[inheritedCount++] = h;
  }
  SIZE_T attributeSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
  std::vector<unsigned char> attributeStorage(attributeSize);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStorage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize)) return lastError();
  struct AttributeListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttributeListGuard() { DeleteProcThreadAttributeList(list); }
  } guard{attributes};
  if (inheritedCount > 0 &&
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 inheritedCount * sizeof(HANDLE), nullptr, nullptr)) {
    return lastError();
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = errors;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  const std::wstring applicationName = program.wstring();
  if (!CreateProcessW(applicationName.c_str(), commandLine.data(), nullptr, nullptr,
                      inheritedCount > 0,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | extraFlags, nullptr,
                      nullptr, &startup.StartupInfo, &info)) {
    return lastError();
  }
  return info;
}

// The job that holds every detached child. Its handle is never closed by the client, so the
// system closes it when the client ends, however it ends, and the job's limit then ends the
// children with it. Null when the job could not be made.
HANDLE childrenJob() {
  static const HANDLE job = [] {
    HANDLE made = CreateJobObjectW(nullptr, nullptr);
    if (made == nullptr) return made;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits,
                                 sizeof(limits))) {
      CloseHandle(made);
      return HANDLE{nullptr};
    }
    return made;
  }();
  return job;
}

// The client's standard input as an inheritable duplicate, or none.
Handle inheritableStandardInput() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  Handle copy;
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return copy;
  if (!DuplicateHandle(GetCurrentProcess(), input, GetCurrentProcess(), copy.out(), 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    copy.reset();
  }
  return copy;
}

struct CapturedRun {
  DWORD exitCode;
  std::string output;
};

fs::path systemTool(const wchar_t* name) {
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return name;
  return fs::path(std::wstring(folder, length)) / name;
}

// Runs a system tool without a window, input from the null device, output and errors read
// into one text; waits for its end.
boost::system::result<CapturedRun> runCaptured(const fs::path& program,
                                               const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle readEnd, writeEnd;
  if (!CreatePipe(readEnd.out(), writeEnd.out(), &inherit, 0)) return lastError();
  SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  Handle input = openNullDevice(GENERIC_READ);

  auto started = createProcess(program, args, input.get(), writeEnd.get(), writeEnd.get());
  if (!started) return started.error();
  Handle process(started->hProcess);
  Handle thread(started->hThread);
  writeEnd.reset();  // the pipe ends when the child's copy closes

  CapturedRun run{1, {}};
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(readEnd.get(), buffer, sizeof(buffer), &got, nullptr) && got > 0) {
    run.output.append(buffer, got);
  }
  WaitForSingleObject(process.get(), INFINITE);
  GetExitCodeProcess(process.get(), &run.exitCode);
  return run;
}

}  // namespace

fs::path ownFolder() {
  {
    std::lock_guard lock(ownFolderMutex);
    if (!ownFolderOverride.empty()) return ownFolderOverride;
  }
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return fs::path(path).parent_path();
    }
    path.resize(path.size() * 2);
  }
}

void overrideOwnFolder(fs::path folder) {
  std::lock_guard lock(ownFolderMutex);
  ownFolderOverride = std::move(folder);
}

boost::system::result<std::uint32_t> startDetachedProcess(const fs::path& program,
                                                          const std::vector<std::string>& args) {
  Handle nullOutput = openNullDevice(GENERIC_WRITE);
  if (!nullOutput.valid()) return lastError();
  Handle input = inheritableStandardInput();
  // Suspended until it is in the job, so that nothing it starts itself escapes the job.
  auto started = createProcess(program, args, input.get(), nullOutput.get(), nullOutput.get(),
                               CREATE_SUSPENDED);
  if (!started) return started.error();
  // A child outside the job still runs; only a crash of the client would leave it behind.
  if (const HANDLE job = childrenJob()) (void)AssignProcessToJobObject(job, started->hProcess);
  ResumeThread(started->hThread);
  CloseHandle(started->hThread);
  CloseHandle(started->hProcess);
  return static_cast<std::uint32_t>(started->dwProcessId);
}

boost::system::result<std::vector<std::uint32_t>> listeningPortOwners(std::string_view portText) {
  auto run = runCaptured(systemTool(L"netstat.exe"), {"-aon"});
  if (!run) return run.error();
  return listeningProcessIds(run->output, portText);
}

ProcessImage processImage(std::uint32_t processId) {
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  if (!process.valid()) {
    return {GetLastError() == ERROR_INVALID_PARAMETER ? ProcessImage::State::gone
                                                      : ProcessImage::State::unknown,
            {}};
  }
  DWORD exitCode = 0;
  if (GetExitCodeProcess(process.get(), &exitCode) && exitCode != STILL_ACTIVE) {
    return {ProcessImage::State::gone, {}};
  }
  std::wstring path(32768, L'\0');
  DWORD length = static_cast<DWORD>(path.size());
  if (!QueryFullProcessImageNameW(process.get(), 0, path.data(), &length)) {
    return {ProcessImage::State::unknown, {}};
  }
  path.resize(length);
  return {ProcessImage::State::running, fs::path(path)};
}

boost::system::result<bool> killProcess(std::uint32_t processId) {
  auto run = runCaptured(systemTool(L"taskkill.exe"), {"/F", "/PID", std::to_string(processId)});
  if (!run) return {boost::system::in_place_error, run.error()};
  return run->exitCode == 0;
}

}  // namespace ambrell::platform
