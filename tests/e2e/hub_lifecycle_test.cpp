// The real hub from start to exit: started by a client or by hand, the end of input, the trace
// it leaves, its settings, and what it withstands on its standard input.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <unistd.h>

#include "support/build_paths.h"
#include "support/hub_trace.h"
#include "support/subprocess.h"
#include "support/hub_version.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Runs the built hub binary as a child process and judges it only from outside: its standard
// output and error, its exit code, and the files it leaves. The Hub fixture gives a test its own
// home folder and environment; the test adjusts these, builds options from them and starts a
// Subprocess. Input is then written and closed, output is read to its end, the exit is awaited,
// and only then is the trace read, since its closing entries are written on the way out.
// HubOnADesktop adds a fake dialog program to that setup. The canonical path here has symbolic
// links resolved, because expected texts are compared with the path the hub reports for itself.
const std::string kHub = std::filesystem::canonical(HubBinary()).string();

// The expected explanation, word for word, with the hub's path in it twice. Tests compare it
// whole, so a change to the hub's wording has to be made here too. It ends without a line feed;
// callers add one where standard error or the recorded arguments have it.
std::string NotStartedByHandText() {
  return "The Zelmora MCP hub is not started by hand: an AI client starts it, once it is registered there as an MCP "
         "server, and stops it when its session ends.\n"
         "\n"
         "Register this file as the command of an MCP server named mcp-zelmora-hub:\n" +
         kHub +
         "\n"
         "\n"
         "In Claude Code, for instance:\n"
         "claude mcp add --scope user mcp-zelmora-hub -- \"" +
         kHub +
         "\"\n"
         "\n"
         "While an AI client uses it, its icon stays in the notification area.";
}

// Drops the entries that are not log lines, such as the begin and end markers and blank lines, so
// that an index into the result counts logged lines only.
std::vector<TraceEntry> TraceLines(const std::vector<TraceEntry>& trace) {
  std::vector<TraceEntry> lines;
  for (const auto& e : trace)
    if (e.isLine) lines.push_back(e);
  return lines;
}

// Google Test builds a new fixture for each test, so no trace or settings file carries over
// between tests. The member home must stay declared before env, whose initializer uses its path:
// members are initialized in order of declaration. Changes to env count only if made before
// HubOptions(env) is called.
class Hub : public ::testing::Test {
 protected:
  TempDir home;
  std::map<std::string, std::string> env = IsolatedEnvironment(home.path());
  std::string TracePath() const { return DefaultTracePath(home.path()); }
};

TEST_F(Hub, StartedByHandExplainsItselfOnStandardErrorAndNeverReadsInput) {
  // /dev/zero is a character device that never ends: a hub that read it would never exit.
  auto options = HubOptions(env);
  options.stdinFile = "/dev/zero";
  Subprocess hub(options);
  EXPECT_EQ(hub.RemainingStdout(10s), "");
  ASSERT_EQ(hub.Wait(10s), 0);
  // Compared whole, so that an extra line fails as well. The first two lines are the trace's
  // messages echoed with the program's name in front; the title and the text that follow are not
  // in the trace, which holds just two lines.
  EXPECT_EQ(hub.Stderr(), "ZelmoraMCPHub: version " + testsupport::kHubVersion + " started from " + kHub +
                              ", 11 products\n"
                              "ZelmoraMCPHub: started without an AI client: explained to the user, exiting\n"
                              "Zelmora MCP hub\n\n" +
                              NotStartedByHandText() + "\n");
  auto trace = ReadTrace(TracePath());
  auto lines = TraceLines(trace);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].component + "::" + lines[0].area, "Hub::Start");
  EXPECT_EQ(lines[0].message, "version " + testsupport::kHubVersion + " started from " + kHub + ", 11 products");
  EXPECT_TRUE(lines[0].mainThread);
  EXPECT_EQ(lines[0].processId, static_cast<unsigned long>(hub.pid()));
  EXPECT_EQ(lines[1].component + "::" + lines[1].area, "Hub::Start");
  EXPECT_EQ(lines[1].message, "started without an AI client: explained to the user, exiting");
  // Keeps the index below from wrapping round: size() is unsigned, so size() - 2 on a shorter
  // trace would be a huge number. The end marker is the last entry but one because a blank entry
  // follows it.
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(trace[trace.size() - 2].raw.rfind(" *** END AT ", 0), 0u);
}


