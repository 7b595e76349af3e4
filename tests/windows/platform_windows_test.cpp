// The Windows platform layer against the real system (run under wine by scripts/windows-check.sh):
// files and folders, the registry, named mutexes and their abandoned holders, the listener table,
// the process and its environment, and the group's windows with their exit message.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>
#include <chrono>
#include <future>
#include <thread>

#include "platform/files.h"
#include "platform/http_stack.h"
#include "platform/folders.h"
#include "platform/hub_group.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/process_windows.h"
#include "platform/settings_store.h"
#include "platform/tcp.h"
#include "platform/version_block.h"
#include "support/hub_version.h"

namespace {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempFolder {
 public:
  // Makes the folder at once, so a test can write into it without further steps.
  TempFolder() {
    wchar_t base[MAX_PATH];
    ::GetTempPathW(MAX_PATH, base);
    // The process id keeps runs at the same time apart and the counter keeps folders of one run
    // apart: the second folder of process 120 ends in 120-1. GetTempPathW's path already ends in a
    // backslash.
    path_ = std::wstring(base) + L"zelmora-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
            std::to_wstring(counter_++);
    ::CreateDirectoryW(path_.c_str(), nullptr);
  }
  // Deletes only files that lie directly in the folder. A test that makes subfolders must remove
  // them itself, innermost first, because RemoveDirectoryW refuses a folder that is not empty.
  ~TempFolder() {
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileW((path_ + L"\\*").c_str(), &found);
    // A failed search gives INVALID_HANDLE_VALUE and not null.
    if (search != INVALID_HANDLE_VALUE) {
      // The first entry came with FindFirstFileW, so it is handled before the next one is asked
      // for. The entries . and .. are folders, which DeleteFileW refuses.
      do {
        ::DeleteFileW((path_ + L"\\" + found.cFileName).c_str());
      } while (::FindNextFileW(search, &found));
      ::FindClose(search);
    }
    ::RemoveDirectoryW(path_.c_str());
  }
  std::string path() const { return Narrow(path_); }
  std::string operator/(const std::string& name) const { return path() + "\\" + name; }
  static std::string Narrow(const std::wstring& text) {
    // Three bytes per UTF-16 unit are enough: a single unit needs at most three in UTF-8, and a
    // surrogate pair needs four for its two units.
    std::string out(text.size() * 3, '\0');
    // With the length given, no terminating zero is converted or counted, so n is the exact number
    // of bytes. For an empty text the call returns 0 and the result is empty.
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                                  static_cast<int>(out.size()), nullptr, nullptr);
    out.resize(n);
    return out;
  }

 private:
  std::wstring path_;
  // Shared by all instances and counted up by each constructor, so folders should be made from one
  // thread.
  static inline int counter_ = 0;
};

TEST(WindowsFiles, AppendWritesWholeTextsAndSurvivesARenameByAnother) {
  TempFolder folder;
  std::string path = folder / "trace.log";
  {
    // The inner block ends the AppendFile's life before the file is read back and the folder is
    // removed.
    platform::AppendFile file(path);
    ASSERT_TRUE(file.IsOpen());
    // Opening a path that does not exist yet creates an empty file.
    EXPECT_EQ(file.Size(), 0);
    EXPECT_TRUE(file.Append("first\r\n"));
    // Another hub rotates the file while it is open: the rename must not be refused.
    EXPECT_TRUE(platform::RenameReplacing(path, folder / "trace.1.log"));
    // The open handle follows the file and not its name: this text lands in trace.1.log, and no
    // new trace.log appears, as the checks below show.
    EXPECT_TRUE(file.Append("second\r\n"));
  }
  EXPECT_EQ(platform::ReadWholeFile(folder / "trace.1.log"), "first\r\nsecond\r\n");
  EXPECT_FALSE(platform::FileExists(path));
  // A missing file has size -1, which keeps it apart from an empty one with size 0.
  EXPECT_EQ(platform::FileSize(path), -1);
}

