// The scheduler of continuations run where their task ends, on the HTTP library's pool threads.
#include "wire/inline_continuation.h"

#ifndef _WIN32
#include <pplx/threadpool.h>
#endif

namespace wire {

#ifdef _WIN32

const pplx::task_options& WhereItEnds() {
  static const pplx::task_options* options = new pplx::task_options();
  return *options;
}

#else

namespace {

// Continuations nested in place on one thread at most: a probe's end runs its record, the
// discovery's end and the call's start in place, a call's end its answer's few steps.
constexpr int kMostNestedInPlace = 16;

thread_local int nestedInPlace = 0;

bool OnLibraryPoolThread() {
  return crossplat::threadpool::shared_instance().service().get_executor().running_in_this_thread();
}

class WhereItEndsScheduler final : public pplx::scheduler_interface {
 public:
  void schedule(pplx::TaskProc_t proc, void* parameter) override {
    if (nestedInPlace >= kMostNestedInPlace || !OnLibraryPoolThread()) {
      pplx::get_ambient_scheduler()->schedule(proc, parameter);
      return;
    }
    ++nestedInPlace;
    struct Unnest {
      ~Unnest() { --nestedInPlace; }
    } unnest;
    proc(parameter);
  }
};

}  // namespace

const pplx::task_options& WhereItEnds() {
  // Never destroyed: continuations may still be scheduled while the process ends.
  static const pplx::task_options* options =
      new pplx::task_options(pplx::scheduler_ptr(std::make_shared<WhereItEndsScheduler>()));
  return *options;
}

#endif

}  // namespace wire
