// Test support: a virtual X11 display of the test's own (Xvfb), optionally with a light window
// manager (jwm), and test windows of known pid and title on it.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace testsupport {

class VirtualDisplay {
 public:
  explicit VirtualDisplay(bool withWindowManager);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  // ":N"
  const std::string& name() const { return name_; }
  int serverPid() const { return server_->pid(); }
  // The root window's _NET_ACTIVE_WINDOW (0 when unset).
  uint32_t ActiveWindow();
  // The window that has the input focus.
  uint32_t FocusedWindow();
  // Asks the window manager to minimise the window (ICCCM WM_CHANGE_STATE to Iconic).
  void Iconify(uint32_t window);
  // Whether the window is mapped and shown.
  bool IsViewable(uint32_t window);
  // The window manager's client list.
  std::vector<uint32_t> ClientList();
  // Waits until the condition holds; false after the limit.
  bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::string name_;
  TempDir home_;
  std::unique_ptr<Subprocess> server_, manager_;
};

class TestWindow {
 public:
  // flags: "--no-pid", "--latin1"
  TestWindow(VirtualDisplay& display, const std::string& title, const std::vector<std::string>& flags = {});
  int pid() const { return process_->pid(); }
  uint32_t window() const { return window_; }

 private:
  std::unique_ptr<Subprocess> process_;
  uint32_t window_ = 0;
};

}  // namespace testsupport
