// The trace file: its encoding, markers, line format, rotation and cross-process lock name,
// and the echo of every message on standard error.
#include <gtest/gtest.h>

#include <functional>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>
#include <unistd.h>

#include "platform/named_mutex.h"
#include "platform/process.h"
#include "support/output_capture.h"
#include "support/subprocess.h"
#include "trace/text.h"
#include "trace/trace.h"

using namespace testsupport;

namespace {

// Checks the text of trace lines, archive names, lock names and the file limit through plain
// functions, then drives TraceLog against real files in a temporary folder. Start writes the begin
// marker, Write adds a line and End the end marker; the tests read the file back as raw bytes or
// converted to UTF-8. Rotation depends on the size of the live file, so those tests replace it
// with one of a chosen size between calls. Others hold the lock, leave text cut short or write
// from several threads. The byte order mark FF FE turns into EF BB BF in converted text, so both
// forms appear below.
const std::string kBom = "\xFF\xFE";

TEST(TraceTimestamp, IsDayFirstWithThreeDigitMilliseconds) {
  // The values run from year down to millisecond. As 19 can only be a day, a swap of day and month
  // would show.
  platform::LocalTime t{2026, 12, 19, 5, 4, 33, 7};
  EXPECT_EQ(TraceTimestamp(t, true), "19/12/2026 05:04:33 007");
  EXPECT_EQ(TraceTimestamp(t, false), "19/12/2026 05:04:33");
  // A year below 1000 is padded to four digits, so the columns keep their width.
  EXPECT_EQ(TraceTimestamp({999, 1, 2, 23, 59, 59, 999}, true), "02/01/0999 23:59:59 999");
  EXPECT_EQ(TraceTimestamp({2027, 10, 31, 0, 0, 0, 0}, true), "31/10/2027 00:00:00 000");
}

TEST(TraceLine, HasItsFieldsInOrderWithTabsAndCrLf) {
  platform::LocalTime t{2026, 12, 19, 5, 4, 33, 7};
  // The first argument picks the thread mark, false for (T) and true for (M); the process number
  // and the thread number follow it.
  EXPECT_EQ(FormatTraceLine(false, 4312, 9876, t, "Tray", "Run", "this hub shows the tray icon"),
            "[ ZELMORAMCPHUB - (T) - 4312 - 9876]\t[19/12/2026 05:04:33 007]\tTray::Run --\tthis hub shows the tray "
            "icon\r\n");
  // An empty message still leaves the last tab and the line end in place. The largest 32-bit
  // thread number must print unsigned, not as -1.
  EXPECT_EQ(FormatTraceLine(true, 1, 4294967295u, t, "Hub", "Start", ""),
            "[ ZELMORAMCPHUB - (M) - 1 - 4294967295]\t[19/12/2026 05:04:33 007]\tHub::Start --\t\r\n");
}

// Number 0 means the live file, whose path comes back unchanged. Otherwise the number goes in
// before the last dot of the file name, or at the end if there is none. Dots in folder names do
// not count, and both kinds of slash end a folder: "/s/a.b/trace" gives "/s/a.b/trace.1". A
// leading dot is treated like any other, so ".hidden" gives ".1.hidden".
TEST(TraceArchiveName, InsertsTheNumberBeforeTheExtensionOfTheFileName) {
  struct Case {
    const char* path;
    int n;
    const char* name;
  } cases[] = {
      {"/s/Zelmora/ZelmoraMCPHubTrace.log", 0, "/s/Zelmora/ZelmoraMCPHubTrace.log"},
      {"/s/Zelmora/ZelmoraMCPHubTrace.log", 1, "/s/Zelmora/ZelmoraMCPHubTrace.1.log"},
      {"/s/Zelmora/ZelmoraMCPHubTrace.log", 24, "/s/Zelmora/ZelmoraMCPHubTrace.24.log"},
      {"/s/a.b/trace", 1, "/s/a.b/trace.1"},
      {"/s/a.b/trace", 2, "/s/a.b/trace.2"},
      {"C:\\a.b\\trace", 1, "C:\\a.b\\trace.1"},
      {"/s/trace", 3, "/s/trace.3"},
      {"/s/x.tar.gz", 1, "/s/x.tar.1.gz"},
      {"/s/.hidden", 1, "/s/.1.hidden"},
      {"trace.", 1, "trace.1."},
      {"noslash.log", 5, "noslash.5.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(TraceArchiveName(c.path, c.n), c.name) << c.path << " " << c.n;
}

TEST(TraceMutexName, IsTheFnv1aOfTheUtf16PathBetweenFixedParts) {
  // With no input the result is the starting value of 64-bit FNV-1a.
  EXPECT_EQ(Fnv1a64OfUtf16(""), 14695981039346656037ULL);
  // The hash runs over UTF-16 bytes, low byte first: "a" feeds in 61 and then 00, so the result
  // differs from that of the single byte 61.
  EXPECT_EQ(Fnv1a64OfUtf16("a"), 620337896427418084ULL);
  EXPECT_EQ(Fnv1a64OfUtf16("\xC3\xA9"), 750432112251609004ULL);
  // The lock name follows from the path alone, so hubs tracing to the same path arrive at the same
  // lock without any other agreement. A change to the hash or to the fixed parts would leave two
  // builds of the hub writing to one file under different locks.
  EXPECT_EQ(TraceMutexName("/tmp/Trace.log"), "zelmoraTrace-4894003528406504127-c07fae25-7f03-4348-ad2e-2777a0dc258e");
  EXPECT_EQ(TraceMutexName("/home/u/.local/state/Zelmora/ZelmoraMCPHubTrace.log"),
            "zelmoraTrace-10085685303780496713-c07fae25-7f03-4348-ad2e-2777a0dc258e");
}

TEST(TraceMutexName, PathsDifferingOnlyInCaseDiffer) {
  EXPECT_EQ(TraceMutexName("/tmp/trace.log"), "zelmoraTrace-4460611891019419743-c07fae25-7f03-4348-ad2e-2777a0dc258e");
  // On a file system that tells case apart these are two files, so they need two locks.
  EXPECT_NE(TraceMutexName("/tmp/trace.log"), TraceMutexName("/tmp/Trace.log"));
}

// A number is read from the start of the text, so "10x" gives 10 and " 7" gives 7. What reads as
// zero or less, including text without digits, falls back to 25.
TEST(MaxTraceFiles, NonPositiveOrMissingNumbersGive25) {
  struct Case {
    const char* setting;
    int files;
  } cases[] = {{"", 25},   {"0", 25},   {"-3", 25}, {"abc", 25}, {"10x", 10},
               {"1", 1},   {" 7", 7},   {"+2", 2},  {"25", 25},  {"-0", 25}};
  for (const auto& c : cases) EXPECT_EQ(ParseMaxTraceFiles(c.setting), c.files) << c.setting;
}

TEST(MaxTraceFiles, AHugeNumberIsCappedSoRotationStaysQuick) {
  EXPECT_EQ(ParseMaxTraceFiles("2147483647"), 1000);
  // This number is too big even for 64 bits. It has to be held at a maximum before the cap
  // applies, as a wrapped value could come out negative and give 25.
  EXPECT_EQ(ParseMaxTraceFiles("99999999999999999999999"), 1000);
}

// A trace on a path of the test's own, with its named mutex in a private runtime folder.
class TraceFile : public ::testing::Test {
 protected:
  // The order of the members matters: env and path use dir, and trace comes last so that it is
  // destroyed first, while its folder still exists.
  TempDir dir;
  ScopedEnvironment env{{{"XDG_RUNTIME_DIR", dir / "run"}}};
  std::string path = dir / "ZelmoraMCPHubTrace.log";
  TraceLog trace;

  // create_directories leaves the mode to the umask, so chmod sets it exactly: the folder is open
  // to its owner only.
  void SetUp() override { std::filesystem::create_directories(dir / "run"), ::chmod((dir / "run").c_str(), 0700); }
  std::string Bytes(const std::string& p) const { return ReadFile(p); }
  std::string Text(const std::string& p) const { return Utf16LeToUtf8(ReadFile(p)); }
  std::string Text() const { return Text(path); }
  // Makes the live file a sparse file of exactly size bytes.
  void MakeFileOfSize(const std::string& p, off_t size) {
    // truncate needs an existing file, so an empty one is written first; this also discards
    // whatever the file held.
    WriteFile(p, "");
    // Growing a file this way writes no data; the added part reads as zeros, which makes files
    // beyond 50 MiB cheap. A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_EQ(::truncate(p.c_str(), size), 0);
  }
  // Splits at CR LF only, so a lone CR or LF stays inside its line. Text after the last CR LF is
  // left out, and a byte order mark stays at the front of the first line.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t crlf; (crlf = text.find("\r\n", start)) != std::string::npos; start = crlf + 2)
      lines.push_back(text.substr(start, crlf - start));
    return lines;
  }
};

TEST_F(TraceFile, StartsWithBomAndBeginMarkerAndEndsWithEndMarker) {
  trace.Start(path, 25);
  trace.Write("Hub", "Start", "first");
  trace.End();
  std::string bytes = Bytes(path);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), kBom);
  EXPECT_EQ(bytes.find(kBom, 2), std::string::npos) << "only the first append of a file carries the mark";
  std::string text = Text();
  // Describes the entire file: the mark, a blank line, the begin marker, one line, the end marker
  // with its leading space, and a closing blank line. Markers carry no milliseconds, lines do.
  std::regex whole(
      "\xEF\xBB\xBF\r\n\\*\\*\\* BEGIN AT \\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d \\*\\*\\*\r\n"
      "\\[ ZELMORAMCPHUB - \\(M\\) - (\\d+) - (\\d+)\\]\t\\[\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d \\d{3}\\]\t"
      "Hub::Start --\tfirst\r\n"
      " \\*\\*\\* END AT \\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d \\*\\*\\*\r\n\r\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, whole)) << text;
  EXPECT_EQ(m[1].str(), std::to_string(::getpid()));
  EXPECT_EQ(m[2].str(), std::to_string(platform::CurrentThreadId()));
}

TEST_F(TraceFile, AnAppendToAnEmptiedFileStartsWithTheBomAgain) {
  trace.Start(path, 25);
  // Start has already written the mark and this removes it. A log that merely remembered having
  // written it, without looking at the file, would leave the file without one.
  WriteFile(path, "");
  trace.Write("Hub", "Request", "after emptying");
  std::string bytes = Bytes(path);
  EXPECT_EQ(bytes.substr(0, 2), kBom);
  EXPECT_NE(Text().find("Hub::Request --\tafter emptying\r\n"), std::string::npos);
}

TEST_F(TraceFile, LinesOfOtherThreadsCarryT) {
  trace.Start(path, 25);
  // Joining before the next Write fixes the order of the two lines, which the indexes below rely
  // on.
  std::thread([this] { trace.Write("Tray", "Run", "from another thread"); }).join();
  trace.Write("Hub", "Exit", "from the main thread");
  auto lines = Lines(Text());
  ASSERT_EQ(lines.size(), 4u);  // blank, begin marker, two lines
  EXPECT_NE(lines[2].find(" - (T) - "), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(" - (M) - "), std::string::npos) << lines[3];
}

TEST_F(TraceFile, LineBreaksInTheMessageBecomeSpacesButComponentAndAreaStay) {
  trace.Start(path, 25);
  trace.Write("Hu\rb", "Ar\nea", "one\r\ntwo\nthree\rfour");
  std::string text = Text();
  // CR and LF are replaced one by one, so the CR LF after "one" leaves two spaces, while a lone LF
  // or CR leaves one.
  EXPECT_NE(text.find("]\tHu\rb::Ar\nea --\tone  two three four\r\n"), std::string::npos) << text;
}

TEST_F(TraceFile, NonAsciiTextIsWrittenAsUtf16) {
  trace.Start(path, 25);
  trace.Write("Hub", "Client", "started by caf\xC3\xA9 \xF0\x9F\x98\x80");
  std::string bytes = Bytes(path);
  // The bytes of é, the blank and the two surrogates of the emoji, low byte first. The explicit
  // length of 8 is needed because the literal contains NULs.
  EXPECT_NE(bytes.find(std::string("\xE9\x00 \x00\x3D\xD8\x00\xDE", 8)), std::string::npos);
}

TEST_F(TraceFile, EveryMessageIsEchoedOnStandardErrorButNoMarker) {
  // Made before Start, so that a marker sent to standard error would be caught as well.
  OutputCapture capture;
  trace.Start(path, 25);
  trace.Write("Hub", "Start", "line one\r\nand two");
  trace.Write("Hub", "Start", "caf\xC3\xA9");
  trace.End();
  // The echo has only the program name and the message, in UTF-8 with a plain LF. Breaks inside
  // the message are already spaces here, so one message stays one line.
  EXPECT_EQ(capture.Text(), "ZelmoraMCPHub: line one  and two\nZelmoraMCPHub: caf\xC3\xA9\n");
}

TEST_F(TraceFile, BeforeStartTextGoesOnlyToStandardError) {
  OutputCapture capture;
  trace.Write("Hub", "Start", "early");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(capture.Text(), "ZelmoraMCPHub: early\n");
}

TEST_F(TraceFile, WithoutAPathFileTracingStaysOff) {
  OutputCapture capture;
  // An empty path switches off the file only; the echo goes on.
  trace.Start("", 25);
  trace.Write("Hub", "Start", "echo only");
  trace.End();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // just run/
  EXPECT_EQ(capture.Text(), "ZelmoraMCPHub: echo only\n");
}

TEST_F(TraceFile, WithoutASafeRuntimeFolderFileTracingStaysOff) {
  // A lock folder open to others is refused as a place for the trace's lock.
  std::filesystem::create_directories(dir / "run/Zelmora");
  ::chmod((dir / "run/Zelmora").c_str(), 0755);
  // SetUp gave the runtime folder itself mode 0700. Only the Zelmora folder inside it is too open,
  // and that alone keeps the trace file from being created.
  trace.Start(path, 25);
  trace.Write("Hub", "Start", "lost");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(TraceFile, ARefusedRuntimeFolderIsToldOnceOnStandardErrorWithItsReason) {
  struct Case {
    const char* name;
    std::function<bool(const std::string& folder)> make;  // false: cannot be made here
    std::string reason;
  };
  const Case cases[] = {
      {"open to others", [](const std::string& f) { return std::filesystem::create_directories(f) &&
                                                           ::chmod(f.c_str(), 0755) == 0; },
       "it is open to other users (mode 0755)"},
      {"a symbolic link", [this](const std::string& f) {
         // The link's target is a private folder that would pass by itself, so the refusal can
         // only come from the link.
         std::filesystem::create_directories(dir / "elsewhere");
         ::chmod((dir / "elsewhere").c_str(), 0700);
         return ::symlink((dir / "elsewhere").c_str(), f.c_str()) == 0; },
       "it is a symbolic link"},
      {"not a folder", [](const std::string& f) { WriteFile(f, ""); return true; }, "it is not a folder"},
      {"another user's", [](const std::string& f) { return std::filesystem::create_directories(f) &&
                                                           ::chmod(f.c_str(), 0700) == 0 &&
                                                           ::chown(f.c_str(), 65534, 65534) == 0; },
       "it belongs to another user"},
  };
  for (const auto& c : cases) {
    std::string folder = dir / "run/Zelmora";
    // Clears the name for the next case. For a symbolic link this removes the link, not the folder
    // it leads to.
    std::filesystem::remove_all(folder);
    if (!c.make(folder)) continue;  // another user's folder needs root
    OutputCapture capture;
    // A fresh log for each case, because a log tells its refusal once: below, the notice from
    // Start stands a single time ahead of the echoed line.
    TraceLog log;
    log.Start(path, 25);
    log.Write("Hub", "Start", "lost");
    EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
    EXPECT_EQ(capture.Text(), "ZelmoraMCPHub: tracing to " + path + " is off: its lock cannot be kept in " + folder +
                                  ": " + c.reason + "\nZelmoraMCPHub: lost\n")
        << c.name;
  }
}

TEST_F(TraceFile, LinesAfterTheEndMarkerStillLand) {
  trace.Start(path, 25);
  trace.End();
  trace.Write("Hub", "Exit", "late");
  std::string text = Text();
  EXPECT_LT(text.find(" *** END AT "), text.find("Hub::Exit --\tlate\r\n"));
}

// The file is shared by every hub of the user: while another holder has its lock (the test
// stands for another hub), a line waits for its turn without keeping the tracing thread, and
// lands once the lock is free.
TEST_F(TraceFile, ALineWaitsForTheLockAnotherHolderHasAndLandsOnceItIsFree) {
  trace.Start(path, 25);
  // Built from the same name as the log's own lock, so holding it shuts the log out of the file.
  auto otherHub = platform::NamedMutex::Create(TraceMutexName(path));
  ASSERT_TRUE(otherHub);
  ASSERT_EQ(otherHub->Wait(5000), platform::NamedMutex::WaitResult::Acquired);
  // This thread gives the lock back only further down, so a Write that waited for it without limit
  // would never return.
  trace.Write("Hub", "Request", "while the lock is held elsewhere");
  EXPECT_EQ(Text().find("while the lock is held elsewhere"), std::string::npos)
      << "a line was appended while another holder had the lock";
  otherHub->Release();
  // The waiting line is appended at some later moment, so the file is read only after Flush
  // reports success, with ten seconds as its deadline.
  ASSERT_TRUE(trace.Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_NE(Text().find("Hub::Request --\twhile the lock is held elsewhere\r\n"), std::string::npos);
}

TEST_F(TraceFile, BeginMarkerRotatesOnlyAFileLargerThanOneMebibyte) {
  // Exactly 1024 * 1024 bytes: the limit itself does not rotate, and the marker is appended to the
  // file.
  MakeFileOfSize(path, 1048576);
  trace.Start(path, 25);
  EXPECT_FALSE(std::filesystem::exists(dir / "ZelmoraMCPHubTrace.1.log"));
  EXPECT_GT(std::filesystem::file_size(path), 1048576u);

  TraceLog second;
  // One byte over the limit. A second log is used because the begin marker, written by Start, is
  // what applies this smaller limit.
  MakeFileOfSize(path, 1048577);
  second.Start(path, 25);
  // The archive has kept its exact size, so the file was moved away before the marker was written.
  EXPECT_EQ(std::filesystem::file_size(dir / "ZelmoraMCPHubTrace.1.log"), 1048577u);
  std::string text = Text();
  // Three bytes for the mark in UTF-8, then 15 characters for CR LF and "*** BEGIN AT ".
  EXPECT_EQ(text.substr(0, 3 + 15), "\xEF\xBB\xBF\r\n*** BEGIN AT ") << "the new live file gets the mark";
}

TEST_F(TraceFile, LinesAndEndMarkerRotateOnlyPastFiftyMebibytes) {
  trace.Start(path, 25);
  // 50 * 1024 * 1024 bytes, again exactly at the limit. The file is swapped after Start, so Write
  // must look at its present size.
  MakeFileOfSize(path, 52428800);
  trace.Write("Hub", "Request", "not rotated");
  EXPECT_FALSE(std::filesystem::exists(dir / "ZelmoraMCPHubTrace.1.log"));

  MakeFileOfSize(path, 52428801);
  trace.Write("Hub", "Request", "rotated");
  EXPECT_EQ(std::filesystem::file_size(dir / "ZelmoraMCPHubTrace.1.log"), 52428801u);
  auto lines = Lines(Text());
  // A rotation caused by a line writes no begin marker: the new file holds just the mark and that
  // line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_NE(lines[0].find("Hub::Request --\trotated"), std::string::npos);

  MakeFileOfSize(path, 52428801);
  trace.End();
  // The second rotation has moved the first archive from 1 to 2, and the live file has taken
  // number 1.
  EXPECT_EQ(std::filesystem::file_size(dir / "ZelmoraMCPHubTrace.2.log"), 52428801u);
  EXPECT_EQ(Text().substr(0, 3 + 12), "\xEF\xBB\xBF *** END AT ");
}

// A rotation past 50 MiB with as many files kept as the setting says: the live file becomes
// archive 1, every archive moves up one, the one that would pass the count is dropped (missing
// ones are skipped), and a fresh live file takes the line.
TEST_F(TraceFile, RotationShiftsTheArchivesItKeepsAndDropsTheRest) {
  constexpr uintmax_t kFull = 52428801;
  const std::string live = "the live file";  // stands for the file rotated away
  struct Case {
    const char* what;
    // The live file is included in this count: 25 means archives 1 to 24, 3 means archives 1 and
    // 2, and 1 means no archive.
    int filesKept;
    std::vector<int> archivesBefore;              // each holds "archive <n>"
    std::map<int, std::string> archivesAfter;     // number -> content; every other number is absent
  } cases[] = {
      {"every archive shifts and the oldest goes", 25, {1, 2, 3, 22, 23, 24},
       {{1, live}, {2, "archive 1"}, {3, "archive 2"}, {4, "archive 3"}, {23, "archive 22"}, {24, "archive 23"}}},
      {"a missing archive is skipped, the last kept deleted", 3, {2}, {{1, live}}},
      {"with one file kept the live file is deleted", 1, {}, {}},
  };
  int folder = 0;
  for (const auto& c : cases) {
    std::string casePath = dir / ("case" + std::to_string(++folder));
    std::filesystem::create_directories(casePath);
    casePath += "/ZelmoraMCPHubTrace.log";
    TraceLog log;
    log.Start(casePath, c.filesKept);
    // The archives are put in place after Start and before the file grows, so that the one Write
    // below causes the only rotation.
    for (int n : c.archivesBefore) WriteFile(TraceArchiveName(casePath, n), "archive " + std::to_string(n));
    MakeFileOfSize(casePath, kFull);
    log.Write("Hub", "Request", "fresh");
    // Looks beyond 24, the highest number kept in these cases, so that an archive shifted too far
    // would show.
    for (int n = 1; n <= 26; ++n) {
      auto expected = c.archivesAfter.find(n);
      std::string archive = TraceArchiveName(casePath, n);
      if (expected == c.archivesAfter.end()) {
        EXPECT_FALSE(std::filesystem::exists(archive)) << c.what << ": archive " << n;
      } else if (expected->second == live) {
        // The file rotated away is sparse and has no text to compare, so its size identifies it.
        EXPECT_TRUE(std::filesystem::exists(archive) && std::filesystem::file_size(archive) == kFull)
            << c.what << ": archive " << n;
      } else {
        EXPECT_EQ(ReadFile(archive), expected->second) << c.what << ": archive " << n;
      }
    }
    auto lines = Lines(Text(casePath));
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_NE(lines[0].find("Hub::Request --\tfresh"), std::string::npos) << c.what;
  }
}

TEST_F(TraceFile, ArchivesOfAPathWithoutExtensionGetTheNumberAppended) {
  std::filesystem::create_directories(dir / "a.b");
  std::string p = dir / "a.b/trace";
  trace.Start(p, 25);
  MakeFileOfSize(p, 52428801);
  trace.Write("Hub", "Request", "x");
  // The dot in the folder name must not be taken for an extension, or the archive's path would
  // lead into another folder.
  EXPECT_TRUE(std::filesystem::exists(dir / "a.b/trace.1"));
}

// A full disk stops a write part way: the file then ends inside a line, maybe inside a
// character. The next hub's begin marker, and the next line of any hub, start on a line of their
// own, and the text after the cut reads as UTF-16 again.
TEST_F(TraceFile, TextAfterALineCutShortStartsOnAFreshLine) {
  const std::string line = "[ ZELMORAMCPHUB - (T) - 7 - 8]\t[19/12/2026 05:04:33 007]\tHub::Request --\tcut here";
  const std::string whole = text::Utf16LeBytes(line + "\r\n");
  // The full line without its CR LF, in whole UTF-16 units. The second case drops one more byte
  // and leaves half of the final "e".
  const std::string cut = text::Utf16LeBytes(line);
  struct Case {
    const char* name;
    std::string left;      // the bytes the file holds after the BOM
    std::string expected;  // its text once read, up to the begin marker
  } cases[] = {
      {"cut between characters", cut, line + "\r\n"},
      {"cut inside a character", cut.substr(0, cut.size() - 1), line + "\r\n"},
      {"cut between CR and LF", text::Utf16LeBytes(line + "\r"), line + "\r\r\n"},
      {"whole line", whole, line + "\r\n"},
      {"nothing after the mark", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, kBom + c.left);
    TraceLog next;
    next.Start(path, 25);
    next.Write("Hub", "Request", "after the cut");
    std::string text = Text();
    ASSERT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
    // The marker brings a CR LF of its own, so the search stops there, and what lies between the
    // mark and this point is the old text with its repair.
    size_t begin = text.find("\r\n*** BEGIN AT ");
    ASSERT_NE(begin, std::string::npos) << text;
    EXPECT_EQ(text.substr(3, begin - 3), c.expected);
    // Skips the marker's own CR LF, which would otherwise count as an empty first line.
    auto lines = Lines(text.substr(begin + 2));
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_EQ(lines[0].substr(0, 13), "*** BEGIN AT ");
    EXPECT_NE(lines[1].find("Hub::Request --\tafter the cut"), std::string::npos) << lines[1];
  }
}

TEST_F(TraceFile, ALineAfterAnotherHubsCutTextStartsOnAFreshLine) {
  trace.Start(path, 25);
  // Another hub's write, stopped part way by a full disk.
  {
    std::ofstream cut(path, std::ios::binary | std::ios::app);
    // 33 bytes are 16 characters, "[ ZELMORAMCPHUB ", and half of the next. The enclosing block
    // closes the stream, so the bytes are in the file before the next Write.
    cut << text::Utf16LeBytes("[ ZELMORAMCPHUB - (T) - 7 - 8]\t[19/12/2026 05:04:33 007]\tHub::Req").substr(0, 33);
  }
  trace.Write("Hub", "Request", "next line");
  auto lines = Lines(Text());
  // The blank line, the begin marker, the cut text and the new line. Three would mean that the new
  // line was joined to the cut text.
  ASSERT_EQ(lines.size(), 4u) << Text();
  EXPECT_EQ(lines[2].substr(0, 16), "[ ZELMORAMCPHUB ");
  EXPECT_NE(lines[3].find("]\tHub::Request --\tnext line"), std::string::npos) << lines[3];
  EXPECT_EQ(lines[3].substr(0, 16), "[ ZELMORAMCPHUB ");
}

TEST_F(TraceFile, ThreadsWritingAtOnceLoseAndInterleaveNoLine) {
  trace.Start(path, 25);
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i)
        trace.Write("Hub", "Request", "thread " + std::to_string(t) + " line " + std::to_string(i) + " end");
    });
  // Both the count and the order are checked on the finished file, so all writers must be done
  // before it is read.
  for (auto& t : threads) t.join();
  auto lines = Lines(Text());
  // Two lines from Start and 8 * 300 from the threads, 2402 in all; a lost line or a broken one
  // changes the count or fails the pattern below.
  ASSERT_EQ(lines.size(), 2u + kThreads * kLines);
  // The time stamp has 23 characters, as in "19/12/2026 05:04:33 007". The mark must be (T), since
  // none of the writers is the main thread.
  std::regex line("\\[ ZELMORAMCPHUB - \\(T\\) - \\d+ - \\d+\\]\t\\[[0-9/: ]{23}\\]\tHub::Request --\t"
                  "thread (\\d) line (\\d+) end");
  std::vector<int> next(kThreads, 0);
  for (size_t i = 2; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, line)) << lines[i];
    int t = std::stoi(m[1]);
    // next[t] is the line number due from thread t. Threads may mix freely, but the numbers of one
    // thread must run 0, 1, 2 and so on without a gap or a repeat.
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << "lines of one thread stay in order";
  }
}

}  // namespace
