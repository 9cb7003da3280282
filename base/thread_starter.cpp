#include "base/thread_starter.h"

#include <system_error>
#include <utility>

namespace orbilet {

ThreadStarter systemThreads() {
  return [](std::function<void()> work) -> Expected<std::thread> {
    try {
      return std::thread(std::move(work));
    } catch (const std::system_error& e) {
      return Error(e.code().message());
    }
  };
}

}  // namespace orbilet
