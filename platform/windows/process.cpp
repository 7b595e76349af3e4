// Windows: the process, its ids and its standard streams. The hub is a program of the GUI
// subsystem: its standard handles exist only when whoever started it redirected them. They are
// read and written with ReadFile and WriteFile, so the runtime library's text mode never touches
// a byte; it is set to binary all the same for anything that goes through the runtime.
#include "platform/process.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>

#include "platform/windows/module_path.h"
#include "platform/windows/wide_text.h"

namespace platform {

namespace {

bool IsUsable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

bool WriteAllTo(DWORD which, std::string_view bytes) {
  HANDLE handle = ::GetStdHandle(which);
  if (!IsUsable(handle)) return false;
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(handle, p, chunk, &written, nullptr)) return false;
    p += written;
    left -= written;
  }
  return true;
}

}  // namespace

uint32_t CurrentProcessId() { return ::GetCurrentProcessId(); }

bool IsProcessRunning(uint32_t processId) {
  if (processId == 0) return false;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, processId);
  if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;  // of another user: it runs
  // An exit code of STILL_ACTIVE alone could be a real exit code: the handle's state tells.
  bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

uint32_t CurrentThreadId() { return ::GetCurrentThreadId(); }

std::string ExecutablePath() { return windows::Narrow(windows::ModulePath()); }

bool IsStdinPipeOrFile() {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (!IsUsable(input)) return false;
  DWORD type = ::GetFileType(input);
  return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE;
}

// A write to a pipe whose reader is gone fails with ERROR_NO_DATA: there is no signal to ignore.
void IgnoreBrokenPipeSignal() {}

void RestoreChildExitSignal() {}

void OpenMissingStandardStreams() {
  // A missing standard handle stays missing: the stdin check tells it apart, and the writes to
  // it fail. Only the runtime's translation of line ends is switched off.
  ::_setmode(0, _O_BINARY);
  ::_setmode(1, _O_BINARY);
}

bool WriteStandardOutput(std::string_view bytes) { return WriteAllTo(STD_OUTPUT_HANDLE, bytes); }

bool WriteStandardOutputLine(std::string_view text) {
  // Callers hold the output lock across the call, so the line feed follows its line on the pipe
  // even in a write of its own; a short line goes out in one write.
  if (text.size() < 64 * 1024) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line += '\n';
    return WriteAllTo(STD_OUTPUT_HANDLE, line);
  }
  return WriteAllTo(STD_OUTPUT_HANDLE, text) && WriteAllTo(STD_OUTPUT_HANDLE, "\n");
}

// A pipe's free room cannot be asked on its writing end: every line goes the way that may wait.
bool StandardOutputTakesAtOnce(size_t) { return false; }

bool WriteStandardError(std::string_view bytes) { return WriteAllTo(STD_ERROR_HANDLE, bytes); }

long ReadStandardInput(char* buffer, unsigned long size) {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (!IsUsable(input)) return 0;
  DWORD chunk = size > (1ul << 30) ? (1ul << 30) : static_cast<DWORD>(size);
  DWORD read = 0;
  if (::ReadFile(input, buffer, chunk, &read, nullptr)) return static_cast<long>(read);
  // The writer closed its end of the pipe: the end of input.
  DWORD error = ::GetLastError();
  if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
  return -1;
}

void TuneAllocatorForLargeMessages() {}
// The process heap of Windows decommits freed pages by itself.
namespace {
std::atomic<uint64_t> freeMemoryReturnsAsked{0};
}  // namespace

// The process heap gives large blocks back by itself: the asking is only counted.
void ReturnFreeMemorySoon() { freeMemoryReturnsAsked.fetch_add(1); }

uint64_t FreeMemoryReturnsAsked() { return freeMemoryReturnsAsked.load(); }

namespace {

// The console's control events stand in for the termination signals: a hub of the GUI subsystem
// has no console, but one attached by whoever started it (a console program's Ctrl-C or the
// closing of its window) still reaches the handler.
HANDLE TerminationEvent() {
  static HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}
std::atomic<const char*> terminationName{nullptr};
std::atomic<bool> terminationsBlocked{false};

BOOL WINAPI OnConsoleControl(DWORD type) {
  if (terminationsBlocked.load() == false) return FALSE;  // the ordinary effect
  const char* name = type == CTRL_C_EVENT       ? "CTRL_C_EVENT"
                     : type == CTRL_BREAK_EVENT ? "CTRL_BREAK_EVENT"
                     : type == CTRL_CLOSE_EVENT ? "CTRL_CLOSE_EVENT"
                     : type == CTRL_LOGOFF_EVENT ? "CTRL_LOGOFF_EVENT"
                                                 : "CTRL_SHUTDOWN_EVENT";
  const char* expected = nullptr;
  terminationName.compare_exchange_strong(expected, name);
  ::SetEvent(TerminationEvent());
  // The system ends the process when this returns from a close, logoff or shutdown event: give
  // the exit path its few seconds first.
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) ::Sleep(4000);
  return TRUE;
}

}  // namespace

void BlockTerminationSignals() {
  (void)TerminationEvent();
  terminationsBlocked = true;
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void UnblockTerminationSignals() { terminationsBlocked = false; }

std::string WaitForTerminationSignal() {
  HANDLE event = TerminationEvent();
  for (;;) {
    if (event == nullptr) {
      ::Sleep(INFINITE);
      continue;
    }
    ::WaitForSingleObject(event, INFINITE);
    const char* name = terminationName.exchange(nullptr);
    ::ResetEvent(event);
    if (name != nullptr) return name;
  }
}

void ExitProcessNow(int code) {
  // Standard output is written straight to its handle, so nothing is left in a buffer. Ending
  // the process this way runs no exit handlers and waits for no thread or library.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
  ::_exit(code);
}

// Sockets and kernel handles have no per-process soft limit to raise here. The runtime library's
// own limit (_setmaxstdio, 512 streams) bounds only its stdio streams, of which the hub holds at
// most a few at a time: it is left as it is.
void RaiseOpenFileLimit() {}

bool IsOutOfDescriptors(const std::error_code& code) {
  // WinHTTP and the socket layer report Windows error numbers, whatever category they are given.
  switch (code.value()) {
    case WSAEMFILE:
    case WSAENOBUFS:
    case ERROR_TOO_MANY_OPEN_FILES:
      return true;
    default:
      return false;
  }
}

std::optional<std::string> EnvironmentVariable(const char* name) {
  std::wstring wide = windows::Widen(name);
  DWORD units = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (units == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(units, L'\0');
  DWORD got = ::GetEnvironmentVariableW(wide.c_str(), value.data(), units);
  if (got >= units) return std::nullopt;
  value.resize(got);
  return windows::Narrow(value);
}

}  // namespace platform