TEST(WindowsFiles, DurableWriteRenameReplacingAndListing) {
  TempFolder folder;
  ASSERT_TRUE(platform::WriteFileDurably(folder / "a.tmp", "new \xC3\xA9 bytes\n"));
  ASSERT_TRUE(platform::WriteFileDurably(folder / "a.json", "old"));
  // The target already exists with other contents, so this succeeds only if the rename replaces
  // it.
  EXPECT_TRUE(platform::RenameReplacing(folder / "a.tmp", folder / "a.json"));
  EXPECT_EQ(platform::ReadWholeFile(folder / "a.json"), "new \xC3\xA9 bytes\n");
  // Counted in bytes: 4 for "new ", 2 for the accented letter, 6 for " bytes" and 1 for the
  // newline. A newline turned into CR LF would make it 14.
  EXPECT_EQ(platform::FileSize(folder / "a.json"), 13);
  ASSERT_TRUE(platform::WriteFileDurably(folder / "\xC3\xBC.json", ""));  // a name beyond ASCII
  auto names = platform::FileNamesIn(folder.path());
  // The listing's order is not part of what is tested. Sorted by bytes, a (0x61) comes before
  // 0xC3. The renamed a.tmp must be gone from the list.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.json", "\xC3\xBC.json"}));
  EXPECT_TRUE(platform::DeleteFileAt(folder / "a.json"));
  // The second try finds nothing to delete and has to say so.
  EXPECT_FALSE(platform::DeleteFileAt(folder / "a.json"));
  EXPECT_EQ(platform::ReadWholeFile(folder / "a.json"), std::nullopt);
}

TEST(WindowsFiles, AFolderIsNeverOpenedForAppending) {
  TempFolder folder;
  // Makes both levels in one call. They are removed by hand at the end, the deeper one first,
  // because TempFolder deletes only files.
  ASSERT_TRUE(platform::CreateFolders(folder / "sub\\deeper"));
  platform::AppendFile file(folder / "sub");
  EXPECT_FALSE(file.IsOpen());
  // Appending to a file that never opened must fail quietly, so callers can leave out the check.
  EXPECT_FALSE(file.Append("x"));
  // FileExists answers true for a folder too, and the refused open has left the tree as it was.
  EXPECT_TRUE(platform::FileExists(folder / "sub\\deeper"));
  ::RemoveDirectoryA((folder / "sub\\deeper").c_str());
  ::RemoveDirectoryA((folder / "sub").c_str());
}

TEST(WindowsFolders, LocalDataIsTheMakersFolderUnderLocalAppDataAndNamesStayOneComponent) {
  auto folder = platform::LocalDataFolder();
  ASSERT_TRUE(folder);
  // The expected folder is built from the environment of this run, so the test holds for whichever
  // user runs it.
  auto local = platform::EnvironmentVariable("LOCALAPPDATA");
  ASSERT_TRUE(local);
  EXPECT_EQ(*folder, *local + "\\Zelmora");
  EXPECT_EQ(platform::kPathSeparator, '\\');
  EXPECT_EQ(platform::RuntimeFolder(), "Local");
  // The percent sign is escaped as well, otherwise "/" and a literal "%2F" would give the same
  // name. Dots stay, since without a separator "..%5C..%5Cx" is one harmless component and not a
  // way upwards. Bytes beyond ASCII pass unchanged.
  const std::pair<const char*, const char*> names[] = {
      {"plain name", "plain name"},
      {"a/b\\c", "a%2Fb%5Cc"},
      {"%2F", "%252F"},
      {"..\\..\\x:*?\"<>|", "..%5C..%5Cx%3A%2A%3F%22%3C%3E%7C"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& [name, part] : names) EXPECT_EQ(platform::FileNamePart(name), part) << name;
}

// The registry value is written here as `wine reg add` or a user would.
class UserRegistry : public ::testing::Test {
 protected:
  // A key of the test's own, so that deleting the whole tree afterwards touches no other settings.
  static constexpr const wchar_t* kKey = L"Software\\ZelmoraPlatformTest";
  // GoogleTest runs this after a fatal failure too, so no values are left over for the next test
  // or run.
  void TearDown() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, kKey); }
  // RegSetKeyValueW creates the key when it is missing. A failed ASSERT leaves only this helper,
  // and the test that called it goes on.
  void Set(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, kKey, name, type, data, size), ERROR_SUCCESS);
  }
};

