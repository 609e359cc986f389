// Conventional memory: DOS memory blocks in 16-byte paragraphs, first fit, resized in place.
// Each block is preceded by a one-paragraph control block, as DOS keeps them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

namespace tavrel::machine {

class Arena {
 public:
  explicit Arena(uint32_t size_kb);
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // A block of `paragraphs` × 16 bytes, aligned to 16; nullptr when nothing fits or the
  // allocation was told to fail.
  void* allocate(uint32_t paragraphs);
  // Grows or shrinks a block where it stands; false when the block is unknown or the room
  // after it is taken.
  bool resize(void* block, uint32_t paragraphs);
  // Returns a block; unknown pointers and nullptr are ignored (false).
  bool release(void* block);

  uint32_t blocks_in_use() const { return static_cast<uint32_t>(blocks_.size()); }
  uint32_t paragraphs_in_use() const { return paragraphs_in_use_; }
  // Allocation requests made so far (failed ones included).
  uint64_t allocations() const { return allocations_; }
  // Makes the n-th allocation request from now fail (1 = the next); 0 cancels.
  void fail_allocation(uint64_t nth);
  bool owns(const void* pointer) const;
  uint32_t size_paragraphs() const { return size_paragraphs_; }

 private:
  uint8_t* base_ = nullptr;
  uint32_t size_paragraphs_ = 0;
  // start paragraph of the control block -> paragraphs of the block (without control block)
  std::map<uint32_t, uint32_t> blocks_;
  uint32_t paragraphs_in_use_ = 0;
  uint64_t allocations_ = 0;
  uint64_t fail_at_ = 0;
};

}  // namespace tavrel::machine
