// The trace file: UTF-16LE lines appended by every hub of the user under a cross-process lock,
// rotated into numbered archives when it grows too large.
#include "trace/trace.h"

#include <cstdio>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "trace/error_echo.h"
#include "trace/identity.h"
#include "trace/text.h"

namespace {

// Beyond this many files a rotation would only spend its time probing for archives that are
// never there; the cap keeps a huge MaxTraceFiles2 from stalling every hub's logging.
constexpr int kMaxTraceFilesCap = 1000;
// Text waiting for the named mutex at once, beyond which lines are dropped: far more than a
// burst of requests traces in the 5 seconds a line may wait.
constexpr size_t kTraceQueueBytes = 32u << 20;

TraceLog& ProcessTrace() {
  static TraceLog* trace = new TraceLog;  // never destroyed: threads may trace until _exit
  return *trace;
}


}  // namespace

std::string TraceTimestamp(const platform::LocalTime& t, bool withMilliseconds) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%02u/%02u/%04u %02u:%02u:%02u", t.day, t.month, t.year, t.hour, t.minute,
                t.second);
  std::string out = buffer;
  if (withMilliseconds) {
    // The decimal text of milliseconds + 1000 without its first digit: always three digits.
    out += ' ';
    out += std::to_string(t.millisecond + 1000).substr(1);
  }
  return out;
}

std::string TraceArchiveName(const std::string& path, int n) {
  if (n == 0) return path;
  size_t dot = path.rfind('.');
  size_t slash = path.find_last_of("\\/");
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    return path.substr(0, dot) + "." + std::to_string(n) + path.substr(dot);
  }
  return path + "." + std::to_string(n);
}

uint64_t Fnv1a64OfUtf16(std::string_view utf8) {
  uint64_t hash = 14695981039346656037ULL;
  for (unsigned char byte : text::Utf16LeBytes(utf8)) {
    hash ^= byte;
    hash *= 1099511628211ULL;
  }
  return hash;
}

std::string TraceMutexName(const std::string& path) {
  return "zelmoraTrace-" + std::to_string(Fnv1a64OfUtf16(path)) + "-c07fae25-7f03-4348-ad2e-2777a0dc258e";
}

std::string FormatTraceLine(bool mainThread, uint32_t processId, uint32_t threadId, const platform::LocalTime& time,
                            std::string_view component, std::string_view area, std::string_view message) {
  std::string line;
  line.reserve(64 + component.size() + area.size() + message.size());
  line += "[ ZELMORAMCPHUB";
  line += mainThread ? " - (M) - " : " - (T) - ";
  line += std::to_string(processId);
  line += " - ";
  line += std::to_string(threadId);
  line += "]\t[";
  line += TraceTimestamp(time, true);
  line += "]\t";
  line += component;
  line += "::";
  line += area;
  line += " --\t";
  line += message;
  line += "\r\n";
  return line;
}

int ParseMaxTraceFiles(const std::string& setting) {
  long long n = ParseLeadingInteger(setting);
  if (n <= 0) return kDefaultMaxTraceFiles;
  return n > kMaxTraceFilesCap ? kMaxTraceFilesCap : static_cast<int>(n);
}

static std::string CleanMessage(std::string_view message) {
  std::string cleaned(message);
  for (char& c : cleaned) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return cleaned;
}

void TraceLog::Start(const std::string& path, int maxFiles) {
  mainThreadId_ = platform::CurrentThreadId();
  if (path.empty()) return;
  maxFiles_ = maxFiles;
  // Without a safe place for the lock that all hubs share, file tracing stays off: say so once,
  // or the user would look for a trace that is never written.
  std::string refusal;
  if (!platform::RuntimeFolder(&refusal)) {
    EchoToStandardError(FormatText("%s: tracing to %s is off: its lock cannot be kept in %s\n",
                                   {ProgramName(), path, refusal}));
    return;
  }
  auto mutex = platform::NamedMutex::Create(TraceMutexName(path));
  if (!mutex) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    crossProcessMutex_ = std::move(mutex);
    path_ = path;
    writer_ = std::make_unique<TraceWriter>(FileSink(), std::chrono::milliseconds(kTraceMutexWaitMs),
                                            kTraceQueueBytes);
  }
  AppendTraceText("\r\n*** BEGIN AT " + TraceTimestamp(platform::LocalTimeNow(), false) + " ***\r\n",
                  kBeginMarkerRotationBytes);
}

void TraceLog::Write(std::string_view component, std::string_view area, std::string_view message) {
  std::string cleaned = CleanMessage(message);
  uint32_t threadId = platform::CurrentThreadId();
  std::string line = FormatTraceLine(threadId == mainThreadId_, platform::CurrentProcessId(), threadId,
                                     platform::LocalTimeNow(), component, area, cleaned);
  AppendTraceText(std::move(line), kLineRotationBytes);
  // The echo goes out whole in one write by the echo's own writer, outside both locks; text that
  // is not UTF-8 is not echoed.
  std::string echo = ProgramName() + ": " + cleaned + "\n";
  if (text::IsValidUtf8(echo)) EchoToStandardError(std::move(echo));
}