TEST_F(UserRegistry, StringValuesAreReadAfreshIgnoringCaseAndOtherTypesAreMissing) {
  const wchar_t text[] = L"33381 \u00E9";
  // The size is in bytes and includes the terminating zero, which a REG_SZ value should be stored
  // with; sizeof an array gives just that.
  Set(L"AIListenerPort", REG_SZ, text, sizeof text);
  DWORD number = 7;
  Set(L"MaxTraceFiles2", REG_DWORD, &number, sizeof number);
  EXPECT_EQ(platform::ReadUserStringValue("Software\\ZelmoraPlatformTest", "AIListenerPort"), "33381 \xC3\xA9");
  EXPECT_EQ(platform::ReadUserStringValue("SOFTWARE\\zelmoraplatformtest", "ailistenerport"), "33381 \xC3\xA9");
  // The value exists but is a number: it has to look the same as a value or key that is missing,
  // and not be turned into text.
  EXPECT_EQ(platform::ReadUserStringValue("Software\\ZelmoraPlatformTest", "MaxTraceFiles2"), std::nullopt);
  EXPECT_EQ(platform::ReadUserStringValue("Software\\ZelmoraPlatformTest", "Missing"), std::nullopt);
  EXPECT_EQ(platform::ReadUserStringValue("Software\\ZelmoraMissingKey", "AIListenerPort"), std::nullopt);
  const wchar_t changed[] = L"1";
  Set(L"AIListenerPort", REG_SZ, changed, sizeof changed);
  // Read again after the change: a value remembered from the first read would still be 33381.
  EXPECT_EQ(platform::ReadUserStringValue("Software\\ZelmoraPlatformTest", "AIListenerPort"), "1");
  // 5000 characters and the zero make 5001 * 2 = 10002 bytes, so the reader must cope with a value
  // far longer than the usual setting.
  std::wstring large(5000, L'x');
  Set(L"Large", REG_SZ, large.c_str(), static_cast<DWORD>((large.size() + 1) * sizeof(wchar_t)));
  EXPECT_EQ(platform::ReadUserStringValue("Software\\ZelmoraPlatformTest", "Large")->size(), 5000u);
}

TEST(WindowsNamedMutex, TimedWaitsAndAHolderThatEndedWithoutReleasing) {
  // Windows gives a backslash in an object's name a meaning of its own, as the end of a namespace,
  // so Create has to deal with this one before it can succeed. The process id keeps other runs
  // out.
  std::string name = "zelmoraPlatformTest-" + std::to_string(::GetCurrentProcessId()) + "\\with/slashes";
  // Opened before the threads start, this handle keeps the mutex in being. Without it the object
  // would vanish with the first thread's handle, and the abandonment with it.
  auto mine = platform::NamedMutex::Create(name);
  ASSERT_TRUE(mine);
  // A Windows mutex belongs to a thread: a thread that ends holding it leaves it abandoned.
  std::thread([&] {
    auto other = platform::NamedMutex::Create(name);
    // Taken and deliberately not released before the thread ends.
    ASSERT_EQ(other->Wait(1000), platform::NamedMutex::WaitResult::Acquired);
  }).join();
  // An abandoned mutex is nonetheless acquired by the wait. From here on this thread owns it,
  // which is why the next thread times out.
  EXPECT_EQ(mine->Wait(1000), platform::NamedMutex::WaitResult::Abandoned);
  std::thread([&] {
    auto other = platform::NamedMutex::Create(name);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(other->Wait(100), platform::NamedMutex::WaitResult::TimedOut);
    // The bound is 90 and not 100 ms to leave room for the granularity of the system's timer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  }).join();
  // Only the owning thread can release a mutex, so this has to happen here and not in one of the
  // helper threads.
  mine->Release();
  std::thread([&] {
    auto other = platform::NamedMutex::Create(name);
    EXPECT_EQ(other->Wait(1000), platform::NamedMutex::WaitResult::Acquired);
    // Released before the thread ends, or the mutex would be left abandoned again.
    other->Release();
  }).join();
}

// A listening Winsock socket on loopback of one family.
SOCKET Listen(int family, bool listen, int* port) {
  SOCKET s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  // Zeroed, so the port is 0 and bind picks a free one; getsockname then reads back which. The
  // storage is large enough for both families.
  sockaddr_storage address{};
  int size;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    size = sizeof *v6;
  }
  ::bind(s, reinterpret_cast<sockaddr*>(&address), size);
  // Without this call the socket has a port but accepts no connections, which is the case the
  // table of listeners must leave out.
  if (listen) ::listen(s, 4);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
  *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  // The caller has to close it.
  return s;
}

// Wine's ntdll.dll exports this function and that of Windows does not.
bool IsWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// The owning process of a listener as the table gives it: wine 8.0 does not know the owners of
// sockets and gives 0 for every row, Windows the process.
DWORD ListenerOwner(int family, int port) {
  // One MiB, so a single call is enough for the tables met here. A larger table makes the call
  // fail, and the function returns 0xFFFFFFFF.
  std::vector<unsigned char> table(1 << 20);
  DWORD size = static_cast<DWORD>(table.size());
  if (::GetExtendedTcpTable(table.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0) != NO_ERROR)
    return 0xFFFFFFFF;
  if (family == AF_INET) {
    auto* rows = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(table.data());
    // The table gives the port in network byte order in the low 16 bits: 8080 (0x1F90) is read as
    // 0x901F. The cast drops the upper half, which may hold anything, before ntohs swaps the
    // bytes.
    for (DWORD i = 0; i < rows->dwNumEntries; ++i)
      if (ntohs(static_cast<u_short>(rows->table[i].dwLocalPort)) == port) return rows->table[i].dwOwningPid;
  } else {
    auto* rows = reinterpret_cast<MIB_TCP6TABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i)
      if (ntohs(static_cast<u_short>(rows->table[i].dwLocalPort)) == port) return rows->table[i].dwOwningPid;
  }
  // Stands for both a failed read and no matching row, and cannot be mistaken for the 0 that wine
  // gives as owner.
  return 0xFFFFFFFF;
}

