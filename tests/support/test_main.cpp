// Running the tests, then the early leak check of the sanitizer build.
#include "support/test_main.h"

#include <gtest/gtest.h>

#include "support/sanitizers.h"

#if HUB_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

namespace testsupport {

int RunTestsThenCheckLeaks(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
#if HUB_ADDRESS_SANITIZER
  // Ends the process with the sanitizer's exit code when something leaked; the check at exit
  // does not run after it.
  __lsan_do_leak_check();
#endif
  return result;
}

}  // namespace testsupport
