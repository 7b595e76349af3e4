// The rotating trace file shared by every hub of the user, and the echo of each message on
// standard error.
//
// Thread contract: every function may be called from any thread at any time, and none waits for
// another process: each line is formatted (time, thread, (M) mark) when it is traced and handed
// to the trace's one writer (trace/trace_writer.h), which appends lines in their order under the
// named mutex that serialises appends of all processes tracing into the same file, rotation
// included. TraceLog::lock_ guards only the store of the path and the writer.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/named_mutex.h"
#include "trace/trace_writer.h"

// Process-wide trace: the functions the rest of the hub calls.
void StartTrace();
void WriteTrace(std::string_view component, std::string_view area, std::string_view message);
void EndTrace();

// Rotation thresholds, in bytes of the live file before an append.
constexpr int64_t kBeginMarkerRotationBytes = 1048576;
constexpr int64_t kLineRotationBytes = 52428800;
constexpr int kDefaultMaxTraceFiles = 25;
// How long a text waits for the named mutex before it is dropped.
constexpr int kTraceMutexWaitMs = 5000;

// The pieces of the trace format, for the trace itself and its tests.
std::string TraceTimestamp(const platform::LocalTime& time, bool withMilliseconds);
std::string TraceArchiveName(const std::string& path, int n);
uint64_t Fnv1a64OfUtf16(std::string_view utf8);
std::string TraceMutexName(const std::string& path);
std::string FormatTraceLine(bool mainThread, uint32_t processId, uint32_t threadId, const platform::LocalTime& time,
                            std::string_view component, std::string_view area, std::string_view message);
int ParseMaxTraceFiles(const std::string& setting);

// One trace file and its state. The process has one (behind the free functions); tests make
// their own with a path of their choosing.
class TraceLog {
 public:
  // Starts tracing into path (empty: file tracing stays off). The calling thread becomes (M).
  void Start(const std::string& path, int maxFiles);
  void Write(std::string_view component, std::string_view area, std::string_view message);
  // Writes the end marker and waits, within the named mutex's limit, until every text traced
  // before it is in the file (or dropped by that limit).
  void End();
  std::string Path();
  // Waits until every text traced so far is written or dropped, at most until the deadline.
  bool Flush(std::chrono::steady_clock::time_point deadline);

 private:
  void AppendTraceText(std::string utf8Text, int64_t threshold);
  TraceWriter::Sink FileSink();
  void AppendUnderLock(const std::string& utf8Text, int64_t threshold);
  static std::string FreshLineBefore(const platform::AppendFile& file);
  void TellTraceFileRefusedOnce(const std::string& why);
  void RotateTraceFiles();

  std::mutex lock_;
  std::string path_;
  uint32_t mainThreadId_ = 0;
  int maxFiles_ = kDefaultMaxTraceFiles;
  std::unique_ptr<platform::NamedMutex> crossProcessMutex_;
  std::unique_ptr<TraceWriter> writer_;  // set once with the path; then used without lock_
  std::atomic<bool> refusalTold_{false};  // the file's refusal was said on standard error
};