TEST(WindowsListenerTable, ListeningSocketsOfBothFamiliesAreSeenAndOthersAreNot) {
  WSADATA data;
  // Winsock has to be started before the first socket is made, so nothing below makes sense if
  // this fails.
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  for (int family : {AF_INET, AF_INET6}) {
    int listening = 0, bound = 0;
    // Both sockets stay open during the checks, so their two ports are sure to differ.
    SOCKET a = Listen(family, true, &listening);
    SOCKET b = Listen(family, false, &bound);
    EXPECT_EQ(platform::IsPortListeningByConnectionTable(listening), true) << family;
    EXPECT_TRUE(platform::IsPortListening(listening)) << family;
    EXPECT_EQ(platform::IsPortListeningByConnectionTable(bound), false) << family;
    EXPECT_EQ(ListenerOwner(family, listening), IsWine() ? 0u : ::GetCurrentProcessId()) << family;
    ::closesocket(a);
    ::closesocket(b);
    // The same port is asked about again: the answer has to follow the system's present state and
    // not an earlier read.
    EXPECT_EQ(platform::IsPortListeningByConnectionTable(listening), false) << family;
  }
  // One snapshot reads each family's table once and answers for every port of both.
  int v4 = 0, v6 = 0, bound = 0;
  SOCKET a = Listen(AF_INET, true, &v4);
  SOCKET b = Listen(AF_INET6, true, &v6);
  SOCKET c = Listen(AF_INET, false, &bound);
  // The counter runs for the whole process and the checks above have already moved it, so only the
  // difference counts.
  auto before = platform::ListenerTableReads();
  auto tables = platform::ListenerTables::Read();
  EXPECT_EQ(platform::ListenerTableReads() - before, 2u);
  ASSERT_TRUE(tables.readable());
  // Each listener is known by the loopback address of its own family, so that a caller can connect
  // to the address that really listens.
  EXPECT_EQ(tables.Find(v4).loopbackAddress, "127.0.0.1");
  EXPECT_EQ(tables.Find(v6).loopbackAddress, "::1");
  EXPECT_FALSE(tables.Find(bound).listening);
  // Still 2 after three lookups: Find answers from the snapshot and does not read the tables
  // again.
  EXPECT_EQ(platform::ListenerTableReads() - before, 2u);
  ::closesocket(a);
  ::closesocket(b);
  ::closesocket(c);
  // The kernel's socket diagnostics are Linux's: not a way of asking here.
  EXPECT_EQ(platform::IsPortListeningBySocketDiagnostics(1), std::nullopt);
  ::WSACleanup();
}

