// Windows: a named mutex of the session's namespace, "Local\" + the name made safe.
// The system hands a mutex whose holder ended to the next waiter as abandoned.
#include "platform/named_mutex.h"

#include <windows.h>

#include "platform/folders.h"
#include "platform/windows/wide_text.h"

namespace platform {

// A kernel handle fits 32 bits on 64-bit Windows (the system keeps them so, for 32-bit
// programs), so the handle is kept in the int the header declares.
std::unique_ptr<NamedMutex> NamedMutex::Create(const std::string& name) {
  std::wstring full = L"Local\\" + windows::Widen(FileNamePart(name));
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, full.c_str());
  if (mutex == nullptr) return nullptr;
  return std::unique_ptr<NamedMutex>(new NamedMutex(static_cast<int>(::HandleToLong(mutex))));
}

NamedMutex::~NamedMutex() { ::CloseHandle(::LongToHandle(fd_)); }

NamedMutex::WaitResult NamedMutex::Wait(int timeoutMs) {
  DWORD result = ::WaitForSingleObject(::LongToHandle(fd_), timeoutMs < 0 ? 0 : static_cast<DWORD>(timeoutMs));
  switch (result) {
    case WAIT_OBJECT_0: return WaitResult::Acquired;
    case WAIT_ABANDONED: return WaitResult::Abandoned;
    case WAIT_TIMEOUT: return WaitResult::TimedOut;
    default: return WaitResult::Failed;
  }
}

void NamedMutex::Release() { ::ReleaseMutex(::LongToHandle(fd_)); }

}  // namespace platform
