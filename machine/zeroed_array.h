// A fixed-size array that starts as all zero bits, taken from calloc: a large one comes
// as fresh pages that the host only backs once they are written, so an emulated card's
// megabytes of DRAM or the 64 K port map cost only the parts in use.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

namespace tavrel::machine {

template <typename T>
class ZeroedArray {
  // All zero bits must be the value 0 (null for a pointer), with nothing to construct.
  static_assert(std::is_trivially_default_constructible_v<T> &&
                std::is_trivially_destructible_v<T>);

 public:
  // No array at all, until one is moved in.
  ZeroedArray() = default;
  explicit ZeroedArray(size_t count)
      : data_(static_cast<T*>(std::calloc(count ? count : 1, sizeof(T)))), size_(count) {
    if (!data_) throw std::bad_alloc();
  }

  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  size_t size() const { return size_; }
  T& operator[](size_t i) { return data_.get()[i]; }
  const T& operator[](size_t i) const { return data_.get()[i]; }

 private:
  struct Free {
    void operator()(T* p) const { std::free(p); }
  };
  std::unique_ptr<T, Free> data_;
  size_t size_ = 0;
};

}  // namespace tavrel::machine
