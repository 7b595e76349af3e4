// Test support for the Windows executable under wine, driven from Linux: the wine environment of
// scripts/windows-check.sh (its prefix, its virtual display), the hub's .exe as a child process
// with pipes, the registry of the prefix written with wine's own reg, and the hub's folder
// %LOCALAPPDATA%\Zelmora as a Linux path.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace winesupport {

// HUB_WINDOWS_EXE, the hub's .exe; WINEPREFIX, the prefix the tests run in.
std::string HubExe();
std::string Prefix();
// The environment of a wine program: the prefix, no debug output, no Mono or Gecko prompts, the
// documentation server refused at once, and the display when one is set. Every program of the
// prefix gets the same display: wine's desktop takes the display of the first program that needs
// it, and windows of later ones are made on that desktop or not at all.
std::map<std::string, std::string> WineEnvironment();
// tray_command.exe (tests/windows/tray_command.cpp): TRAY_COMMAND_EXE, else beside the hub's .exe.
std::string TrayCommandExe();
// Runs tray_command.exe; its exit code and output.
std::pair<std::optional<int>, std::string> TrayCommand(const std::vector<std::string>& arguments);
// The hub's .exe under wine with pipes on its standard streams.
testsupport::Subprocess::Options WineHubOptions(const std::map<std::string, std::string>& env);
// Runs a wine program to its end; its exit code (nothing when it did not end within a minute).
std::optional<int> RunWine(const std::vector<std::string>& arguments);
// Runs a wine program to its end; its exit code (nothing when it did not end within a minute) and
// its standard output.
std::pair<std::optional<int>, std::string> RunWineForOutput(const std::vector<std::string>& arguments);
// Runs a Linux program (argv[0] a path) to its end within a minute; its exit code and its output.
std::pair<std::optional<int>, std::string> RunProgram(const std::vector<std::string>& argv);
// An environment variable the check script sets for the tests; the test is skipped without it.
std::optional<std::string> ScriptVariable(const char* name);
// The bytes of a file, whole.
std::string FileBytes(const std::string& path);
// `wine reg add HKCU\<key> /v <name> /t REG_SZ /d <value> /f`.
void RegAdd(const std::string& key, const std::string& name, const std::string& value);
// `wine reg delete HKCU\<key> /va /f`: every value of the key (its subkeys stay).
void RegDeleteValues(const std::string& key);
// Every product's AIListenerPort: those named at their port, the others at a port where nothing
// listens (written with `wine reg import`, one program for the eleven keys).
void WriteProductPortsToRegistry(const std::map<std::string, int>& ports);
// %LOCALAPPDATA%\Zelmora of the prefix's user, as a Linux path; and the Windows path of a Linux one.
std::string LocalDataFolder();
std::string WindowsPathOf(const std::string& linuxPath);
// Removes every file of the hub's folder.
void ClearLocalDataFolder();

// Whether a program run under wine ended within the limit with code 0 and without a fault.
// Wine catches a fault of the program itself: its debugger reports it on standard error ("wine:
// Unhandled page fault ...") and the process can still end with code 0, so the code alone does
// not show a crash.
testing::AssertionResult EndedCleanly(testsupport::Subprocess& program, std::chrono::milliseconds limit);

}  // namespace winesupport