TEST(WindowsProcess, IdsPathEnvironmentAndStandardInput) {
  EXPECT_EQ(platform::CurrentProcessId(), ::GetCurrentProcessId());
  EXPECT_TRUE(platform::IsProcessRunning(platform::CurrentProcessId()));
  // Process id 0 is the system's idle process and never a program that could be waited for.
  EXPECT_FALSE(platform::IsProcessRunning(0));
  uint32_t other = 0;
  // Joined before the value is read. This thread is alive all the while, so its id cannot have
  // been given to the other one.
  std::thread([&] { other = platform::CurrentThreadId(); }).join();
  EXPECT_NE(other, platform::CurrentThreadId());
  std::string path = platform::ExecutablePath();
  EXPECT_NE(path.find("platform_windows_test.exe"), std::string::npos) << path;
  // Windows accepts both separators, but the path is expected with backslashes only.
  EXPECT_EQ(path.find('/'), std::string::npos) << path;
  ::SetEnvironmentVariableW(L"ZELMORA_PLATFORM_TEST", L"\u00E9t\u00E9");
  EXPECT_EQ(platform::EnvironmentVariable("ZELMORA_PLATFORM_TEST"), "\xC3\xA9t\xC3\xA9");
  ::SetEnvironmentVariableW(L"ZELMORA_PLATFORM_TEST", L"");
  // Set but empty differs from not set: the first gives an empty string, the second nullopt.
  EXPECT_EQ(platform::EnvironmentVariable("ZELMORA_PLATFORM_TEST"), "");
  ::SetEnvironmentVariableW(L"ZELMORA_PLATFORM_TEST", nullptr);
  EXPECT_EQ(platform::EnvironmentVariable("ZELMORA_PLATFORM_TEST"), std::nullopt);
}