// What standard input is decides whether a client started the hub: a pipe, a socket or a file
// is a client's, and is read and answered; a character device or no input at all is a start by
// hand, explained and never read.
TEST_F(Hub, EachKindOfStandardInputIsTakenForAClientsOrAStartByHand) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  WriteFile(home / "ping.jsonl", ping + "\n");
  struct Case {
    const char* what;
    // Changes the default options into the case's input. The pipe case changes nothing, as a pipe
    // is the default.
    std::function<void(Subprocess::Options&)> give;
    bool client;
  } cases[] = {
      {"a pipe", [](Subprocess::Options&) {}, true},
      {"a socket", [](Subprocess::Options& o) { o.socketStdin = true; }, true},
      {"a regular file", [&](Subprocess::Options& o) { o.stdinFile = home / "ping.jsonl"; }, true},
      {"/dev/null, a character device", [](Subprocess::Options& o) { o.pipeStdin = false; }, false},
      {"/dev/zero, a character device that never ends", [](Subprocess::Options& o) { o.stdinFile = "/dev/zero"; },
       false},
      {"no standard input at all", [](Subprocess::Options& o) { o.closedStdin = true; }, false},
  };
  for (const auto& c : cases) {
    // Fresh options for each case, so that the input set up by one does not leak into the next.
    auto options = HubOptions(env);
    c.give(options);
    Subprocess hub(options);
    if (c.client) {
      // A file already holds the ping and ends by itself. A pipe or a socket has to be given the
      // request and later closed, or the hub would go on waiting for input and never exit.
      if (!options.stdinFile) hub.WriteLine(ping);
      EXPECT_EQ(hub.ReadLine(10s), R"({"id":1,"jsonrpc":"2.0","result":{}})") << c.what;
      if (!options.stdinFile) hub.CloseStdin();
      EXPECT_EQ(hub.Wait(10s), 0) << c.what;
      EXPECT_EQ(hub.Stderr().find("explained to the user"), std::string::npos) << c.what;
    } else {
      EXPECT_EQ(hub.RemainingStdout(10s), "") << c.what;
      EXPECT_EQ(hub.Wait(10s), 0) << c.what;
      EXPECT_NE(hub.Stderr().find("started without an AI client: explained to the user, exiting\n"), std::string::npos)
          << c.what;
      EXPECT_NE(hub.Stderr().find("Zelmora MCP hub\n\n" + NotStartedByHandText() + "\n"), std::string::npos) << c.what;
    }
  }
}

TEST_F(Hub, StartedFromATerminalExplainsItselfAndLeavesTheTerminalUnread) {
  // A real terminal: the hub's standard input is the terminal side of a pseudo-terminal whose
  // other side this test holds, with a request typed into it already.
  int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  // The terminal side cannot be opened until access to it has been granted and it has been
  // unlocked, so both calls come before the hub is started on it.
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  // The line feed matters: a terminal in its default line mode hands typed text to a reader only
  // once the line is complete.
  const char* typed = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
  ASSERT_EQ(::write(terminal, typed, std::strlen(typed)), static_cast<ssize_t>(std::strlen(typed)));
  auto options = HubOptions(env);
  options.stdinFile = ::ptsname(terminal);
  Subprocess hub(options);
  EXPECT_EQ(hub.RemainingStdout(10s), "");
  EXPECT_EQ(hub.Wait(10s), 0);
  EXPECT_NE(hub.Stderr().find("Zelmora MCP hub\n\n" + NotStartedByHandText() + "\n"), std::string::npos);
  // What was typed is still waiting on the terminal: the hub never read it.
  int side = ::open(::ptsname(terminal), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(side, 0);
  char buffer[256] = {};
  // The terminal side was opened non-blocking, so if the hub had taken the line, this read would
  // return -1 at once instead of hanging. The test's own end must still be open here, since
  // closing it hangs up the terminal.
  ssize_t n = ::read(side, buffer, sizeof buffer);
  // A failed read counts as empty text; -1 cast to size_t would ask for an enormous string.
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), typed);
  ::close(side);
  ::close(terminal);
}

