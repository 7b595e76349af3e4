// The main of the test programs (tests/main.cpp): GoogleTest's, and in the sanitizer build the
// leak check made before the program ends.
//
// Why before: at the end of a program the HTTP library's thread pool is destroyed with the other
// statics, and work it still had queued (the end of an exchange a test has already let go) is
// dropped with it, never run nor freed. The check at the process's exit, which comes after, would
// report that work as leaked. Made at the end of main, it sees the queued work still reachable
// from the pool and reports what the program itself lost.
#pragma once

namespace testsupport {

// Runs the tests selected by the command line; their result, after the leak check where there is one.
int RunTestsThenCheckLeaks(int argc, char** argv);

}  // namespace testsupport
