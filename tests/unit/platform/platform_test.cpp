// The Linux platform layer: folders, safe names, named mutexes and files as the hub uses them.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/named_mutex.h"
#include "support/output_capture.h"
#include "support/subprocess.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Waits until the thread sleeps: blocked in a wait it has begun, not merely started (its state
// in /proc is S). False after the limit.
bool WaitUntilSleeping(pid_t tid, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The line in stat begins with the thread id, then the thread's name in brackets, then the
    // state letter. It is read afresh on each pass, because the state changes while the loop runs.
    std::string stat = ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    // The last bracket is searched for, since the name may hold brackets itself: in "42 (a) b) S
    // 1" the first one would lead to "b", while the last leads two characters on to "S".
    auto state = stat.rfind(')');
    if (state != std::string::npos && state + 2 < stat.size() && stat[state + 2] == 'S') return true;
    // The clock is checked after the look at the state, so even a limit of zero looks once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
}

// Runs release once the thread of the caller sleeps in the wait that follows.
std::thread ReleaseOnceWaiting(std::function<void()> release) {
  // Taken here and not in the lambda, where gettid would give the id of the new thread. The caller
  // has to join the returned thread, and whatever release refers to must live until then.
  pid_t waiter = ::gettid();
  return std::thread([waiter, release = std::move(release)] {
    EXPECT_TRUE(WaitUntilSleeping(waiter));
    release();
  });
}

// Uses lstat, so a link is judged by itself and not by its target. The struct starts zeroed: a
// path that cannot be read gives mode 0, which fails a comparison with 0700 or 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  // Drops the file type and the special bits, leaving the permissions: 0100600 becomes 0600.
  return st.st_mode & 0777;
}

TEST(FileNamePart, EscapesOnlyPercentAndSlash) {
  EXPECT_EQ(platform::FileNamePart("plain name"), "plain name");
  EXPECT_EQ(platform::FileNamePart("a/b%c"), "a%2Fb%25c");
  // The percent sign has to be escaped too, or two names could share one file: "/" becomes "%2F",
  // so a literal "%2F" must become something else, here "%252F".
  EXPECT_EQ(platform::FileNamePart("%2F"), "%252F");
  EXPECT_EQ(platform::FileNamePart("..\\x:*?"), "..\\x:*?");
}

TEST(LocalDataFolder, IsTheStateHomeOrTheStateFolderUnderHome) {
  {
    ScopedEnvironment env{{{"XDG_STATE_HOME", "/s/state"}, {"HOME", "/h"}}};
    EXPECT_EQ(platform::LocalDataFolder(), "/s/state/Zelmora");
  }
  // An unset, an empty and a relative state home all count as none, and the folder under HOME is
  // used.
  for (std::optional<std::string> state : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>("relative/state")}) {
    ScopedEnvironment env{{{"XDG_STATE_HOME", state}, {"HOME", "/h"}}};
    EXPECT_EQ(platform::LocalDataFolder(), "/h/.local/state/Zelmora");
  }
  ScopedEnvironment none{{{"XDG_STATE_HOME", std::nullopt}, {"HOME", std::nullopt}}};
  EXPECT_EQ(platform::LocalDataFolder(), std::nullopt);
}

TEST(CreateFolders, MakesMissingParentsPrivate) {
  TempDir dir;
  std::string deep = dir / "a/b/c";
  EXPECT_TRUE(platform::CreateFolders(deep));
  EXPECT_EQ(ModeOf(dir / "a"), 0700u);
  EXPECT_EQ(ModeOf(deep), 0700u);
  EXPECT_TRUE(platform::CreateFolders(deep));  // already there
  // A path that exists but is a plain file is a failure, unlike the folder already there above.
  WriteFile(dir / "file", "x");
  EXPECT_FALSE(platform::CreateFolders(dir / "file"));
}

// GoogleTest builds a new fixture for each test, so each has its own temporary folder and no lock
// file is carried from one test to the next.
class Runtime : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(Runtime, FolderIsCreatedPrivateUnderTheRuntimeDir) {
  ScopedEnvironment env{{{"XDG_RUNTIME_DIR", dir / "run"}}};
  // The runtime dir itself is made by the test; only the Zelmora folder below it is left for
  // RuntimeFolder to create.
  std::filesystem::create_directories(dir / "run");
  EXPECT_EQ(platform::RuntimeFolder(), dir / "run/Zelmora");
  EXPECT_EQ(ModeOf(dir / "run/Zelmora"), 0700u);
}

