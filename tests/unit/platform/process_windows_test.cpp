// The windows of other processes on a real X11 display (Xvfb), with and without a window
// manager: found with their process and title, and brought to the front.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <tuple>

#include "instances/window_cache.h"
#include "platform/process_windows.h"
#include "support/output_capture.h"
#include "support/virtual_display.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Asks for a new list on each call, so it can be polled until a window appears. No value means
// that the window is not listed at the moment of asking.
std::optional<platform::TopLevelWindow> Listed(uint32_t window) {
  for (const auto& w : platform::TopLevelWindows())
    if (w.window == window) return w;
  return std::nullopt;
}

// One display with a window manager serves all tests of this fixture, as starting one for each
// would be slow. Tests therefore share it, and each looks only for the windows it opened itself.
class ManagedDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      display = new VirtualDisplay(true);
    } catch (const std::exception& e) {
      // The text is kept because the failure belongs to no single test: display stays null, and
      // SetUp then fails each test with this reason.
      failure = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete display;
    display = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so the bodies can use display
  // without checking it.
  void SetUp() override { ASSERT_NE(display, nullptr) << failure; }
  static VirtualDisplay* display;
  static std::string failure;
  // Members are built before SetUp runs, so display may still be null here. The name ":" then
  // stands in, which leads to no display, and SetUp reports the failure.
  ScopedEnvironment env{{{"DISPLAY", display ? display->name() : ":"}}};

  // The window manager lists a window once it manages it.
  void WaitUntilManaged(const TestWindow& w) {
    // The assertion leaves only this helper, not the test that called it; the failure is recorded
    // all the same.
    ASSERT_TRUE(display->WaitFor([&] {
      auto list = display->ClientList();
      return std::find(list.begin(), list.end(), w.window()) != list.end();
    }));
  }
};
VirtualDisplay* ManagedDisplay::display = nullptr;
std::string ManagedDisplay::failure;

TEST_F(ManagedDisplay, AWindowIsFoundWithItsProcessAndTitle) {
  // The title mixes a three-byte character with two-byte ones, so cutting or converting it by
  // single bytes would show.
  TestWindow window(*display, "Plan \xE2\x80\x94 \xC3\xBCn\xC3\xAF");
  WaitUntilManaged(window);
  auto listed = Listed(window.window());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->processId, static_cast<uint32_t>(window.pid()));
  EXPECT_TRUE(listed->visible);
  EXPECT_FALSE(listed->hasOwner);
  EXPECT_EQ(platform::WindowTitle(window.window()), "Plan \xE2\x80\x94 \xC3\xBCn\xC3\xAF");
  EXPECT_TRUE(platform::IsWindowOfProcess(window.window(), static_cast<uint32_t>(window.pid())));
  // The same window with a process id one higher: the owner has to match, not just the window
  // exist.
  EXPECT_FALSE(platform::IsWindowOfProcess(window.window(), static_cast<uint32_t>(window.pid()) + 1));
  // The opposite direction, from a process to its window and title, as the window cache asks it.
  ProcessWindow found = FindProcessWindow(static_cast<uint32_t>(window.pid()));
  EXPECT_EQ(found.window, std::optional<uint64_t>(window.window()));
  EXPECT_EQ(found.title, "Plan \xE2\x80\x94 \xC3\xBCn\xC3\xAF");
}

TEST_F(ManagedDisplay, AProgramThatSetsNoPidIsKnownByTheServersRecord) {
  // The program leaves out its own process id, so the id expected below can only come from what
  // the X server knows of the client.
  TestWindow window(*display, "no pid here", {"--no-pid"});
  WaitUntilManaged(window);
  auto listed = Listed(window.window());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->processId, static_cast<uint32_t>(window.pid()));
}

TEST_F(ManagedDisplay, ALatin1TitleIsReadAsUtf8) {
  TestWindow window(*display, "Caf\xC3\xA9 cr\xC3\xA8me", {"--latin1"});
  WaitUntilManaged(window);
  // The character sent as the single byte E9 has to come back as the two bytes C3 A9.
  EXPECT_EQ(platform::WindowTitle(window.window()), "Caf\xC3\xA9 cr\xC3\xA8me");
}

TEST_F(ManagedDisplay, BringingToTheFrontMakesTheWindowActive) {
  TestWindow first(*display, "first");
  TestWindow second(*display, "second");
  WaitUntilManaged(first);
  WaitUntilManaged(second);
  // Ending with the first window again makes each step a real change: that window has been active
  // before and lost its place to the second.
  for (const TestWindow* w : {&first, &second, &first}) {
    ASSERT_TRUE(platform::BringWindowToFront(w->window()));
    // The window manager acts on the request in its own time, so a true result only says that the
    // request was made, and the effect is polled for.
    EXPECT_TRUE(display->WaitFor([&] { return display->ActiveWindow() == w->window(); })) << w->window();
  }
}

