// The running process and its standard streams, as the hub's logic needs them.
// This header, like every header of platform/, holds only system-independent declarations;
// platform/linux/ implements them for Linux.
#pragma once
#include <cstdint>
#include <optional>
#include <system_error>
#include <string>
#include <string_view>

namespace platform {

uint32_t CurrentProcessId();
// Whether a process of that id runs now (of this user or another).
bool IsProcessRunning(uint32_t processId);
// A 32-bit id of the calling thread, unique among the live threads of the process.
uint32_t CurrentThreadId();

// Full path of the running executable file (UTF-8); empty when it cannot be told.
std::string ExecutablePath();

// True when standard input is a pipe, a socket or a regular file: the hub was started by a client.
bool IsStdinPipeOrFile();

// Writes to a pipe whose reader has gone must fail, not end the process.
void IgnoreBrokenPipeSignal();

// The hub waits for the programs it starts (dialogs) and reads their exit status: a starter
// that left child-exit signals ignored would have them reaped unseen, so the default is restored.
void RestoreChildExitSignal();

// Puts the null device on each standard stream the process was started without, before any
// file is opened: otherwise the first file opened (the trace's lock) would take the place of
// standard input or output, be taken for the client's channel and receive its answers. A
// missing standard input then reads as the null device, which is no client.
void OpenMissingStandardStreams();

// Writes all bytes to standard output / standard error; false when a write fails.
// Callers serialise writes themselves; a single call keeps the bytes together on a pipe
// as far as the system allows.
bool WriteStandardOutput(std::string_view bytes);
// Writes the text and a line feed after it as one write where the system allows (so a large line
// needs no copy to get its line feed); false when a write fails.
bool WriteStandardOutputLine(std::string_view text);
// Whether a write of that many bytes to standard output now would return at once, without
// waiting for the client to read: a file or device, or a pipe with room for the whole write
// (which a pipe then takes in one piece). False where that cannot be told.
bool StandardOutputTakesAtOnce(size_t bytes);
bool WriteStandardError(std::string_view bytes);

// Reads up to size bytes of standard input; 0 at end of input, -1 on a read error.
long ReadStandardInput(char* buffer, unsigned long size);

// Sets the memory allocator up for the hub's pattern: large JSON trees built and freed per request
// (a tools/list answer of thousands of tools), where mapping each large block afresh and returning
// memory to the system at every free cost more than the work itself.
void TuneAllocatorForLargeMessages();
// Gives the memory freed by a burst of work back to the system a little later (at most one such
// return is pending at a time), so that what many exchanges at once needed is not kept resident
// while the hub then waits. Never waits; may be called from any thread.
void ReturnFreeMemorySoon();
// How many times ReturnFreeMemorySoon has been asked in this process, for tests and measurements.
uint64_t FreeMemoryReturnsAsked();

// Lets the process hold as many open files and sockets as the system allows it: a hub with many
// calls and discoveries at once needs a descriptor for each connection, and the soft limit a
// session starts programs with (1024, or less) is the system's caution for old programs, not a
// bound the hub must keep. On POSIX the soft limit of open files is raised to the hard limit;
// where no such soft limit bounds sockets and handles (Windows), nothing is done.
void RaiseOpenFileLimit();

// Whether a failure's code says that the process ran short of descriptors, sockets or socket
// buffers (on POSIX EMFILE, ENFILE, ENOBUFS; on Windows WSAEMFILE, WSAENOBUFS, and too many open
// files): the hub's own trouble, not a sign that its peer is missing.
bool IsOutOfDescriptors(const std::error_code& code);

// The signals by which a client or the session ends a serving hub (on POSIX: SIGTERM, SIGINT,
// SIGHUP). BlockTerminationSignals blocks them in the calling thread, and so in every thread it
// starts afterwards: call it before any other thread exists, so that they reach only the thread
// in WaitForTerminationSignal. UnblockTerminationSignals gives the calling thread their
// ordinary effect back.
void BlockTerminationSignals();
void UnblockTerminationSignals();
// Waits for the next termination signal and gives its name ("SIGTERM").
std::string WaitForTerminationSignal();

// Ends the process at once with the exit code, running no exit handlers or static destructors.
[[noreturn]] void ExitProcessNow(int code);

// The value of an environment variable (UTF-8), or nothing when it is not set.
std::optional<std::string> EnvironmentVariable(const char* name);

}  // namespace platform
