// A shared library opened at run time rather than linked: large optional
// dependencies (the HTTP stack, the keychain) then cost nothing at start and
// are loaded by the first call that needs them.
#pragma once

#include <string>
#include <type_traits>

#include "common/result.h"

namespace nv {

class SharedLibrary {
 public:
  // Opens `name` as the dynamic loader finds it (e.g. "libcurl.so.4"), binding
  // every symbol now so a broken library fails here rather than mid-call.
  // The error is the loader's description, which names the library.
  // The code stays mapped for the life of the process even once the handle
  // is closed: such libraries start threads and register exit handlers of
  // their own, so unloading them is never safe.
  static Result<SharedLibrary> open(const std::string& name);

  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // The library's name as it was opened.
  const std::string& name() const { return name_; }

  // The function `symbol` (looked up in the library and the libraries it
  // depends on) as a pointer of type F, or an error naming the library and
  // the symbol.
  template <class F>
  Result<F> function(const char* symbol) const {
    static_assert(std::is_pointer_v<F> && std::is_function_v<std::remove_pointer_t<F>>,
                  "F must be a function pointer type");
    auto address = find(symbol);
    if (!address.ok()) return address.error();
    return reinterpret_cast<F>(*address);
  }

  // Sets `target` to the function `symbol` unless an earlier bind on the same
  // `status` failed; the first failure is kept in `status`. Lets a table of
  // functions be filled in one pass and checked once.
  template <class F>
  void bind(F& target, const char* symbol, Status& status) const {
    if (!status.ok()) return;
    auto found = function<F>(symbol);
    if (found.ok()) {
      target = *found;
    } else {
      status = found.error();
    }
  }

 private:
  SharedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  Result<void*> find(const char* symbol) const;
  void close();

  void* handle_ = nullptr;
  std::string name_;
};

}  // namespace nv
