// Where the card's output goes: interleaved 16-bit stereo frames at the card's own rate,
// which the card announces before the first frame and again whenever it changes. The host
// gives the sink (an audio device, a sound file: hostio); a card given none is heard by
// nobody.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrel::machine {

class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // The frames written from now on come at `hz` frames a second (617400 / voices).
  virtual void set_rate(double hz) {}
  // Interleaved left, right.
  virtual void write(const int16_t* frames, size_t count) = 0;
  // True when the sink's queue paces the virtual clock (an audio device).
  virtual bool paces() const { return false; }
  // True when written frames go nowhere: the card then need not wake the machine to hand
  // them over.
  virtual bool discards() const { return false; }
  // True once the sink could not keep what it was given (a file that a write failed on):
  // the program then ends with a failure status, whatever it asks for.
  virtual bool failed() const { return false; }
  virtual void close() {}
};

}  // namespace tavrel::machine
