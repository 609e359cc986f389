#include "machine/gus_voice.h"

#include <algorithm>

#include "machine/gus_mix.h"

namespace tavrel::machine::gf1 {

namespace {

// A boundary raises the interrupt of a voice or ramp whose control enables it.
uint8_t raise_irq(uint8_t control) {
  return (control & CTL_IRQ_ENABLE) ? static_cast<uint8_t>(control | CTL_IRQ_PENDING) : control;
}

// The address or volume reached a boundary: stop, loop or turn round, as the control
// says. Returns the new control value.
uint8_t boundary_control(uint8_t control) {
  control = raise_irq(control);
  if (!(control & CTL_LOOP)) return static_cast<uint8_t>(control | CTL_STOPPED);
  if (control & CTL_BIDIRECTIONAL) return static_cast<uint8_t>(control ^ CTL_BACKWARD);
  return control;
}

void voice_boundary(Voice& v) {
  if (v.rolls_over()) {
    // The address goes on as it was; only the interrupt tells of the boundary.
    v.control = raise_irq(v.control);
    return;
  }
  const int32_t start = static_cast<int32_t>(v.loop_start);
  const int32_t end = static_cast<int32_t>(v.end);
  const bool backward = v.control & CTL_BACKWARD;
  const uint8_t control = boundary_control(v.control);
  const int32_t length = end - start;
  if (!backward) {
    const int32_t over = v.position - end;  // at or past the end
    if (control & CTL_STOPPED) {
      v.position = end;
    } else if (control & CTL_BIDIRECTIONAL) {
      v.position = std::max(end - over, start);
    } else {
      v.position = length > 0 ? start + over % length : start;
    }
  } else {
    const int32_t under = start - v.position;  // at or before the loop start
    if (control & CTL_STOPPED) {
      v.position = start;
    } else if (control & CTL_BIDIRECTIONAL) {
      v.position = std::min(start + under, end);
    } else {
      v.position = length > 0 ? end - under % length : end;
    }
  }
  v.control = control;
}

void ramp_step(Voice& v) {
  const int32_t step = v.ramp_rate & 0x3F;
  const int32_t low = v.ramp_start << 4;
  const int32_t high = v.ramp_end << 4;
  const bool decreasing = v.ramp_control & CTL_BACKWARD;
  int32_t volume = v.volume;
  if (!decreasing) {
    volume += step;
    if (volume >= high) {
      v.ramp_control = boundary_control(v.ramp_control);
      bool wraps = (v.ramp_control & CTL_LOOP) && !(v.ramp_control & CTL_BIDIRECTIONAL);
      volume = wraps ? low : high;
    }
  } else {
    volume -= step;
    if (volume <= low) {
      v.ramp_control = boundary_control(v.ramp_control);
      bool wraps = (v.ramp_control & CTL_LOOP) && !(v.ramp_control & CTL_BIDIRECTIONAL);
      volume = wraps ? high : low;
    }
  }
  v.volume = static_cast<uint16_t>(volume & 0xFFF);
  v.update_gain();
}

// Steps of `step` until the address meets the boundary ahead of it: the end going forward,
// the loop start going back. A voice at or past it meets it at its next step; one that
// rolls over meets it only when the address crosses it, so once past it goes round the
// whole address space before it meets it again.
int64_t steps_to_boundary(const Voice& v, bool backward, int32_t step, int run) {
  int64_t distance =
      backward ? int64_t{v.position} - int64_t{v.loop_start} : int64_t{v.end} - int64_t{v.position};
  if (distance <= 0) {
    if (!v.rolls_over()) return 1;
    distance += POSITION_SPACE;
  }
  // ceil(distance / step) steps, within this run; a longer run needs no division.
  if (distance <= int64_t{step} * run) return (distance + step - 1) / step;
  return INT32_MAX;
}

}  // namespace

void render_voice(Voice& v, const Dram& dram, const Mixer& mixer, Mix mix, int frames) {
  if (!v.moving() && !v.ramping()) {
    // Nothing about the voice changes for the whole block.
    if (mix.left) mixer.add(dram, v, mix.left, mix.right, frames, 0, 0);
    return;
  }
  int done = 0;
  while (done < frames) {
    int run = frames - done;
    const bool moving_now = v.moving();
    const bool backward = v.control & CTL_BACKWARD;
    const int32_t step = v.step();
    int64_t to_boundary = INT32_MAX;
    if (moving_now) {
      to_boundary = steps_to_boundary(v, backward, step, run);
      if (to_boundary < run) run = static_cast<int>(to_boundary);
    }
    const bool ramping = v.ramping();
    const uint32_t period = ramping ? v.ramp_period() : 0;
    // A ramp that steps after every frame is mixed frame by frame up to the step that
    // meets its boundary; a slower one holds its volume until its next step.
    const bool ramp_each_frame = ramping && period == 1;
    int32_t volume_delta = 0;
    if (ramp_each_frame) {
      const int32_t ramp_step_size = v.ramp_rate & 0x3F;
      const bool decreasing = v.ramp_control & CTL_BACKWARD;
      int32_t distance = decreasing ? v.volume - (v.ramp_start << 4) : (v.ramp_end << 4) - v.volume;
      int32_t steps = distance <= 0 ? 1 : (distance + ramp_step_size - 1) / ramp_step_size;
      if (steps < run) run = steps;
      volume_delta = decreasing ? -ramp_step_size : ramp_step_size;
    } else if (ramping) {
      uint32_t until = period > v.ramp_count ? period - v.ramp_count : 1;
      if (until < static_cast<uint32_t>(run)) run = static_cast<int>(until);
    }
    const int32_t delta = moving_now ? (backward ? -step : step) : 0;
    // Not heard: the address and the ramp move on all the same.
    if (mix.left) mixer.add(dram, v, mix.left + done, mix.right + done, run, delta, volume_delta);
    v.position += delta * run;
    if (ramp_each_frame) {
      // The frames used the volumes before each step; the last step may meet the boundary.
      v.volume = static_cast<uint16_t>(v.volume + volume_delta * (run - 1));
      ramp_step(v);
    } else if (ramping) {
      v.ramp_count = static_cast<uint16_t>(v.ramp_count + run);
      if (v.ramp_count >= period) {
        v.ramp_count = 0;
        ramp_step(v);
      }
    }
    if (moving_now && run == to_boundary) voice_boundary(v);
    // Only a voice that rolls over leaves the address space; its address wraps round.
    v.position = static_cast<int32_t>(static_cast<uint32_t>(v.position) & (POSITION_SPACE - 1));
    done += run;
  }
}

}  // namespace tavrel::machine::gf1
