/*
 * Hands out blocks from one zero-filled host buffer and keeps the bookkeeping beside it, in a map
 * sorted by start paragraph. A block's key is its control paragraph, so the caller's pointer lies
 * one paragraph past it, and resize and release step back by one to find the entry. Nothing is
 * written to the control paragraph here, and a reused block keeps its old bytes.
 */
#include "machine/arena.h"

#include <cstdlib>
#include <cstring>

namespace tavrel::machine {

namespace {
constexpr uint32_t PARAGRAPH = 16;
}

Arena::Arena(uint32_t size_kb) : size_paragraphs_(size_kb * (1024 / PARAGRAPH)) {
  // calloc leaves untouched pages to the host, so a large arena costs only what is used.
  base_ = static_cast<uint8_t*>(std::calloc(size_paragraphs_ ? size_paragraphs_ : 1, PARAGRAPH));
}

Arena::~Arena() {
  std::free(base_);
}

void Arena::fail_allocation(uint64_t nth) {
  // The stored number is absolute: after 5 requests, an nth of 2 stores 7, so request 7 fails.
  fail_at_ = nth ? allocations_ + nth : 0;
}

void* Arena::allocate(uint32_t paragraphs) {
  ++allocations_;
  if (fail_at_ && allocations_ == fail_at_) {
    fail_at_ = 0;
    return nullptr;
  }
  // First fit over the gaps between blocks; every block needs one more paragraph for its
  // control block.
  uint64_t need = static_cast<uint64_t>(paragraphs) + 1;
  uint32_t gap_start = 0;
  for (const auto& [start, size] : blocks_) {
    // After a 4-paragraph block at 0 the gap starts at 5; a next block at 8 leaves 3, room for 2
    // paragraphs.
    if (start - gap_start >= need) break;
    gap_start = start + 1 + size;
  }
  if (gap_start + need > size_paragraphs_) return nullptr;
  blocks_.emplace(gap_start, paragraphs);
  paragraphs_in_use_ += paragraphs;
  return base_ + static_cast<size_t>(gap_start + 1) * PARAGRAPH;
}

bool Arena::owns(const void* pointer) const {
  auto* p = static_cast<const uint8_t*>(pointer);
  return p >= base_ && p < base_ + static_cast<size_t>(size_paragraphs_) * PARAGRAPH;
}

bool Arena::resize(void* block, uint32_t paragraphs) {
  if (!block || !owns(block)) return false;
  size_t offset = static_cast<size_t>(static_cast<uint8_t*>(block) - base_);
  if (offset % PARAGRAPH) return false;
  // The buffer's first byte gives offset 0, and the key wraps to 0xFFFFFFFF, which no block has.
  auto it = blocks_.find(static_cast<uint32_t>(offset / PARAGRAPH) - 1);
  if (it == blocks_.end()) return false;
  auto next = std::next(it);
  uint64_t limit = next == blocks_.end() ? size_paragraphs_ : next->first;
  if (static_cast<uint64_t>(it->first) + 1 + paragraphs > limit) return false;
  paragraphs_in_use_ = paragraphs_in_use_ - it->second + paragraphs;
  it->second = paragraphs;
  return true;
}

bool Arena::release(void* block) {
  if (!block || !owns(block)) return false;
  size_t offset = static_cast<size_t>(static_cast<uint8_t*>(block) - base_);
  if (offset % PARAGRAPH || offset < PARAGRAPH) return false;
  auto it = blocks_.find(static_cast<uint32_t>(offset / PARAGRAPH) - 1);
  if (it == blocks_.end()) return false;
  paragraphs_in_use_ -= it->second;
  blocks_.erase(it);
  return true;
}

}  // namespace tavrel::machine
