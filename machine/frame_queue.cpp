#include "machine/frame_queue.h"

#include <algorithm>
#include <cstring>

namespace tavrel::machine {

void FrameQueue::pop(size_t frames) {
  head_ += 2 * std::min(frames, size());
  // Everything taken: the next frames start at the front again, where nothing need move.
  if (head_ == tail_) head_ = tail_ = 0;
}

int16_t* FrameQueue::room(size_t frames) {
  const size_t wanted = 2 * frames;
  if (capacity_ - tail_ >= wanted) return values_.get() + tail_;
  const size_t waiting = tail_ - head_;
  if (capacity_ >= waiting + wanted) {
    // Room enough once what waits moves down over what was taken.
    std::memmove(values_.get(), values_.get() + head_, waiting * sizeof(int16_t));
  } else {
    const size_t capacity = std::max(2 * capacity_, waiting + wanted);
    std::unique_ptr<int16_t[]> values(new int16_t[capacity]);
    if (waiting) std::memcpy(values.get(), values_.get() + head_, waiting * sizeof(int16_t));
    values_ = std::move(values);
    capacity_ = capacity;
  }
  head_ = 0;
  tail_ = waiting;
  return values_.get() + tail_;
}

}  // namespace tavrel::machine