TEST_F(Runtime, AFolderOpenToOthersOrALinkIsRefused) {
  ScopedEnvironment env{{{"XDG_RUNTIME_DIR", dir / "run"}}};
  std::filesystem::create_directories(dir / "run/Zelmora");
  ::chmod((dir / "run/Zelmora").c_str(), 0750);
  EXPECT_EQ(platform::RuntimeFolder(), std::nullopt);
  // Without a usable runtime folder there is nowhere to keep the lock file, so Create gives null,
  // which callers must check before they wait.
  EXPECT_EQ(platform::NamedMutex::Create("m"), nullptr);

  // Removes the folder only if it is empty, so this also relies on the refused Create having left
  // no lock file in it.
  std::filesystem::remove(dir / "run/Zelmora");
  // The target of the link gets mode 0700, so its permissions cannot be the reason for the
  // refusal: only the link can.
  std::filesystem::create_directories(dir / "elsewhere");
  ::chmod((dir / "elsewhere").c_str(), 0700);
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "run/Zelmora");
  EXPECT_EQ(platform::RuntimeFolder(), std::nullopt);
}

TEST_F(Runtime, NamedMutexExcludesEveryOtherHolderAndWaitsAreBounded) {
  ScopedEnvironment env{{{"XDG_RUNTIME_DIR", dir / "run"}}};
  std::filesystem::create_directories(dir / "run");
  auto first = platform::NamedMutex::Create("zelmoraTrace-1-x");
  // A second object of the same name in the same process contends like one in another process
  // would; the name decides, not the object.
  auto second = platform::NamedMutex::Create("zelmoraTrace-1-x");
  auto other = platform::NamedMutex::Create("zelmoraTrace-2-x");
  ASSERT_TRUE(first && second && other);
  EXPECT_EQ(first->Wait(1000), platform::NamedMutex::WaitResult::Acquired);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(second->Wait(150), platform::NamedMutex::WaitResult::TimedOut);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 150ms);
  // The lower bound shows that the wait did not give up early. The upper one is far above 150 ms,
  // so that a loaded machine does not fail the test.
  EXPECT_LT(waited, 3s);
  EXPECT_EQ(other->Wait(0), platform::NamedMutex::WaitResult::Acquired) << "another name never contends";

  // The release comes from another thread because this one blocks in the wait below, and only
  // after that wait has begun. Were the mutex free beforehand, the test would not show that a
  // release wakes a waiter.
  auto releaser = ReleaseOnceWaiting([&] { first->Release(); });
  EXPECT_EQ(second->Wait(5000), platform::NamedMutex::WaitResult::Acquired);
  releaser.join();
  second->Release();
  other->Release();
  // Releasing leaves the lock file in place; its existence says nothing about whether the mutex is
  // held.
  EXPECT_TRUE(std::filesystem::exists(dir / "run/Zelmora/zelmoraTrace-1-x.lock"));
}

TEST_F(Runtime, AWaitThatRanOutLeavesTheMutexToWhoeverWaitsNext) {
  ScopedEnvironment env{{{"XDG_RUNTIME_DIR", dir / "run"}}};
  std::filesystem::create_directories(dir / "run");
  auto holder = platform::NamedMutex::Create("handover");
  auto late = platform::NamedMutex::Create("handover");
  auto next = platform::NamedMutex::Create("handover");
  ASSERT_TRUE(holder && late && next);
  ASSERT_EQ(holder->Wait(0), platform::NamedMutex::WaitResult::Acquired);
  // The wait runs out while its helper still waits for the lock in the system.
  EXPECT_EQ(late->Wait(100), platform::NamedMutex::WaitResult::TimedOut);
  holder->Release();
  // The helper of the wait that ran out must not keep the lock for nobody.
  EXPECT_EQ(next->Wait(5000), platform::NamedMutex::WaitResult::Acquired);
  // A wait of 0 asks once and does not block. It also shows that the earlier, expired wait of this
  // object did not leave it believing that it holds the lock.
  EXPECT_EQ(late->Wait(0), platform::NamedMutex::WaitResult::TimedOut) << "the holder still excludes it";
  auto releaser = ReleaseOnceWaiting([&] { next->Release(); });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(late->Wait(5000), platform::NamedMutex::WaitResult::Acquired);
  // The bound lies well below the 5000 ms of the wait, so a waiter that noticed the release only
  // at its own timeout would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the wait ends when the holder releases";
  releaser.join();
  late->Release();
}