// Running out of sockets reads as the hub's own trouble in the codes Windows gives it (the socket
// layer's and the system's), never a refused or reset connection; and a socket can be opened
// while there are some.
TEST(WindowsProcess, WantOfSocketsIsToldFromEveryOtherFailure) {
  struct Case {
    int code;
    bool outOfDescriptors;
  } cases[] = {{WSAEMFILE, true},           {WSAENOBUFS, true},     {ERROR_TOO_MANY_OPEN_FILES, true},
               {WSAECONNREFUSED, false},    {WSAECONNRESET, false}, {12029 /* cannot connect */, false},
               {12002 /* timed out */, false}, {0, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(platform::IsOutOfDescriptors(std::error_code(c.code, std::system_category())), c.outOfDescriptors)
        << c.code;
  }
  EXPECT_TRUE(platform::CanOpenSocketNow());
  platform::RaiseOpenFileLimit();  // nothing to raise here, and nothing changes
  EXPECT_TRUE(platform::CanOpenSocketNow());
}

// WinHTTP takes the bound of an answer's head on a request handle, and its overflow reads as the
// head too large, nothing else. (Wine takes the option but does not keep the bound: a longer
// header line is cut short there, not failed.)
TEST(WindowsHttpStack, TheHeadOfAnAnswerIsBoundedOnTheRequestHandle) {
  HINTERNET session = ::WinHttpOpen(L"test", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
  ASSERT_NE(session, nullptr);
  HINTERNET connection = ::WinHttpConnect(session, L"localhost", 80, 0);
  ASSERT_NE(connection, nullptr);
  HINTERNET request = ::WinHttpOpenRequest(connection, L"POST", L"/", nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
  ASSERT_NE(request, nullptr);
  EXPECT_TRUE(platform::BoundResponseHead(request, 64 * 1024));
  EXPECT_FALSE(platform::BoundResponseHead(nullptr, 64 * 1024));
  ::WinHttpCloseHandle(request);
  ::WinHttpCloseHandle(connection);
  ::WinHttpCloseHandle(session);
  EXPECT_TRUE(platform::IsResponseHeadTooLarge(ERROR_WINHTTP_HEADER_SIZE_OVERFLOW));
  for (long other : {12002L, 12029L, 12152L, 0L}) EXPECT_FALSE(platform::IsResponseHeadTooLarge(other)) << other;
}

TEST(WindowsVersionBlock, TheExecutablesResourceHoldsTheBuildsFourValues) {
  EXPECT_EQ(platform::VersionString("ProductName"), "Zelmora MCP hub");
  EXPECT_EQ(platform::VersionString("FileDescription"), "Zelmora MCP hub");
  EXPECT_EQ(platform::VersionString("FileVersion"), testsupport::kHubVersion);
  EXPECT_EQ(platform::VersionString("LegalCopyright"), "Copyright \xC2\xA9 2026 Zelmora");
  EXPECT_EQ(platform::VersionString("NoSuchValue"), "");
}

// The application manifest the executables are linked with (the resource script's manifest 1),
// and what the system made of it for this process.
TEST(WindowsManifest, AsksForPerMonitorScalingLongPathsCommonControls6AndWindows8To11) {
  HRSRC found = ::FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr) << "no manifest resource";
  HGLOBAL loaded = ::LoadResource(nullptr, found);
  ASSERT_NE(loaded, nullptr);
  std::string manifest(static_cast<const char*>(::LockResource(loaded)), ::SizeofResource(nullptr, found));
  const std::string wanted[] = {
      "<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2, PerMonitor<",
      "<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true/pm<",
      "<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true<",
      "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
      "<requestedExecutionLevel level=\"asInvoker\"",
      "<supportedOS Id=\"{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}\"/>",  // Windows 8
      "<supportedOS Id=\"{1f676c76-80e1-4239-95bb-83d0f6d0da78}\"/>",  // Windows 8.1
      "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",  // Windows 10 and 11
      "version=\"" + testsupport::kHubVersion + "\"",
  };
  std::string flat;
  for (char c : manifest) {
    if (c == '\n' || c == '\r') c = ' ';
    if (c == ' ' && !flat.empty() && flat.back() == ' ') continue;
    flat += c;
  }
  for (const std::string& text : wanted) EXPECT_NE(flat.find(text), std::string::npos) << text;

  // The process runs per-monitor aware: the system scales nothing behind the tray icon's back.
  using GetContext = void*(WINAPI*)();
  using AwarenessOf = int(WINAPI*)(void*);
  HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
  auto getContext = reinterpret_cast<GetContext>(
      reinterpret_cast<void*>(::GetProcAddress(user32, "GetThreadDpiAwarenessContext")));
  auto awarenessOf = reinterpret_cast<AwarenessOf>(
      reinterpret_cast<void*>(::GetProcAddress(user32, "GetAwarenessFromDpiAwarenessContext")));
  using ContextsEqual = BOOL(WINAPI*)(void*, void*);
  auto contextsEqual = reinterpret_cast<ContextsEqual>(
      reinterpret_cast<void*>(::GetProcAddress(user32, "AreDpiAwarenessContextsEqual")));
  if (getContext != nullptr && awarenessOf != nullptr) {
    EXPECT_EQ(awarenessOf(getContext()), 2) << "DPI_AWARENESS_PER_MONITOR_AWARE";
    // Version 2 where the system has it (DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 is -4). Wine
    // 8.0 has none and takes the PerMonitor that the manifest names after it.
    if (contextsEqual != nullptr && !IsWine()) {
      EXPECT_TRUE(contextsEqual(getContext(), reinterpret_cast<void*>(static_cast<intptr_t>(-4))));
    }
  }

  // The process's activation context sends comctl32.dll to version 6 of the common controls.
  ACTCTX_SECTION_KEYED_DATA redirection{};
  redirection.cbSize = sizeof redirection;
  EXPECT_TRUE(::FindActCtxSectionStringW(0, nullptr, ACTIVATION_CONTEXT_SECTION_DLL_REDIRECTION, L"comctl32.dll",
                                         &redirection))
      << ::GetLastError();
}

// The group's windows need a desktop: without one (no X display for wine) they cannot be made,
// and the hub serves without a group.
bool HasDesktop() { return platform::EnvironmentVariable("DISPLAY").has_value(); }

TEST(WindowsHubGroup, AnEntryIsListedWithItsTitleAndAnExitMessageCountsOnlyFromAHubOfThisUser) {
  if (!HasDesktop()) GTEST_SKIP() << "no desktop for windows";
  std::string className = "ZelmoraMCPHubTrayPlatformTest" + std::to_string(::GetCurrentProcessId());
  std::atomic<int> exits{0};
  std::string title = "first";
  std::mutex titleLock;
  auto entry = platform::HubEntry::Publish(
      className,
      [&] {
        std::lock_guard<std::mutex> hold(titleLock);
        return title;
      },
      [&] { ++exits; });
  ASSERT_TRUE(entry);
  auto hubs = platform::ListGroupHubs(className, std::chrono::milliseconds(1000));
  ASSERT_EQ(hubs.size(), 1u);
  EXPECT_EQ(hubs[0].entry, entry->Name());
  EXPECT_EQ(hubs[0].processId, ::GetCurrentProcessId());
  EXPECT_EQ(hubs[0].title, "first");
  {
    std::lock_guard<std::mutex> hold(titleLock);
    title = "Claude Code \xC3\xA9";
  }
  entry->TitleChanged();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (platform::ListGroupHubs(className, std::chrono::milliseconds(1000)).at(0).title != "Claude Code \xC3\xA9" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(platform::ListGroupHubs(className, std::chrono::milliseconds(1000)).at(0).title, "Claude Code \xC3\xA9");
  EXPECT_EQ(platform::ListGroupHubs(className + "x", std::chrono::milliseconds(1000)).size(), 0u);
  // Another thread (as another program would) cannot retitle the hub.
  HWND titled = reinterpret_cast<HWND>(static_cast<uintptr_t>(std::stoull(entry->Name(), nullptr, 16)));
  EXPECT_FALSE(::SetWindowTextW(titled, L"forged"));
  EXPECT_EQ(platform::ListGroupHubs(className, std::chrono::milliseconds(1000)).at(0).title, "Claude Code \xC3\xA9");

  // Posted with no sender window (or one that is no window): ignored.
  HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(std::stoull(entry->Name(), nullptr, 16)));
  UINT exitMessage = ::RegisterWindowMessageW(L"ZelmoraMCPHubExit");
  ::PostMessageW(window, exitMessage, 0, 0);
  ::PostMessageW(window, exitMessage, 0x12345678, 0);
  // A hub of this user tells it to exit, naming its own window: honoured. The window stays, as
  // this exit handler does not end the process, so the confirmation does not come.
  EXPECT_FALSE(platform::TellHubToExit(className, entry->Name(), std::chrono::milliseconds(300)));
  EXPECT_EQ(exits.load(), 1);
  // An entry of another class or a name that is no window is never told.
  EXPECT_FALSE(platform::TellHubToExit(className + "x", entry->Name(), std::chrono::milliseconds(100)));
  EXPECT_FALSE(platform::TellHubToExit(className, "not-hex", std::chrono::milliseconds(100)));
  EXPECT_EQ(exits.load(), 1);

  // Withdrawn from another thread: the window is gone once the call returns, as the hub ends its
  // process right after.
  entry->Withdraw();
  EXPECT_FALSE(::IsWindow(window));
  EXPECT_TRUE(platform::ListGroupHubs(className, std::chrono::milliseconds(1000)).empty());
  (void)entry.release();  // its thread may still refer to it until the process ends
}

TEST(WindowsHubGroup, AnEntryWithdrawnByItsOwnExitRequestIsGoneWhenTheRequestIsConfirmed) {
  if (!HasDesktop()) GTEST_SKIP() << "no desktop for windows";
  const std::string className = "ZelmoraMCPHubTrayWithdrawnOnExit" + std::to_string(::GetCurrentProcessId());
  // The hub's exit handler runs on the entry's own thread and withdraws the entry there.
  platform::HubEntry* self = nullptr;
  std::atomic<bool> published{false};
  auto entry = platform::HubEntry::Publish(className, [] { return std::string("leaving"); }, [&] {
    if (published.load()) self->Withdraw();
  });
  ASSERT_TRUE(entry);
  self = entry.get();
  published = true;
  HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(std::stoull(entry->Name(), nullptr, 16)));
  EXPECT_TRUE(platform::TellHubToExit(className, entry->Name(), std::chrono::milliseconds(3000)));
  EXPECT_FALSE(::IsWindow(window));
  EXPECT_TRUE(platform::ListGroupHubs(className, std::chrono::milliseconds(1000)).empty());
  (void)entry.release();
}

TEST(WindowsTopLevelWindows, AWindowIsFoundWithItsProcessAndTitleAndIsRestoredWhenBroughtToFront) {
  if (!HasDesktop()) GTEST_SKIP() << "no desktop for windows";
  WNDCLASSEXW windowClass{};
  // RegisterClassExW refuses the class when this size is not set.
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = ::DefWindowProcW;
  windowClass.hInstance = ::GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"ZelmoraPlatformTestWindow";
  ::RegisterClassExW(&windowClass);
  HWND window = ::CreateWindowExW(0, L"ZelmoraPlatformTestWindow", L"Mirrow \u00E9 test", WS_OVERLAPPEDWINDOW, 10, 10,
                                  200, 100, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(window, nullptr);
  ::ShowWindow(window, SW_SHOWNORMAL);
  // The platform layer passes window handles as 64-bit numbers, so the pointer goes through
  // uintptr_t first.
  uint64_t handle = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(window));
  EXPECT_TRUE(platform::IsWindowOfProcess(handle, ::GetCurrentProcessId()));
  // The window exists but belongs to another id: both have to fit, which protects against a handle
  // that now names someone else's window.
  EXPECT_FALSE(platform::IsWindowOfProcess(handle, ::GetCurrentProcessId() + 4));
  EXPECT_FALSE(platform::IsWindowOfProcess(0, ::GetCurrentProcessId()));
  EXPECT_EQ(platform::WindowTitle(handle), "Mirrow \xC3\xA9 test");
  bool listed = false;
  // Other programs' windows may be listed as well, so only the test's own is examined, and the
  // flag shows that the loop met it.
  for (const auto& top : platform::TopLevelWindows()) {
    if (top.window != handle) continue;
    listed = true;
    EXPECT_EQ(top.processId, ::GetCurrentProcessId());
    EXPECT_TRUE(top.visible);
    EXPECT_FALSE(top.hasOwner);
  }
  EXPECT_TRUE(listed);
  ::ShowWindow(window, SW_MINIMIZE);
  // Fatal, because the check after BringWindowToFront would prove nothing if the window had never
  // been minimised.
  ASSERT_TRUE(::IsIconic(window));
  platform::BringWindowToFront(handle);
  EXPECT_FALSE(::IsIconic(window)) << "a minimised window is restored";
  ::DestroyWindow(window);
  // The handle's number outlives the window. Afterwards it must count as no window and have an
  // empty title, without an error.
  EXPECT_FALSE(platform::IsWindowOfProcess(handle, ::GetCurrentProcessId()));
  EXPECT_EQ(platform::WindowTitle(handle), "");
}

TEST(WindowsHubGroup, TheGroupsLockIsANamedMutexOfAHashedName) {
  // A class name with separators and another namespace in it: used as it stands, it could name an
  // object outside Local.
  auto folder = platform::GroupFolder("ZelmoraMCPHubTray\\..\\Global\\x");
  ASSERT_TRUE(folder);
  // Searching backwards from position 0 can only match at the very start, so this asks whether the
  // name begins with the text.
  EXPECT_EQ(folder->rfind("Local\\ZelmoraMCPHubTray-", 0), 0u) << *folder;
  // The search starts at 6, just behind the six characters of "Local\", and no further backslash
  // may follow.
  EXPECT_EQ(folder->find('\\', 6), std::string::npos) << *folder;
  EXPECT_NE(platform::GroupFolder("ZelmoraMCPHubTray"), platform::GroupFolder("ZelmoraMCPHubTrayB"));
  std::string className = "ZelmoraMCPHubTrayLockTest" + std::to_string(::GetCurrentProcessId());
  EXPECT_EQ(platform::WaitForGroupLock(className), platform::GroupLockResult::Acquired);
  // Held: another thread's try to take it times out.
  std::thread([&] {
    std::string narrow = *platform::GroupFolder(className);
    // Widening character by character is right only because the name is plain ASCII.
    std::wstring name(narrow.begin(), narrow.end());
    // OpenMutexW never creates anything, so a handle proves that the lock is a mutex of exactly
    // this name. SYNCHRONIZE is all the access that a wait needs.
    HANDLE same = ::OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
    ASSERT_NE(same, nullptr);
    // This has to run on another thread: a mutex lets its owner in again, so the same wait on the
    // thread that holds the lock would succeed at once.
    EXPECT_EQ(::WaitForSingleObject(same, 50), static_cast<DWORD>(WAIT_TIMEOUT));
    ::CloseHandle(same);
  }).join();
}

}  // namespace
