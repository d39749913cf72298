/*
 * Wraps the dynamic loader. open loads a library with every symbol bound, find looks up one
 * symbol, and the handle is closed when the owner is destroyed or replaced by a move. A moved-from
 * owner holds a null handle and closes nothing.
 */
#include "common/shared_library.h"

#include <dlfcn.h>

#include <utility>

namespace nv {

namespace {

// The loader's own text names the library (and the symbol) concerned.
std::string last_loader_error(const std::string& fallback) {
  const char* text = ::dlerror();
  // dlerror returns null when the loader recorded no error, so the caller's fallback text is used
  // instead.
  return text != nullptr ? text : fallback;
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const std::string& name) {
  ::dlerror();  // drop any stale message so the one reported is ours
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) return make_error(last_loader_error(name + ": cannot be loaded"));
  return SharedLibrary(handle, name);
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), name_(std::move(other.name_)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

SharedLibrary::~SharedLibrary() {
  close();
}

void SharedLibrary::close() {
  if (handle_ != nullptr) ::dlclose(std::exchange(handle_, nullptr));
}

Result<void*> SharedLibrary::find(const char* symbol) const {
  if (handle_ == nullptr)
    return make_error(std::string("no library is open to find `") + symbol + "` in");
  ::dlerror();
  void* address = ::dlsym(handle_, symbol);
  if (address == nullptr) {
    return make_error(last_loader_error(name_ + ": undefined symbol: " + symbol));
  }
  return address;
}

}  // namespace nv