TEST_F(Runtime, TwoThreadsOfOneProcessAreExcludedByOneNamedMutex) {
  ScopedEnvironment env{{{"XDG_RUNTIME_DIR", dir / "run"}}};
  std::filesystem::create_directories(dir / "run");
  auto m = platform::NamedMutex::Create("one-object");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->Wait(0), platform::NamedMutex::WaitResult::Acquired);
  // Starts as a result that neither check expects, so a wait that stored nothing could not pass.
  // It is a plain variable: each read of it comes after the join of the thread that writes it.
  platform::NamedMutex::WaitResult other = platform::NamedMutex::WaitResult::Failed;
  std::thread([&] { other = m->Wait(100); }).join();
  EXPECT_EQ(other, platform::NamedMutex::WaitResult::TimedOut) << "the lock of the open file is not granted twice";
  // Zero means that the waiter has not yet said which thread it is; the loop below spins until it
  // has.
  std::atomic<pid_t> waiterTid{0};
  std::thread waiter([&] {
    waiterTid = ::gettid();
    other = m->Wait(5000);
  });
  while (waiterTid == 0) std::this_thread::yield();
  // Releasing before the waiter sleeps would let it take a free mutex at once, and the handover
  // between threads would go untested.
  EXPECT_TRUE(WaitUntilSleeping(waiterTid)) << "the other thread waits for the mutex";
  m->Release();
  waiter.join();
  EXPECT_EQ(other, platform::NamedMutex::WaitResult::Acquired);
  m->Release();
}

TEST_F(Runtime, AMutexDestroyedWhileItsHelperWaitsEndsCleanly) {
  ScopedEnvironment env{{{"XDG_RUNTIME_DIR", dir / "run"}}};
  std::filesystem::create_directories(dir / "run");
  auto holder = platform::NamedMutex::Create("destroyed");
  auto waiter = platform::NamedMutex::Create("destroyed");
  ASSERT_EQ(holder->Wait(0), platform::NamedMutex::WaitResult::Acquired);
  EXPECT_EQ(waiter->Wait(50), platform::NamedMutex::WaitResult::TimedOut);
  // Destroying the object has to work with a wait still outstanding, and holder keeps the lock
  // until the next line, so that wait cannot have ended by being granted.
  waiter.reset();  // its helper still blocks in the system's wait
  holder->Release();
  auto again = platform::NamedMutex::Create("destroyed");
  EXPECT_EQ(again->Wait(5000), platform::NamedMutex::WaitResult::Acquired)
      << "the helper of a destroyed mutex lets the lock go";
}

TEST_F(Runtime, ANamedMutexNameWithASlashStaysInTheRuntimeFolder) {
  ScopedEnvironment env{{{"XDG_RUNTIME_DIR", dir / "run"}}};
  std::filesystem::create_directories(dir / "run");
  auto m = platform::NamedMutex::Create("../escape/x");
  ASSERT_TRUE(m);
  // With its slashes escaped the name is a single file name, so the leading dots no longer lead
  // out of the folder.
  EXPECT_TRUE(std::filesystem::exists(dir / "run/Zelmora/..%2Fescape%2Fx.lock"));
}

