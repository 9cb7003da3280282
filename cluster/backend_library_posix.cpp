#include "cluster/backend_library_posix.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "base/no_destructor.h"

namespace orbilet {
namespace {

struct Opened {
  const OrbiletHttpBackend* table = nullptr;
  std::string failure;
};

Opened open() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return {nullptr, std::string("Could not find the folder of ") + httpBackendFile +
                         " (the program's own): /proc/self/exe: " + error.message()};
  }
  const std::string path = (program.parent_path() / httpBackendFile).string();
  const std::string context = "Could not load the cluster's HTTP backend " + path + ": ";
  // Bound now, so that a library that lacks a function fails here and not
  // at the first claim; its own names stay out of the program's.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return {nullptr, context + ::dlerror()};
  auto entry = reinterpret_cast<OrbiletHttpBackendEntry>(::dlsym(library, httpBackendEntry));
  if (entry == nullptr) return {nullptr, context + ::dlerror()};
  const OrbiletHttpBackend* table = entry();
  if (table == nullptr || table->abiVersion != orbiletHttpAbiVersion) {
    return {nullptr, context + "it is of another build (its table is version " +
                         (table == nullptr ? std::string("none") : std::to_string(table->abiVersion)) +
                         ", this program's " + std::to_string(orbiletHttpAbiVersion) + ")"};
  }
  return {table, ""};
}

}  // namespace

Expected<const OrbiletHttpBackend*> httpBackend() {
  // Never destroyed, as the library is never closed: claims of detached runs
  // may go on while the process ends.
  static const NoDestructor<Opened> opened(open());
  if (opened->table == nullptr) return Error(opened->failure);
  return opened->table;
}

}  // namespace orbilet
