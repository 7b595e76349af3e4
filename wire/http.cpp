// What every route of the HTTP seam shares, whichever client sends: the budget of bodies still
// arriving, and the sizing of the HTTP library's pool of threads.
#include "wire/http.h"

#ifndef _WIN32
#include <pplx/threadpool.h>
#endif

#include <exception>

namespace wire {

const std::shared_ptr<BodyBudget>& BodyBudget::Shared() {
  static const auto* shared = new std::shared_ptr<BodyBudget>(std::make_shared<BodyBudget>(kMaxHeldBodyBytes));
  return *shared;  // never destroyed: exchanges may end during exit
}

bool BodyBudget::Take(size_t bytes) {
  size_t held = held_.load();
  do {
    if (bytes > cap_ || held > cap_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  size_t most = mostHeld_.load();
  while (most < held + bytes && !mostHeld_.compare_exchange_weak(most, held + bytes)) {
  }
  return true;
}

void BodyBudget::Give(size_t bytes) { held_.fetch_sub(bytes); }

bool SizeHttpThreadPool(size_t threads) {
#ifdef _WIN32
  (void)threads;
  return false;  // the library schedules on the system's thread pool there
#else
  try {
    crossplat::threadpool::initialize_with_threads(threads);
    return true;
  } catch (const std::exception&) {
    return false;
  }
#endif
}

}  // namespace wire
