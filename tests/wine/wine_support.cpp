// Test support for the Windows executable under wine (see wine_support.h).
#include "wine/wine_support.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <filesystem>
#include <stdexcept>

#include "instances/products.h"
#include "support/loopback_server.h"

namespace winesupport {

namespace {

// Builds wine command lines and their environment, runs them as child processes and turns exit
// codes and output into values or exceptions for the tests. Settings come from environment
// variables through two lookups: one throws when a variable is unset or empty, the other gives an
// empty string instead. The registry helpers go through RunWine and the wine programs of the
// prefix, while the file helpers reach the same prefix from the Linux side through its drive_c
// folder. No state is kept here between calls, so a changed variable counts from the next call on.
std::string Required(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') throw std::runtime_error(std::string(name) + " is not set");
  return value;
}

std::string Optional(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The user wine names the prefix's profile folder after.
std::string UserName() {
  // getpwuid gives null for a uid without a passwd entry, as can happen in a container; USER
  // stands in then.
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr ? entry->pw_name : Optional("USER");
}

}  // namespace

std::string HubExe() { return Required("HUB_WINDOWS_EXE"); }
std::string Prefix() { return Required("WINEPREFIX"); }

std::map<std::string, std::string> WineEnvironment() {
  std::map<std::string, std::string> env;
  env["WINEPREFIX"] = Prefix();
  env["WINEDEBUG"] = "-all";
  // Nothing after the equals sign means no load order at all, which disables both DLLs.
  env["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
  env["HOME"] = Optional("HOME");
  env["USER"] = UserName();
  env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  env["ZELMORAMCPHUB_DOCS_URL"] = testsupport::kUnreachableDocsUrl;
  if (!Optional("DISPLAY").empty()) env["DISPLAY"] = Optional("DISPLAY");
  return env;
}

// Takes the environment as a parameter so that a test can add its own variables to
// WineEnvironment() first.
testsupport::Subprocess::Options WineHubOptions(const std::map<std::string, std::string>& env) {
  testsupport::Subprocess::Options options;
  options.argv = {"/usr/bin/wine", HubExe()};
  options.env = env;
  return options;
}

std::string TrayCommandExe() {
  // With TRAY_COMMAND_EXE unset, a hub at /b/hub.exe gives /b/tray_command.exe; HubExe throws when
  // that variable is missing too.
  std::string named = Optional("TRAY_COMMAND_EXE");
  if (!named.empty()) return named;
  return (std::filesystem::path(HubExe()).parent_path() / "tray_command.exe").string();
}

std::pair<std::optional<int>, std::string> TrayCommand(const std::vector<std::string>& arguments) {
  testsupport::Subprocess::Options options;
  options.argv = {"/usr/bin/wine", TrayCommandExe()};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.env = WineEnvironment();
  options.pipeStdin = false;
  testsupport::Subprocess program(options);
  // Read before waiting: a program blocked on a full output pipe would never reach its end.
  std::string output = program.RemainingStdout(std::chrono::seconds(90));
  return {program.Wait(std::chrono::seconds(90)), output};
}

std::optional<int> RunWine(const std::vector<std::string>& arguments) {
  testsupport::Subprocess::Options options;
  options.argv = {"/usr/bin/wine"};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.env = WineEnvironment();
  options.pipeStdin = false;
  testsupport::Subprocess program(options);
  return program.Wait(std::chrono::seconds(60));
}

std::pair<std::optional<int>, std::string> RunWineForOutput(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"/usr/bin/wine"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  testsupport::Subprocess::Options options;
  options.argv = argv;
  options.env = WineEnvironment();
  options.pipeStdin = false;
  testsupport::Subprocess program(options);
  std::string output = program.RemainingStdout(std::chrono::seconds(60));
  return {program.Wait(std::chrono::seconds(60)), output};
}

std::pair<std::optional<int>, std::string> RunProgram(const std::vector<std::string>& argv) {
  testsupport::Subprocess::Options options;
  options.argv = argv;
  // Linux programs get a small environment of their own, without the wine settings.
  options.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", Optional("HOME")}};
  options.pipeStdin = false;
  testsupport::Subprocess program(options);
  std::string output = program.RemainingStdout(std::chrono::seconds(60));
  return {program.Wait(std::chrono::seconds(60)), output};
}

std::optional<std::string> ScriptVariable(const char* name) {
  std::string value = Optional(name);
  if (value.empty()) return std::nullopt;
  return value;
}

std::string FileBytes(const std::string& path) { return testsupport::ReadFile(path); }

void RegAdd(const std::string& key, const std::string& name, const std::string& value) {
  auto code = RunWine({"reg", "add", "HKCU\\" + key, "/v", name, "/t", "REG_SZ", "/d", value, "/f"});
  // An empty optional is unequal to 0, so a program that ran out of time throws here as well.
  if (code != 0) throw std::runtime_error("wine reg add " + key + " " + name + " failed");
}

// The exit code is dropped because reg also fails when the key does not exist, which is the state
// wanted anyway.
void RegDeleteValues(const std::string& key) { (void)RunWine({"reg", "delete", "HKCU\\" + key, "/va", "/f"}); }

void WriteProductPortsToRegistry(const std::map<std::string, int>& ports) {
  // One port serves all products missing from the map. The loop walks the product table, so an id
  // in the map that the table lacks is ignored.
  int unused = testsupport::FreeListenerPort();
  std::string text = "Windows Registry Editor Version 5.00\r\n";
  for (const ProductInfo& product : ProductTable()) {
    auto it = ports.find(product.id);
    text += "\r\n[HKEY_CURRENT_USER\\SOFTWARE\\Zelmora\\" + product.displayName + "\\User_Settings]\r\n";
    text += "\"AIListenerPort\"=\"" + std::to_string(it != ports.end() ? it->second : unused) + "\"\r\n";
  }
  std::string file = Prefix() + "/drive_c/zelmora-test-ports.reg";
  testsupport::WriteFile(file, text);
  auto code = RunWine({"reg", "import", "C:\\zelmora-test-ports.reg"});
  // Removed before the exit code is checked, so a failed import leaves no file behind.
  std::filesystem::remove(file);
  if (code != 0) throw std::runtime_error("wine reg import failed");
}

std::string LocalDataFolder() { return Prefix() + "/drive_c/users/" + UserName() + "/AppData/Local/Zelmora"; }

// Wine maps the Linux root to drive Z:.
std::string WindowsPathOf(const std::string& linuxPath) {
  // Needs an absolute path: /tmp/a.txt becomes Z:\tmp\a.txt.
  std::string path = "Z:" + linuxPath;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

void ClearLocalDataFolder() {
  // With an error code passed in, remove_all reports a failure there instead of throwing.
  std::error_code ignored;
  std::filesystem::remove_all(LocalDataFolder(), ignored);
}

testing::AssertionResult EndedCleanly(testsupport::Subprocess& program, std::chrono::milliseconds limit) {
  auto code = program.Wait(limit);
  std::string errors = program.Stderr();
  auto fault = errors.find("wine: Unhandled");
  // Both signs must agree: code 0 with a fault in the error text still fails, and so does a
  // missing code.
  if (code == 0 && fault == std::string::npos) return testing::AssertionSuccess();
  auto failure = testing::AssertionFailure();
  if (!code)
    failure << "it had not ended after " << limit.count() << " ms";
  else
    failure << "it ended with " << *code << (*code < 0 ? " (the signal that ended wine's process)" : "");
  if (fault != std::string::npos) failure << "; wine reported a fault: " << errors.substr(fault, 600);
  return failure;
}

}  // namespace winesupport
