// The real hub over its standard streams: transcripts of lines sent and the exact lines answered.
#include <gtest/gtest.h>

#include "support/subprocess.h"

using namespace testsupport;

namespace {

class HubSession : public ::testing::Test {
 protected:
  TempDir home;
  std::unique_ptr<Subprocess> hub;
  void StartHub() { hub = std::make_unique<Subprocess>(HubOptions(IsolatedEnvironment(home.path()))); }
};

TEST_F(HubSession, PingIsAnsweredAndEndOfInputExitsWithZero) {
  StartHub();
  hub->WriteLine(R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
  EXPECT_EQ(hub->ReadLine(), R"({"id":7,"jsonrpc":"2.0","result":{}})");
  hub->CloseStdin();
  EXPECT_EQ(hub->Wait(), 0);
}

}  // namespace