TEST_F(ManagedDisplay, AMinimisedWindowStaysFoundAndIsRestoredWhenBroughtToTheFront) {
  TestWindow window(*display, "minimised");
  WaitUntilManaged(window);
  display->Iconify(window.window());
  // Waits until the window is really off the screen; otherwise the listing below might still see
  // it in its normal state.
  ASSERT_TRUE(display->WaitFor([&] { return !display->IsViewable(window.window()); }));
  auto listed = Listed(window.window());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->visible) << "minimised counts as visible";
  EXPECT_EQ(FindProcessWindow(static_cast<uint32_t>(window.pid())).title, "minimised");
  ASSERT_TRUE(platform::BringWindowToFront(window.window()));
  EXPECT_TRUE(display->WaitFor([&] { return display->IsViewable(window.window()); }));
  EXPECT_TRUE(display->WaitFor([&] { return display->ActiveWindow() == window.window(); }));
}

TEST_F(ManagedDisplay, AGoneWindowIsNoWindowOfItsProcess) {
  uint32_t window = 0;
  uint32_t pid = 0;
  {
    // The ids are copied out because the object, and with it the window, ends with this block.
    TestWindow gone(*display, "gone");
    window = gone.window();
    pid = static_cast<uint32_t>(gone.pid());
  }
  EXPECT_TRUE(display->WaitFor([&] { return !platform::IsWindowOfProcess(window, pid); }));
  EXPECT_EQ(platform::WindowTitle(window), "");
  EXPECT_FALSE(platform::IsWindowOfProcess(0, pid));
  // X11 window ids have 32 bits. This value does not fit, and cut to 32 bits it would become 0, so
  // it must be refused and not shortened.
  EXPECT_FALSE(platform::IsWindowOfProcess(uint64_t(1) << 40, pid));
}

TEST(BareDisplay, WithoutAWindowManagerTheRootsChildrenAreTheWindowsAndFocusIsGiven) {
  VirtualDisplay display(false);
  ScopedEnvironment env{{{"DISPLAY", display.name()}}};
  TestWindow window(display, "bare");
  auto listed = Listed(window.window());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->processId, static_cast<uint32_t>(window.pid()));
  EXPECT_TRUE(listed->visible);
  ASSERT_TRUE(platform::BringWindowToFront(window.window()));
  // The active window is something a window manager announces; with none running, the input focus
  // is what can be checked.
  EXPECT_TRUE(display.WaitFor([&] { return display.FocusedWindow() == window.window(); }));
}

TEST(FrozenDisplay, QuestionsToADisplayThatStoppedAnsweringEndWithinTheirBound) {
  VirtualDisplay display(false);
  ScopedEnvironment env{{{"DISPLAY", display.name()}}};
  TestWindow window(display, "frozen");
  // Shows that the display answers before it is stopped, so the empty answers below come from the
  // stop alone.
  ASSERT_TRUE(Listed(window.window()));
  ::kill(display.serverPid(), SIGSTOP);
  // Each question gives up after its bound; once one is stuck, the next ones do not even wait.
  auto asked = std::async(std::launch::async, [&] {
    // All three are arguments of one call, whose order of evaluation is not fixed, so whichever
    // comes first may be the one that waits out its bound.
    return std::make_tuple(platform::TopLevelWindows().size(), platform::WindowTitle(window.window()),
                           platform::BringWindowToFront(window.window()));
  });
  // One limit for the three questions together. The server is resumed before the result is
  // checked, because the future's destructor waits for the task, and a display still stopped could
  // hold up the end of the test.
  bool ended = asked.wait_for(20s) == std::future_status::ready;
  ::kill(display.serverPid(), SIGCONT);
  ASSERT_TRUE(ended) << "a question to a frozen display never ended";
  // A question that gives up answers as if there were nothing: no windows, an empty title, not
  // brought to the front.
  EXPECT_EQ(asked.get(), std::make_tuple(size_t(0), std::string(), false));
  // Once the server answers again, so do the questions.
  EXPECT_TRUE(display.WaitFor([&] { return Listed(window.window()).has_value(); }, 20s));
}

TEST(NoDisplay, NoWindowIsFoundAndNothingIsBroughtToTheFront) {
  // The Wayland variable is cleared as well, so a developer's own desktop session cannot play a
  // part.
  ScopedEnvironment env{{{"DISPLAY", ":"}, {"WAYLAND_DISPLAY", std::nullopt}}};
  EXPECT_TRUE(platform::TopLevelWindows().empty());
  EXPECT_EQ(platform::WindowTitle(0x400001), "");
  EXPECT_FALSE(platform::BringWindowToFront(0x400001));
}

}  // namespace