void TraceLog::End() {
  AppendTraceText(" *** END AT " + TraceTimestamp(platform::LocalTimeNow(), false) + " ***\r\n\r\n",
                  kLineRotationBytes);
  // A text waits at most the mutex's limit: a little more lets the writer finish its last batch.
  Flush(std::chrono::steady_clock::now() + std::chrono::milliseconds(kTraceMutexWaitMs + 500));
}

bool TraceLog::Flush(std::chrono::steady_clock::time_point deadline) {
  TraceWriter* writer;
  {
    std::lock_guard<std::mutex> guard(lock_);
    writer = writer_.get();
  }
  return writer == nullptr || writer->Flush(deadline);
}

std::string TraceLog::Path() {
  std::lock_guard<std::mutex> guard(lock_);
  return path_;
}

void TraceLog::AppendTraceText(std::string utf8Text, int64_t threshold) {
  TraceWriter* writer;
  {
    std::lock_guard<std::mutex> guard(lock_);
    writer = writer_.get();
  }
  if (writer != nullptr) writer->Submit(std::move(utf8Text), threshold);
}

TraceWriter::Sink TraceLog::FileSink() {
  TraceWriter::Sink sink;
  sink.lock = [this](std::chrono::milliseconds limit) {
    auto wait = crossProcessMutex_->Wait(static_cast<int>(limit.count()));
    return wait == platform::NamedMutex::WaitResult::Acquired || wait == platform::NamedMutex::WaitResult::Abandoned;
  };
  sink.append = [this](const std::string& text, int64_t threshold) { AppendUnderLock(text, threshold); };
  sink.unlock = [this] { crossProcessMutex_->Release(); };
  return sink;
}

// Runs on the writer of the moment, which owns the named mutex; path_ no longer changes.
void TraceLog::AppendUnderLock(const std::string& utf8Text, int64_t threshold) {
  if (platform::FileSize(path_) > threshold) RotateTraceFiles();
  platform::AppendFile file(path_);
  if (!file.IsOpen()) {
    TellTraceFileRefusedOnce(file.Refusal());
    return;
  }
  std::string bytes = FreshLineBefore(file);
  bytes += text::Utf16LeBytes(utf8Text);
  file.Append(bytes);
}

// A trace file that cannot be opened loses every line: the user would look for a trace that is
// never written, so it is said once, as a refused lock folder is.
void TraceLog::TellTraceFileRefusedOnce(const std::string& why) {
  if (refusalTold_.exchange(true)) return;
  EchoToStandardError(FormatText("%s: tracing to %s is off: the file cannot be opened: %s\n",
                                 {ProgramName(), path_, why}));
}

// What goes before a text so that it starts a line of its own: the byte order mark in an empty
// file; in a file whose last text was cut short (a full disk stops a write part way, in this
// hub or another), the byte its last character lacks and a line end. Every text ends with CR LF,
// so a file that ends otherwise was cut.
std::string TraceLog::FreshLineBefore(const platform::AppendFile& file) {
  static const std::string kBom = "\xFF\xFE";
  static const std::string kLineEnd("\r\0\n\0", 4);
  int64_t size = file.Size();
  if (size == 0) return kBom;
  // A file the user may write but not read (mode 0200) is appended to as it is.
  if (size < 0 || !file.IsReadable()) return {};
  std::string tail = file.Tail(kLineEnd.size());
  if (tail.empty()) return {};  // unreadable: written as before rather than guessed at
  if (size % 2 == 0 && (tail == kLineEnd || tail == kBom)) return {};
  std::string before;
  if (size % 2 == 1) before.push_back('\0');
  return before + kLineEnd;
}

void TraceLog::RotateTraceFiles() {
  for (int i = maxFiles_ - 1; i >= 0; --i) {
    std::string name = TraceArchiveName(path_, i);
    if (!platform::FileExists(name)) continue;
    if (i == maxFiles_ - 1) {
      platform::DeleteFileAt(name);
    } else {
      platform::RenameReplacing(name, TraceArchiveName(path_, i + 1));
    }
  }
}

void StartTrace() {
  std::string path = ReadSetting("ZelmoraMCPHubEnableTrace");
  if (path.empty()) {
    auto folder = platform::LocalDataFolder();
    if (folder) {
      platform::CreateFolders(*folder);
      path = *folder + platform::kPathSeparator + "ZelmoraMCPHubTrace.log";
    }
  }
  ProcessTrace().Start(path, ParseMaxTraceFiles(ReadSetting("MaxTraceFiles2")));
}

void WriteTrace(std::string_view component, std::string_view area, std::string_view message) {
  ProcessTrace().Write(component, area, message);
}

void EndTrace() { ProcessTrace().End(); }
