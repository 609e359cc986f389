// Stereo 16-bit frames (left, right interleaved) on their way from the one who makes them to
// the one who takes them: made straight into the room at the back, taken from the front,
// with no copy between. What waits moves only when the back runs out of room, and then it
// is what has not been taken yet, usually little.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tavrel::machine {

class FrameQueue {
 public:
  FrameQueue() = default;
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Frames waiting, and the first of them.
  size_t size() const { return (tail_ - head_) / 2; }
  bool empty() const { return tail_ == head_; }
  const int16_t* front() const { return values_.get() + head_; }
  // Takes `frames` (at most size()) from the front.
  void pop(size_t frames);
  // Room for `frames` frames at the back, for add() to make waiting once written. The
  // pointer holds until the next room() or clear().
  int16_t* room(size_t frames);
  // The first `frames` frames of the room just given wait now.
  void add(size_t frames) { tail_ += 2 * frames; }
  void clear() { head_ = tail_ = 0; }

 private:
  std::unique_ptr<int16_t[]> values_;
  size_t capacity_ = 0;  // values
  size_t head_ = 0;      // values before it are taken
  size_t tail_ = 0;      // values from it on are free
};

}  // namespace tavrel::machine