TEST_F(Runtime, AHolderThatEndsWithoutReleasingLeavesTheMutexFree) {
  ScopedEnvironment env{{{"XDG_RUNTIME_DIR", dir / "run"}}};
  std::filesystem::create_directories(dir / "run");
  // A real process is needed here: the lock must come free because its holder ended, with no
  // destructor or Release to help.
  pid_t child = ::fork();
  if (child == 0) {
    auto m = platform::NamedMutex::Create("abandoned");
    // Leaves through _exit, which runs no destructors and no exit handlers, so the child neither
    // releases the mutex nor goes on with the parent's tests. Status 1 tells the parent that the
    // lock was never taken.
    if (!m || m->Wait(1000) != platform::NamedMutex::WaitResult::Acquired) ::_exit(1);
    ::_exit(0);  // ends holding it
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Only a child that really held the mutex makes the next wait meaningful.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto m = platform::NamedMutex::Create("abandoned");
  auto result = m->Wait(1000);
  // Either result means that the caller now holds the mutex; a platform may or may not report that
  // the last holder ended without releasing.
  EXPECT_TRUE(result == platform::NamedMutex::WaitResult::Acquired ||
              result == platform::NamedMutex::WaitResult::Abandoned);
}

TEST(Files, AppendSizeRenameDeleteAndDurableWrite) {
  TempDir dir;
  std::string path = dir / "f";
  // A missing file has size -1, which keeps it apart from an empty one, whose size is 0.
  EXPECT_EQ(platform::FileSize(path), -1);
  EXPECT_FALSE(platform::FileExists(path));
  {
    // Opening creates the file. The inner block closes it, so the second AppendFile below starts
    // on a file that already holds "abc".
    platform::AppendFile file(path);
    ASSERT_TRUE(file.IsOpen());
    EXPECT_EQ(file.Size(), 0);
    EXPECT_TRUE(file.Append("abc"));
    EXPECT_EQ(file.Size(), 3);
  }
  {
    platform::AppendFile file(path);
    // Renamed away while open: the append still lands whole in the renamed file.
    EXPECT_TRUE(platform::RenameReplacing(path, dir / "g"));
    // The open file is written, not the path: "def" follows "abc" in g, and no new file need
    // appear under the old name.
    EXPECT_TRUE(file.Append("def"));
  }
  EXPECT_EQ(platform::ReadWholeFile(dir / "g"), "abcdef");
  EXPECT_EQ(ModeOf(dir / "g"), 0600u);
  EXPECT_TRUE(platform::WriteFileDurably(dir / "h", "new"));
  // The target exists already and is replaced whole: g goes from "abcdef" to "new".
  EXPECT_TRUE(platform::RenameReplacing(dir / "h", dir / "g"));
  EXPECT_EQ(platform::ReadWholeFile(dir / "g"), "new");
  EXPECT_TRUE(platform::DeleteFileAt(dir / "g"));
  // A missing file gives no value rather than an empty string, so the two can be told apart.
  EXPECT_EQ(platform::ReadWholeFile(dir / "g"), std::nullopt);
  // Opening creates the file but not its parent folders.
  EXPECT_FALSE(platform::AppendFile(dir / "missing/folder/f").IsOpen());
}

TEST(Files, AnAppendNeverFollowsAnotherUsersLinkNorWritesAnotherUsersFile) {
  TempDir dir;
  std::string target = dir / "target";
  WriteFile(target, "mine\n");
  // A link of this user's own is followed.
  ASSERT_EQ(::symlink(target.c_str(), (dir / "own-link").c_str()), 0);
  // The temporary object is gone at the end of this statement, so the file is closed before it is
  // read back.
  EXPECT_TRUE(platform::AppendFile(dir / "own-link").Append("own\n"));
  EXPECT_EQ(platform::ReadWholeFile(target), "mine\nown\n");
  // Neither a directory nor a device is a file to append to.
  EXPECT_FALSE(platform::AppendFile(dir.path()).IsOpen());
  EXPECT_FALSE(platform::AppendFile("/dev/null").IsOpen());

  // Another user's link, planted in a folder both can write to, and another user's file.
  ASSERT_EQ(::symlink(target.c_str(), (dir / "planted").c_str()), 0);
  WriteFile(dir / "theirs", "");
  // The link needs lchown, since chown would follow it and give away the target instead. The
  // target has to stay this user's, so that the owner of the link is the only ground for refusing
  // it.
  if (::lchown((dir / "planted").c_str(), 65534, 65534) != 0 || ::chown((dir / "theirs").c_str(), 65534, 65534) != 0)
    GTEST_SKIP() << "giving files to another user needs root";
  EXPECT_FALSE(platform::AppendFile(dir / "planted").IsOpen());
  EXPECT_FALSE(platform::AppendFile(dir / "theirs").IsOpen());
  // Both contents are checked as well, since a refusal that came after a write would still have
  // done harm.
  EXPECT_EQ(platform::ReadWholeFile(target), "mine\nown\n");
  EXPECT_EQ(platform::ReadWholeFile(dir / "theirs"), "");
}

}  // namespace
