#pragma once
// An object that is made and never destroyed, for what threads that nothing
// joins may still use while the process ends: static destructors run after
// main returns, while a detached thread goes on until the process is gone.

#include <new>
#include <type_traits>
#include <utility>

namespace orbilet {

// Holds a T built in place from the constructor's arguments; T's destructor
// never runs, and the holder's own is trivial, so a static holder registers
// nothing to run at exit.
template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  ~NoDestructor() = default;
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace orbilet
