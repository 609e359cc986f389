#include "hostio/shared_library.h"

#include <dlfcn.h>

namespace tavrel::hostio {

SharedLibrary::SharedLibrary(const char* soname) {
  // Its own symbols stay its own: nothing else in the process binds to them by accident.
  handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = dlerror();
    error_ = why ? why : std::string("cannot load ") + soname;
  }
}

void* SharedLibrary::symbol(const char* name) {
  if (!handle_) return nullptr;
  dlerror();
  void* address = dlsym(handle_, name);
  if (!address && error_.empty()) error_ = std::string("no ") + name + " in the library";
  return address;
}

}  // namespace tavrel::hostio
