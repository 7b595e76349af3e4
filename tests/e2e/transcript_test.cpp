// The real hub over its standard streams, driven by transcripts: tests/e2e/transcripts/*.txt.
//
// A transcript is a list of lines, each starting with a marker:
//   > text     sent as it stands, followed by LF
//   >> text    sent after unescaping \xHH, \r, \n, \t and \\, followed by LF
//   >| text    sent after unescaping, with no LF (only as the last input: it joins what follows)
//   < text     a line the hub must answer; answers are matched as a whole set, in any order,
//              and the hub must answer nothing else
//   t text     a trace message the hub must write; apart from the start and exit lines (and the
//              startup scan's documentation attempt) the hub must write exactly these messages
//              (in any order), and no other
//   # text     a comment; blank lines are ignored
// In an answer or a trace message, $HUB_VERSION stands for the hub's version as the build states it.
// After the input the hub's standard input is closed; the hub must end with exit code 0, its
// output must be whole lines of compact JSON (LF only, no CR, no byte order mark), and its
// trace must end with "stdin closed, exiting" and the end marker.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/build_paths.h"
#include "support/hub_version.h"
#include "support/hub_trace.h"
#include "support/loopback_server.h"
#include "support/subprocess.h"

using namespace testsupport;

namespace {

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    if (c == 'r') out += '\r';
    else if (c == 'n') out += '\n';
    else if (c == 't') out += '\t';
    else if (c == '\\') out += '\\';
    else if (c == 'x' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += '\\';
      out += c;
    }
  }
  return out;
}

// The text with every $HUB_VERSION replaced by the hub's version.
std::string WithHubVersion(std::string text) {
  static const std::string kPlaceholder = "$HUB_VERSION";
  for (size_t at; (at = text.find(kPlaceholder)) != std::string::npos;) text.replace(at, kPlaceholder.size(), kHubVersion);
  return text;
}

struct Transcript {
  std::string input;
  std::vector<std::string> answers;
  std::vector<std::string> traces;
};

Transcript LoadTranscript(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Transcript t;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind(">> ", 0) == 0) t.input += Unescape(line.substr(3)) + "\n";
    else if (line.rfind(">| ", 0) == 0) t.input += Unescape(line.substr(3));
    else if (line.rfind("> ", 0) == 0) t.input += line.substr(2) + "\n";
    else if (line.rfind("< ", 0) == 0) t.answers.push_back(WithHubVersion(line.substr(2)));
    else if (line.rfind("t ", 0) == 0) t.traces.push_back(WithHubVersion(line.substr(2)));
    else ADD_FAILURE() << "unknown transcript line: " << line;
  }
  return t;
}

std::vector<std::string> TranscriptFiles() {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(TestsSourceDir()) + "/e2e/transcripts"))
    if (entry.path().extension() == ".txt") files.push_back(entry.path().stem().string());
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class TranscriptOf : public ::testing::TestWithParam<std::string> {};

TEST_P(TranscriptOf, HubAnswersExactlyAndTracesExactly) {
  Transcript t = LoadTranscript(std::string(TestsSourceDir()) + "/e2e/transcripts/" + GetParam() + ".txt");
  TempDir home;
  auto env = IsolatedEnvironment(home.path());
  // Nothing answers on these ports: no product and no documentation server can join in.
  env["ZELMORAMCPHUB_PORT"] = std::to_string(FreeListenerPort());
  env["ZELMORAMCPHUB_DOCS_URL"] = "http://127.0.0.1:" + std::to_string(FreeListenerPort()) + "/mcp";
  Subprocess hub(HubOptions(env));
  std::thread writer([&] {
    hub.Write(t.input);
    hub.CloseStdin();
  });
  std::string out = hub.RemainingStdout(std::chrono::seconds(30));
  writer.join();
  ASSERT_EQ(hub.Wait(std::chrono::seconds(15)), 0);

  EXPECT_EQ(out.find('\r'), std::string::npos) << "no carriage return on the wire";
  EXPECT_EQ(out.find("\xEF\xBB\xBF"), std::string::npos) << "no byte order mark on the wire";
  if (!out.empty()) {
    EXPECT_EQ(out.back(), '\n');
  }
  std::vector<std::string> answers;
  for (size_t start = 0, lf; (lf = out.find('\n', start)) != std::string::npos; start = lf + 1)
    answers.push_back(out.substr(start, lf - start));
  EXPECT_EQ(Sorted(answers), Sorted(t.answers));

  // The startup scan's attempt at the documentation server runs alongside the transcript and may
  // come before the end of input, after it, or not at all: its line is no part of a transcript.
  std::vector<TraceEntry> trace;
  for (auto& e : ReadTrace(DefaultTracePath(home.path())))
    if (!(e.isLine && e.component == "Docs" && e.area == "Learn")) trace.push_back(std::move(e));
  std::vector<std::string> traced;
  for (const auto& e : trace) {
    EXPECT_TRUE(e.isLine || e.raw.empty() || e.raw.rfind("*** BEGIN AT ", 0) == 0 ||
                e.raw.rfind(" *** END AT ", 0) == 0)
        << e.raw;
    // The tray's election runs beside the session and is timed by the tray tests, not here.
    bool trayRun = e.component == "Tray" && e.area == "Run";
    if (e.isLine && e.area != "Start" && e.area != "Exit" && !trayRun) traced.push_back(e.message);
  }
  EXPECT_EQ(Sorted(traced), Sorted(t.traces));
  ASSERT_GE(trace.size(), 3u);
  EXPECT_EQ(ExitMessageOf(trace), "stdin closed, exiting");
  EXPECT_EQ(trace[trace.size() - 2].raw.rfind(" *** END AT ", 0), 0u) << trace[trace.size() - 2].raw;
  EXPECT_EQ(trace.back().raw, "");
}

INSTANTIATE_TEST_SUITE_P(Transcripts, TranscriptOf, ::testing::ValuesIn(TranscriptFiles()),
                         [](const auto& info) { return info.param; });

}  // namespace
