// The client's name as the hub window's title: recorded and traced once per new name.
#include <gtest/gtest.h>

#include "support/output_capture.h"
#include "tray/tray.h"

using namespace testsupport;

namespace {

// The recorded name lives as long as the process: start each case from a name of its own.
void StartFromFreshName(const char* name) {
  OutputCapture quiet;
  SetClientTitle(name);
}

TEST(SetClientTitle, RecordsANewNameAndTracesStartedByOnce) {
  StartFromFreshName(::testing::UnitTest::GetInstance()->current_test_info()->name());
  OutputCapture capture;
  SetClientTitle("Claude Code");
  SetClientTitle("Claude Code");
  EXPECT_EQ(ClientTitle(), "Claude Code");
  EXPECT_EQ(capture.Text(), "ZelmoraMCPHub: started by Claude Code\n");
}

TEST(SetClientTitle, AnEmptyNameChangesNothing) {
  StartFromFreshName(::testing::UnitTest::GetInstance()->current_test_info()->name());
  OutputCapture capture;
  SetClientTitle("Goose");
  SetClientTitle("");
  EXPECT_EQ(ClientTitle(), "Goose");
  EXPECT_EQ(capture.Text(), "ZelmoraMCPHub: started by Goose\n");
}

TEST(SetClientTitle, ComparesNamesCaseSensitively) {
  StartFromFreshName(::testing::UnitTest::GetInstance()->current_test_info()->name());
  OutputCapture capture;
  SetClientTitle("Cursor");
  SetClientTitle("cursor");
  SetClientTitle("Cursor");
  EXPECT_EQ(ClientTitle(), "Cursor");
  EXPECT_EQ(capture.Text(),
            "ZelmoraMCPHub: started by Cursor\nZelmoraMCPHub: started by cursor\nZelmoraMCPHub: started by Cursor\n");
}

TEST(SetClientTitle, ANameWithPercentSignsIsTracedAsItStands) {
  StartFromFreshName(::testing::UnitTest::GetInstance()->current_test_info()->name());
  OutputCapture capture;
  SetClientTitle("100% %s client");
  EXPECT_EQ(capture.Text(), "ZelmoraMCPHub: started by 100% %s client\n");
}

}  // namespace