TEST_F(Hub, InputFromAFileCountsAsStartedByAClientAndEveryLineIsAnswered) {
  std::string requests;
  for (int i = 1; i <= 200; ++i) requests += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})" "\n";
  requests += "not json\n";
  WriteFile(home / "requests.jsonl", requests);
  auto options = HubOptions(env);
  options.stdinFile = home / "requests.jsonl";
  Subprocess hub(options);
  std::string out = hub.RemainingStdout(20s);
  ASSERT_EQ(hub.Wait(10s), 0);
  // A set, because the answers are looked up by content and their order is not part of the test.
  std::set<std::string> answers;
  // Takes only what a line feed ends. For "a\nb\n" it inserts "a" (start 0, lf 1) and "b" (start
  // 2, lf 3), then finds nothing from 4 on. A last answer without its line feed would be left out
  // and the count would fall short.
  for (size_t start = 0, lf; (lf = out.find('\n', start)) != std::string::npos; start = lf + 1)
    answers.insert(out.substr(start, lf - start));
  // 200 pings and one parse error.
  EXPECT_EQ(answers.size(), 201u);
  for (int i = 1; i <= 200; ++i)
    EXPECT_EQ(answers.count(R"({"id":)" + std::to_string(i) + R"(,"jsonrpc":"2.0","result":{}})"), 1u) << i;
  EXPECT_EQ(answers.count(R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"), 1u);
  EXPECT_EQ(hub.Stderr().find("explained to the user"), std::string::npos);
}

TEST_F(Hub, EndOfInputExitsWithZeroAndTheTraceEndsWithTheExitLineAndEndMarker) {
  Subprocess hub(HubOptions(env));
  hub.WriteLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(hub.ReadLine(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  // The startup scan ends with its documentation attempt (refused at once); the input ends after
  // it, so that no line of the scan can come between the exit line and the end marker.
  ASSERT_TRUE(WaitForTraceLine(home.path(), "Docs", "Learn", 10s));
  auto start = std::chrono::steady_clock::now();
  hub.CloseStdin();
  EXPECT_EQ(hub.RemainingStdout(10s), "");
  ASSERT_EQ(hub.Wait(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "nothing in flight: the hub exits at once";

  auto trace = ReadTrace(TracePath());
  // Six entries are the least for which the three checked from the front (blank, begin marker,
  // start line) and the three checked from the back (exit line, end marker, blank) do not overlap.
  ASSERT_GE(trace.size(), 6u);
  EXPECT_EQ(trace[0].raw, "");
  EXPECT_EQ(trace[1].raw.rfind("*** BEGIN AT ", 0), 0u) << trace[1].raw;
  EXPECT_EQ(trace[2].message, "version " + testsupport::kHubVersion + " started from " + kHub + ", 11 products");
  const auto& exit = trace[trace.size() - 3];
  EXPECT_EQ(exit.component + "::" + exit.area + " " + exit.message, "Hub::Exit stdin closed, exiting");
  EXPECT_TRUE(exit.mainThread);
  EXPECT_EQ(trace[trace.size() - 2].raw.rfind(" *** END AT ", 0), 0u);
  EXPECT_EQ(trace.back().raw, "");
  std::string bytes = ReadFile(TracePath());
  // The byte order mark of UTF-16, little endian.
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  // Two CR LF pairs in UTF-16, two bytes per character, hence 8 bytes. The length is given
  // explicitly because the literal contains zero bytes and would otherwise end at the first one.
  EXPECT_EQ(bytes.substr(bytes.size() - 8), std::string("\r\0\n\0\r\0\n\0", 8));
  std::string err = hub.Stderr();
  EXPECT_EQ(err.substr(err.size() - std::string("ZelmoraMCPHub: stdin closed, exiting\n").size()),
            "ZelmoraMCPHub: stdin closed, exiting\n");
}

TEST_F(Hub, TenThousandPingsWrittenAtOnceAreAllAnswered) {
  constexpr int kPings = 10000;
  std::string all;
  for (int i = 0; i < kPings; ++i) all += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})" "\n";
  Subprocess hub(HubOptions(env));
  auto start = std::chrono::steady_clock::now();
  // Written from a thread of its own while this one reads. The requests come to about 439 kB, far
  // more than a pipe holds by default: with nobody reading the answers, the hub could block on its
  // output and the test on its input, each waiting for the other.
  std::thread writer([&] {
    hub.Write(all);
    hub.CloseStdin();
  });
  std::vector<bool> seen(kPings, false);
  int answers = 0;
  while (auto line = hub.ReadLine(30s)) {
    const std::string prefix = R"({"id":)", suffix = R"(,"jsonrpc":"2.0","result":{}})";
    ASSERT_EQ(line->rfind(prefix, 0), 0u) << *line;
    ASSERT_EQ(line->substr(line->size() - suffix.size()), suffix) << *line;
    // std::stoi stops at the first character that is not a digit: from {"id":42,"jsonrpc"... it is
    // given 42,"jsonrpc"... and returns 42.
    int id = std::stoi(line->substr(prefix.size()));
    ASSERT_FALSE(seen[id]) << "answered twice: " << id;
    seen[id] = true;
    ++answers;
  }
  writer.join();
  // As no id was seen twice, this total means that every id was answered exactly once.
  EXPECT_EQ(answers, kPings);
  EXPECT_EQ(hub.Wait(15s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST_F(Hub, HugeAndDeepLinesGetTheirAnswersAndTheHubKeepsServing) {
  Subprocess hub(HubOptions(env));
  const std::string parseError = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  std::thread writer([&] {
    // A 10 MB request is a request like any other.
    hub.WriteLine(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"blob":")" + std::string(10 << 20, 'x') + R"("}})");
    // 10 MB that are not JSON, and nesting far past the parser's limit, are parse errors.
    hub.WriteLine(std::string(10 << 20, '{'));
    hub.WriteLine(std::string(200000, '['));
    // Well-formed JSON with an id, refused only for its 300 nested arrays. Its answer therefore
    // carries a null id like the other parse errors, not id 2.
    hub.WriteLine(R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"a":)" + std::string(300, '[') +
                  std::string(300, ']') + "}}");
    hub.WriteLine(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
    hub.CloseStdin();
  });
  // A multiset, because the three parse errors are identical lines and a set would keep just one
  // of them.
  std::multiset<std::string> answers;
  while (auto line = hub.ReadLine(60s)) answers.insert(*line);
  writer.join();
  EXPECT_EQ(hub.Wait(15s), 0);
  EXPECT_EQ(answers.count(R"({"id":1,"jsonrpc":"2.0","result":{}})"), 1u);
  EXPECT_EQ(answers.count(R"({"id":3,"jsonrpc":"2.0","result":{}})"), 1u);
  EXPECT_EQ(answers.count(parseError), 3u);
  // Two results and three parse errors, and no further line.
  EXPECT_EQ(answers.size(), 5u);
}

TEST_F(Hub, AnswersLeaveAsWholeLinesWhileManyRequestsRunAtOnce) {
  Subprocess hub(HubOptions(env));
  std::thread writer([&] {
    for (int round = 0; round < 300; ++round) {
      std::string batch;
      batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(round) + R"(,"method":"tools/list"})" "\n";
      // The ids are strings, "c0" to "c299", so that they never coincide with the numeric ids of
      // the list requests.
      batch += R"({"jsonrpc":"2.0","id":"c)" + std::to_string(round) + R"(","method":"tools/call","params":{"name":"x"}})" "\n";
      // A lone 0xFF byte is not valid UTF-8, so this line has to be answered with a parse error.
      batch += "\xFF\n";
      hub.Write(batch);
    }
    hub.CloseStdin();
  });
  int lists = 0, calls = 0, errors = 0;
  while (auto line = hub.ReadLine(30s)) {
    // A long answer is checked at both ends: the start of the tool list must be in it and the
    // closing brackets must be its last characters. A line cut short, or with another answer run
    // into it, falls through to the failure below.
    if (line->find(R"("tools":[{"description":"Call this FIRST)") != std::string::npos &&
        line->substr(line->size() - 3) == "]}}")
      ++lists;
    else if (line->find(R"(Unknown tool 'x')") != std::string::npos) ++calls;
    else if (*line == R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})") ++errors;
    else ADD_FAILURE() << "not a whole answer: " << line->substr(0, 200);
  }
  writer.join();
  EXPECT_EQ(hub.Wait(15s), 0);
  EXPECT_EQ(lists, 300);
  EXPECT_EQ(calls, 300);
  EXPECT_EQ(errors, 300);
}

TEST_F(Hub, SeveralHubsTracingIntoOneFileLoseAndInterleaveNoLine) {
  constexpr int kHubs = 4, kLines = 1500;
  std::vector<std::unique_ptr<Subprocess>> hubs;
  // All the hubs get the same environment, and with it the same trace file.
  for (int i = 0; i < kHubs; ++i) hubs.push_back(std::make_unique<Subprocess>(HubOptions(env)));
  std::string bad;
  for (int i = 0; i < kLines; ++i) bad += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"nope"})" "\n";
  std::vector<std::thread> writers;
  for (auto& hub : hubs)
    writers.emplace_back([&bad, h = hub.get()] {
      h->Write(bad);
      h->CloseStdin();
    });
  // The outputs are read one hub after another. A hub whose turn has not come may stand still on a
  // full pipe, but its writer has its own thread, so this loop still reaches it.
  for (auto& hub : hubs) {
    int answers = 0;
    while (hub->ReadLine(30s)) ++answers;
    EXPECT_EQ(answers, kLines);
  }
  for (auto& w : writers) w.join();
  for (auto& hub : hubs) EXPECT_EQ(hub->Wait(15s), 0);

  auto trace = ReadTrace(TracePath());
  // Counted per process, so that a line lost by one hub cannot be made up for by a surplus from
  // another.
  std::map<unsigned long, int> unknown, exits;
  int begins = 0, ends = 0;
  for (const auto& e : trace) {
    if (e.isLine) {
      // The prefix finds the line and the full comparison then catches anything that was run into
      // its end.
      if (e.message.rfind("unknown method nope", 0) == 0) {
        EXPECT_EQ(e.message, "unknown method nope");
        ++unknown[e.processId];
      }
      if (e.message == "stdin closed, exiting") ++exits[e.processId];
    } else if (e.raw.rfind("*** BEGIN AT ", 0) == 0) {
      ++begins;
    } else if (e.raw.rfind(" *** END AT ", 0) == 0) {
      ++ends;
    } else {
      EXPECT_EQ(e.raw, "") << "a cut or mixed line";
    }
  }
  EXPECT_EQ(begins, kHubs);
  EXPECT_EQ(ends, kHubs);
  // Checked before the lookups below, because operator[] adds an entry for a process id that is
  // missing.
  ASSERT_EQ(unknown.size(), static_cast<size_t>(kHubs));
  for (auto& hub : hubs) {
    EXPECT_EQ(unknown[hub->pid()], kLines);
    EXPECT_EQ(exits[hub->pid()], 1);
  }
  std::string bytes = ReadFile(TracePath());
  // The search starts at byte 2, past the mark that opens the file. A hub that joined an existing
  // file and wrote its own mark would be found here.
  EXPECT_EQ(bytes.find("\xFF\xFE", 2), std::string::npos) << "one byte order mark, at the start";
}

TEST_F(Hub, TheTracePathAndFileCountComeFromTheSettingsFileWhateverTheirCase) {
  std::string custom = home / "custom/hub trace.log";
  std::filesystem::create_directories(home / "custom");
  // The names are deliberately in another case than in the rotation test below, which has
  // "Software\\Zelmora" and "MaxTraceFiles2". The doubled backslash is JSON's escape for a single
  // one.
  WriteFile(home / ".config/Zelmora/settings.json",
            R"({"SOFTWARE\\zelmora":{"zelmoramcphubENABLETRACE":")" + custom + R"(","maxtracefiles2":"1"}})");
  // Past 1 MiB a starting hub rotates; with one file kept, the rotation deletes the old file.
  WriteFile(custom, "");
  // Extends the empty file to 1 MiB plus one byte (1048576 + 1), just past the limit, without
  // writing that much data.
  ASSERT_EQ(::truncate(custom.c_str(), 1048577), 0);
  Subprocess hub(HubOptions(env));
  hub.CloseStdin();
  EXPECT_EQ(hub.Wait(10s), 0);
  EXPECT_FALSE(std::filesystem::exists(TracePath()));
  EXPECT_FALSE(std::filesystem::exists(home / "custom/hub trace.1.log"));
  auto trace = ReadTrace(custom);
  ASSERT_GE(trace.size(), 3u);
  EXPECT_EQ(trace[1].raw.rfind("*** BEGIN AT ", 0), 0u);
  // The old content is gone: what is left is the new hub's few lines, not the megabyte from
  // before.
  EXPECT_LT(std::filesystem::file_size(custom), 4096u);
}

TEST_F(Hub, AStartingHubRotatesATraceFileLargerThanOneMebibyteIntoArchiveOne) {
  // A file count that is not a number. The hub must still rotate and keep an archive, unlike with
  // the count of "1" above.
  WriteFile(home / ".config/Zelmora/settings.json", R"({"Software\\Zelmora":{"MaxTraceFiles2":"abc"}})");
  WriteFile(TracePath(), "");
  ASSERT_EQ(::truncate(TracePath().c_str(), 1048577), 0);
  Subprocess hub(HubOptions(env));
  hub.CloseStdin();
  EXPECT_EQ(hub.Wait(10s), 0);
  // Exactly the old size: the file was moved whole and the new hub added nothing to it.
  EXPECT_EQ(std::filesystem::file_size(home / ".local/state/Zelmora/ZelmoraMCPHubTrace.1.log"), 1048577u);
  EXPECT_EQ(ReadFile(TracePath()).substr(0, 2), "\xFF\xFE");
}

TEST_F(Hub, AFolderTheHubCreatesForItsTraceIsPrivate) {
  Subprocess hub(HubOptions(env));
  hub.CloseStdin();
  EXPECT_EQ(hub.Wait(10s), 0);
  auto perms = std::filesystem::status(home / ".local/state/Zelmora").permissions();
  // The mask leaves the nine permission bits. They must equal 0700, so any right for the group or
  // for others fails.
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

}  // namespace

namespace {

// A desktop whose dialog program is a script of the test's: it records how it was started.
class HubOnADesktop : public Hub {
 protected:
  // Writes an executable script under the dialog program's name and makes its folder the whole
  // PATH, so that a real dialog program on the machine is never found. Scripts can therefore use
  // only shell built-ins or absolute paths. It also sets DISPLAY, so a test that wants another
  // display must change env after this call.
  void InstallDialog(const std::string& name, const std::string& body) {
    std::filesystem::create_directories(home / "bin");
    WriteFile(home / ("bin/" + name), "#!/bin/sh\n" + body);
    std::filesystem::permissions(home / ("bin/" + name), std::filesystem::perms::owner_all);
    env["PATH"] = home / "bin";
    env["DISPLAY"] = ":77";
  }
  // Starts the hub with /dev/null as its input, which counts as a start by hand, and returns all
  // it wrote to standard error. The output is read to its end before the exit is awaited.
  std::string RunByHand() {
    auto options = HubOptions(env);
    options.pipeStdin = false;
    Subprocess hub(options);
    hub.RemainingStdout(10s);
    EXPECT_EQ(hub.Wait(10s), 0);
    return hub.Stderr();
  }
};

TEST_F(HubOnADesktop, TheExplanationIsShownByTheDialogProgramAsPlainArguments) {
  // Each argument is followed by a line "--", which keeps the boundaries visible although the text
  // itself has several lines. Inside $(...) the variable $$ is still the script's own process id,
  // so readlink reports the script's descriptors and not the pipe of the substitution.
  InstallDialog("kdialog",
                "for a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done > \"$HOME/args\"\n"
                "fd0=$(/usr/bin/readlink /proc/$$/fd/0); fd1=$(/usr/bin/readlink /proc/$$/fd/1)\n"
                "echo \"$fd0\" > \"$HOME/fd0\"; echo \"$fd1\" > \"$HOME/fd1\"\nexit 0\n");
  std::string err = RunByHand();
  EXPECT_EQ(ReadFile(home / "args"),
            "--title\n--\nZelmora MCP hub\n--\n--msgbox\n--\n" + NotStartedByHandText() + "\n--\n");
  EXPECT_EQ(ReadFile(home / "fd0"), "/dev/null\n");
  // Were the hub's own output passed on, whatever the dialog printed would end up in the stream
  // meant for protocol answers.
  EXPECT_EQ(ReadFile(home / "fd1"), "/dev/null\n");
  EXPECT_EQ(err.find("Zelmora MCP hub\n"), std::string::npos) << "shown once, by the dialog only";
}

TEST_F(HubOnADesktop, ADialogThatFailsAtOnceLeavesTheTextOnStandardError) {
  InstallDialog("zenity", "exit 1\n");
  std::string err = RunByHand();
  EXPECT_NE(err.find("Zelmora MCP hub\n\n" + NotStartedByHandText() + "\n"), std::string::npos) << err;
}

TEST_F(Hub, WithoutAnyFolderForTheTraceTheHubStillServesAndEchoes) {
  // With these three gone, the environment names no place for the trace or the settings. The
  // temporary folder still exists, which lets the last check show that nothing was put there.
  env.erase("HOME");
  env.erase("XDG_STATE_HOME");
  env.erase("XDG_CONFIG_HOME");
  Subprocess hub(HubOptions(env));
  hub.WriteLine(R"({"jsonrpc":"2.0","id":1,"method":"nope"})");
  EXPECT_EQ(hub.ReadLine(), R"({"error":{"code":-32601,"message":"Method not found: nope"},"id":1,"jsonrpc":"2.0"})");
  hub.CloseStdin();
  EXPECT_EQ(hub.Wait(10s), 0);
  EXPECT_NE(hub.Stderr().find("ZelmoraMCPHub: unknown method nope\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home / ".local"));
}

TEST_F(Hub, AnExecutablePathLongerThan259UnitsIsWholeInTheStartLine) {
  std::string folder = home.path();
  while (folder.size() < 300) folder += "/" + std::string(40, 'd');
  // Each turn of the loop above adds 41 characters until the folder has at least 300; with
  // "/ZelmoraMCPHub" the path comes to 314 or more. The length is spread over names of 40
  // characters because file systems commonly limit a single name to 255 bytes.
  std::filesystem::create_directories(folder);
  std::string copy = folder + "/ZelmoraMCPHub";
  std::filesystem::copy_file(kHub, copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  auto options = HubOptions(env);
  options.argv = {copy};
  options.pipeStdin = false;
  Subprocess hub(options);
  hub.RemainingStdout(10s);
  EXPECT_EQ(hub.Wait(10s), 0);
  EXPECT_NE(hub.Stderr().find("started from " + copy + ", 11 products\n"), std::string::npos) << hub.Stderr();
  // And in the explanation, where the user copies it from.
  EXPECT_NE(hub.Stderr().find("mcp-zelmora-hub -- \"" + copy + "\""), std::string::npos) << hub.Stderr();
}

}  // namespace

namespace {

TEST_F(Hub, WithoutStandardOutputNoAnswerLandsInAFileOfTheHub) {
  // A shell's ">&-": the hub runs with descriptor 1 closed.
  auto options = HubOptions(env);
  // The shell takes the argument after the script as $0, so the path needs no quoting of its own.
  // With exec the hub replaces the shell and keeps its process id, so the exit awaited below is
  // the hub's.
  options.argv = {"/bin/sh", "-c", "exec \"$0\" >&-", kHub};
  Subprocess hub(options);
  hub.WriteLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  hub.CloseStdin();
  EXPECT_EQ(hub.Wait(10s), 0);
  // A newly opened file gets the lowest free descriptor. With 1 closed, the trace or another file
  // could receive that number, and answers written to standard output would land in it. The
  // trace's own text is UTF-16, so these plain bytes match only a misdirected answer.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(ReadFile(entry.path()).find("jsonrpc"), std::string::npos) << entry.path();
  }
}

}  // namespace

namespace {

TEST_F(HubOnADesktop, AStarterThatIgnoresChildExitsStillGetsTheDialogShownAndTheHubEnded) {
  InstallDialog("kdialog", "echo shown > \"$HOME/shown\"\nexit 0\n");
  auto options = HubOptions(env);
  options.pipeStdin = false;
  // An ignored SIGCHLD is inherited by a started program. The system then discards the exit status
  // of its children, and waiting for one ends in an error instead of a status; the hub must not
  // take that for a dialog that failed.
  options.ignoreChildExitSignal = true;
  Subprocess hub(options);
  hub.RemainingStdout(10s);
  EXPECT_EQ(hub.Wait(10s), 0);
  EXPECT_EQ(ReadFile(home / "shown"), "shown\n");
  EXPECT_EQ(hub.Stderr().find("Zelmora MCP hub\n"), std::string::npos) << "shown by the dialog, not on stderr";
}

}  // namespace

namespace {

// The redirection creates the args file even when there are no arguments, so the file's absence
// shows that the program was never run.
const char* const kRecordArgs = "for a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done > \"$HOME/args\"\nexit 0\n";

TEST_F(HubOnADesktop, ZenityIsToldTheTextIsNoMarkup) {
  InstallDialog("zenity", kRecordArgs);
  RunByHand();
  // By default zenity reads its text as markup, in which a path containing & or < would be garbled
  // or rejected; --no-markup has it shown as it stands.
  EXPECT_EQ(ReadFile(home / "args"),
            "--info\n--\n--no-markup\n--\n--title\n--\nZelmora MCP hub\n--\n--text\n--\n" + NotStartedByHandText() +
                "\n--\n");
}

TEST_F(HubOnADesktop, WithoutAnyDialogProgramTheTextGoesToStandardError) {
  // Installed only for the PATH and DISPLAY that come with it: there is a desktop, but no dialog
  // program under a name the hub would look for.
  InstallDialog("unrelated", "exit 0\n");
  std::string err = RunByHand();
  EXPECT_NE(err.find("Zelmora MCP hub\n\n" + NotStartedByHandText() + "\n"), std::string::npos) << err;
}

TEST_F(HubOnADesktop, XmessageIsUsedOnlyWithAnX11Display) {
  InstallDialog("xmessage", kRecordArgs);
  // Has to follow InstallDialog, which sets DISPLAY. What remains is a desktop with Wayland only,
  // where xmessage, an X11 program, has no display to open.
  env.erase("DISPLAY");
  env["WAYLAND_DISPLAY"] = "wayland-7";
  std::string err = RunByHand();
  EXPECT_FALSE(std::filesystem::exists(home / "args"));
  EXPECT_NE(err.find("Zelmora MCP hub\n\n" + NotStartedByHandText() + "\n"), std::string::npos) << err;
}

}  // namespace
