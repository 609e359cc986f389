// A shared library opened when it is first needed rather than when the program starts: a
// render to a WAV file never maps SDL and the sound servers, window systems and codecs it
// pulls in, nor libsndfile's codecs or the resampler.
#pragma once

#include <string>

namespace tavrel::hostio {

class SharedLibrary {
 public:
  // Opens the library by its ABI name (soname); loaded() says whether that worked. The
  // library stays mapped for the rest of the process: a sound library may keep threads.
  explicit SharedLibrary(const char* soname);
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  // Why it did not load, or the first entry point that was missing.
  const std::string& error() const { return error_; }

  // Sets `entry` to the library's function `name`; false (and error() set) when missing.
  template <typename Function>
  bool bind(Function*& entry, const char* name) {
    entry = reinterpret_cast<Function*>(symbol(name));
    return entry != nullptr;
  }

 private:
  void* symbol(const char* name);
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace tavrel::hostio
