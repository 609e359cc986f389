// The card's ports, its frame clock and its lazy rendering.
#include "machine/gus_card.h"

#include "machine/gus_card_state.h"
#include "machine/host_simd.h"

namespace tavrel::machine {

using gf1::MAX_VOICES;
using gf1::MIN_VOICES;
using gf1::MIX_SELECT_IRQ_LATCH;
using gf1::Voice;
using gf1::VOICE_CLOCK_HZ;

GusCard::State::State(Machine& m, uint16_t base_port, uint32_t ram_kb,
                      std::unique_ptr<AudioSink> sink, const GusCardOptions& options)
    : machine(m),
      base(base_port),
      ram_size(std::min<uint32_t>(ram_kb, 1024) * 1024),
      mixer(options.widest_units),
      output(std::move(sink)) {
  epoch = machine.now();
  next_frame_tick = frame_tick(0);
  for (Voice& v : voices) v.update_gain();
  output.set_voices(active);
  pending.reserve(2 * SLICE_FRAMES);
}

// --- The frame clock ----------------------------------------------------------------------
// Both in 64 bits while the products fit (for months of emulated time), else in 128.
uint64_t GusCard::State::frame_tick(uint64_t j) const {
  const uint64_t per_frame = ticks_per_frame_numerator();
  constexpr uint64_t FITS = UINT64_MAX / (uint64_t{PIT_INPUT_HZ} * MAX_VOICES) - VOICE_CLOCK_HZ;
  if (j < FITS) {
    return epoch + (j * per_frame + VOICE_CLOCK_HZ - 1) / VOICE_CLOCK_HZ;
  }
  unsigned __int128 num = static_cast<unsigned __int128>(j) * per_frame;
  return epoch + static_cast<uint64_t>((num + VOICE_CLOCK_HZ - 1) / VOICE_CLOCK_HZ);
}

// Frames since the epoch whose tick is at or before `now`.
uint64_t GusCard::State::frames_due(uint64_t now) const {
  if (now < epoch) return 0;
  const uint64_t since = now - epoch;
  if (since < UINT64_MAX / VOICE_CLOCK_HZ) {
    return since * VOICE_CLOCK_HZ / ticks_per_frame_numerator() + 1;
  }
  unsigned __int128 num = static_cast<unsigned __int128>(since) * VOICE_CLOCK_HZ;
  return static_cast<uint64_t>(num / ticks_per_frame_numerator()) + 1;
}

uint64_t GusCard::State::next_event() const {
  if (!wants_events() || shut_down) return NO_EVENT;
  return frame_tick(epoch_frames + (SLICE_FRAMES - slice_fill) - 1);
}

void GusCard::State::set_active(uint8_t value) {
  active_register = value;
  int count = std::max(MIN_VOICES, (value & 0x1F) + 1);
  if (count == active) return;
  // The frames so far leave at the old rate; the clock starts again at this tick.
  flush();
  active = count;
  output.set_voices(active);
  epoch = machine.now();
  epoch_frames = 0;
  reached = 0;
  next_frame_tick = frame_tick(0);
  for (Voice& v : voices) v.rendered = 0;
  slice_fill = 0;
  machine.reschedule();
}

// --- Lazy rendering -----------------------------------------------------------------------
// Each voice renders into the accumulator only when one of its own registers is reached,
// or when something that every voice can see or change is (DRAM, the reset and mix
// control, the voice count, the interrupt status), or the output must go on. Mixing is a
// sum of integers, so the order in which the voices add their frames does not change it;
// every frame still uses the registers as they were at its own tick.
void GusCard::State::note_frames(uint64_t now) {
  reached = frames_due(now);
  next_frame_tick = frame_tick(reached);
}

// The accumulator from frame `frame` (since the epoch) on; nowhere when not `heard`.
gf1::Mix GusCard::State::mix_from(uint64_t frame, bool heard) {
  if (!heard) return gf1::Mix{nullptr, nullptr};
  const size_t offset = static_cast<size_t>(frame - epoch_frames);
  return gf1::Mix{acc_left.data() + offset, acc_right.data() + offset};
}

// Renders voice `v` from where it stands up to frame `end` (since the epoch), into the
// accumulator when `heard`. A voice at volume 0 that does not ramp adds nothing, so the
// sums past every other voice's frames stay 0.
void GusCard::State::render(Voice& v, uint64_t end, bool heard) {
  const bool adds = heard && (v.volume != 0 || v.ramping());
  if (adds) acc_used = std::max(acc_used, static_cast<uint32_t>(end - epoch_frames));
  render_voice(v, dram, mixer, mix_from(v.rendered, heard), static_cast<int>(end - v.rendered));
}

// Brings one voice up to the frames due now.
void GusCard::State::catch_up(int index) {
  Voice& v = voices[static_cast<size_t>(index)];
  const uint64_t target = due_at(machine.now());
  if (index >= active || v.rendered >= target) return;
  if (target - epoch_frames > ACC_FRAMES) {
    finish(target);
    return;
  }
  if (running()) render(v, target, mixing());
  v.rendered = target;
}

// Brings every voice up to `target` frames and hands those frames on.
void GusCard::State::finish(uint64_t target) {
  while (epoch_frames < target) {
    // No voice is ahead of `end`: each stays within the accumulator's frames.
    const uint64_t end = std::min<uint64_t>(target, epoch_frames + ACC_FRAMES);
    const bool run = running();
    const bool mixed = mixing();
    for (int i = 0; i < active; ++i) {
      Voice& v = voices[static_cast<size_t>(i)];
      if (run && v.rendered < end && !v.silent()) render(v, end, mixed);
      v.rendered = end;
    }
    emit_mixed(static_cast<int>(end - epoch_frames), mixed);
  }
}

// The accumulator's first `count` frames to 16 bits, out in pieces that end at the
// slice boundaries; the accumulator is left at 0. Past the frames any voice added to, the
// sums are 0 and are not read.
void GusCard::State::emit_mixed(int count, bool mixed) {
  const int used = mixed ? std::min(count, static_cast<int>(acc_used)) : 0;
  for (int offset = 0; offset < count;) {
    const int n = std::min<int>(count - offset, static_cast<int>(SLICE_FRAMES - slice_fill));
    // Straight into the host's queue when it takes the frames.
    int16_t* out = queue ? queue->room(static_cast<size_t>(n)) : block.data();
    const int summed = std::clamp(used - offset, 0, n);
    if (summed > 0) {
      gf1::to_16_bits(acc_left.data() + offset, acc_right.data() + offset, out, summed,
                      mixer.units());
    }
    if (summed < n && wants_events()) std::fill(out + 2 * summed, out + 2 * n, int16_t{0});
    // Else nobody takes the frames (no queue, no capture, a sink that discards them): they
    // are counted, and what the block holds is never read.
    emit(out, n);
    offset += n;
  }
  acc_used = 0;
}

void GusCard::State::emit(const int16_t* frames, int n) {
  frames_rendered += static_cast<uint64_t>(n);
  epoch_frames += static_cast<uint64_t>(n);
  if (queue) queue->add(static_cast<size_t>(n));
  if (capture) capture->insert(capture->end(), frames, frames + 2 * n);
  if (output.consumes()) pending.insert(pending.end(), frames, frames + 2 * n);
  slice_fill += static_cast<uint32_t>(n);
  if (slice_fill >= SLICE_FRAMES) {
    slice_fill = 0;
    flush();
  }
}

void GusCard::State::flush() {
  output.write(pending.data(), pending.size() / 2);
  pending.clear();
}

// --- The card -----------------------------------------------------------------------------
GusCard::GusCard(Machine& machine, uint16_t base_port, uint32_t ram_kb,
                 std::unique_ptr<AudioSink> sink, const GusCardOptions& options)
    : state_(std::make_unique<State>(machine, base_port, ram_kb, std::move(sink), options)) {
  if (state_->output.paces()) machine.set_audio_paced(true);
}

GusCard::~GusCard() {
  shutdown();
}

std::array<PortWindow, 2> GusCard::port_windows() const {
  const uint16_t base = state_->base;
  return {{{base, static_cast<uint16_t>(base + 0x00F)},
           {static_cast<uint16_t>(base + 0x100), static_cast<uint16_t>(base + 0x10F)}}};
}

// Each access brings the card up to now as far as it can see or change: the register
// accesses through prepare_register, DRAM writes, the mix control and the interrupt status
// everything; the rest only note the frames due at their tick.
uint8_t GusCard::in8(uint16_t port) {
  State& s = *state_;
  const uint16_t offset = static_cast<uint16_t>(port - s.base);
  // Between two frames a DRAM read, the driver's delay, only reads; so does the data byte
  // of a voice that is up to date.
  const uint64_t now = s.machine.now();
  if (offset == 0x107 && now < s.next_frame_tick) return s.peek_dram();
  if (offset == 0x105 && s.voice_access_ready(s.register_select, now)) {
    return static_cast<uint8_t>(s.read_register(s.register_select, true) >> 8);
  }
  return s.in8(offset);
}

uint8_t GusCard::State::in8(uint16_t offset) {
  State& s = *this;
  const uint64_t now = s.machine.now();
  switch (offset) {
    case 0x006:
      s.render_to(now);
      return s.irq_status();
    case 0x100:
      s.due_at(now);
      return 0;  // MIDI status: nothing received, nothing sent
    case 0x102:
      s.due_at(now);
      return s.voice_select;
    case 0x103:
      s.due_at(now);
      return s.register_select;
    case 0x104:
      s.prepare_register(s.register_select);
      return static_cast<uint8_t>(s.read_register(s.register_select, false));
    case 0x105:
      s.prepare_register(s.register_select);
      return static_cast<uint8_t>(s.read_register(s.register_select, true) >> 8);
    case 0x107:
      s.due_at(now);
      return s.peek_dram();
    default:
      s.due_at(now);
      return 0xFF;
  }
}

void GusCard::out8(uint16_t port, uint8_t value) {
  State& s = *state_;
  const uint16_t offset = static_cast<uint16_t>(port - s.base);
  // The register select between two frames is half the traffic: it only keeps the number,
  // here, without the frame the rest of the accesses set up; so does the data byte to a
  // voice that is up to date.
  const uint64_t now = s.machine.now();
  if (offset == 0x103 && now < s.next_frame_tick) {
    s.register_select = value;
    return;
  }
  if (offset == 0x105 && s.voice_access_ready(s.register_select, now)) {
    s.data = static_cast<uint16_t>((s.data & 0x00FF) | (value << 8));
    s.write_register(s.register_select, s.data);
    return;
  }
  s.out8(offset, value);
}

void GusCard::State::out8(uint16_t offset, uint8_t value) {
  State& s = *this;
  const uint64_t now = s.machine.now();
  // The register and voice selects and the 8-bit data are most of the traffic: tested
  // first, ahead of the jump table for the rest.
  if (offset == 0x103) {
    s.due_at(now);
    s.register_select = value;
    return;
  }
  if (offset == 0x105) {
    s.prepare_register(s.register_select);
    s.data = static_cast<uint16_t>((s.data & 0x00FF) | (value << 8));
    s.write_register(s.register_select, s.data);
    return;
  }
  switch (offset) {
    case 0x000:
      // The mix control gates the output.
      s.render_to(now);
      s.mix = value;
      break;
    case 0x00B:
      s.due_at(now);
      if (s.mix & MIX_SELECT_IRQ_LATCH) {
        s.irq_latch = value;
      } else {
        s.dma_latch = value;
      }
      break;
    case 0x00F:
      s.due_at(now);
      s.register_control = value;
      break;
    case 0x100:
      s.due_at(now);
      s.midi_control = value;
      break;
    case 0x102:
      s.due_at(now);
      s.voice_select = value;
      break;
    case 0x104:
      s.due_at(now);
      // The low byte waits in the data word until the high byte arrives.
      s.data = static_cast<uint16_t>((s.data & 0xFF00) | value);
      break;
    case 0x107:
      // DRAM is what every voice reads.
      s.render_to(now);
      s.poke_dram(value);
      break;
    default:
      s.due_at(now);
      break;
  }
}

uint16_t GusCard::in16(uint16_t port) {
  State& s = *state_;
  if (static_cast<uint16_t>(port - s.base) != 0x104) return Device::in16(port);
  if (!s.voice_access_ready(s.register_select, s.machine.now())) {
    s.prepare_register(s.register_select);
  }
  return s.read_register(s.register_select, true);
}

void GusCard::out16(uint16_t port, uint16_t value) {
  State& s = *state_;
  if (static_cast<uint16_t>(port - s.base) != 0x104) {
    Device::out16(port, value);
    return;
  }
  if (!s.voice_access_ready(s.register_select, s.machine.now())) {
    s.prepare_register(s.register_select);
  }
  s.data = value;
  s.write_register(s.register_select, value);
}

// A DRAM read only notes the frames due at its tick, which the last of a row notes as well.
bool GusCard::repeated_reads_collapse(uint16_t port) const {
  return static_cast<uint16_t>(port - state_->base) == 0x107;
}

namespace {

// Whether words[i] is words[0] + i all along, which does not pass 0xFFFF; eight at a time
// where the host has SSE2.
bool consecutive(const uint16_t* words, size_t count) {
  size_t i = 0;
#if defined(__SSE2__)
  __m128i expected = _mm_add_epi16(_mm_set1_epi16(static_cast<int16_t>(words[0])),
                                   _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
  __m128i same = _mm_set1_epi16(-1);
  for (; i + 8 <= count; i += 8) {
    const __m128i got = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + i));
    same = _mm_and_si128(same, _mm_cmpeq_epi16(got, expected));
    expected = _mm_add_epi16(expected, _mm_set1_epi16(8));
  }
  if (_mm_movemask_epi8(same) != 0xFFFF) return false;
#endif
  for (; i < count; ++i) {
    if (words[i] != words[0] + i) return false;
  }
  return true;
}

}  // namespace

// A driver's upload: each byte's low address through register 0x43, then the byte into
// DRAM. Taken together while no voice that the output hears reads DRAM on the way, so that
// the frames rendered after the whole stretch are those the bytes one by one would give.
bool GusCard::write_pairs(uint16_t word_port, const uint16_t* words, uint16_t byte_port,
                          const uint8_t* bytes, size_t count) {
  State& s = *state_;
  if (static_cast<uint16_t>(word_port - s.base) != 0x104 ||
      static_cast<uint16_t>(byte_port - s.base) != 0x107 || s.register_select != 0x43 ||
      count == 0) {
    return false;
  }
  if (s.mixing()) {
    for (int i = 0; i < s.active; ++i) {
      if (!s.voices[static_cast<size_t>(i)].silent()) return false;
    }
  }
  // As poke_dram() has it, at the address of registers 0x44 and 0x43; a run of consecutive
  // addresses inside DRAM, as uploads are, at once.
  const uint32_t high = uint32_t{s.dram_high} << 16;
  const uint32_t first = (high | words[0]) & 0xFFFFFF;
  bool run = words[0] + count <= 0x10000u && first + count <= s.ram_size;
  if (run) run = consecutive(words, count);
  if (run) {
    s.dram.write_run(first, bytes, static_cast<uint32_t>(count));
  } else {
    for (size_t i = 0; i < count; ++i) {
      const uint32_t address = (high | words[i]) & 0xFFFFFF;
      if (address < s.ram_size) s.dram.write(address, bytes[i]);
    }
  }
  s.dram_low = words[count - 1];
  s.data = words[count - 1];
  // The frames due are noted, as every access notes them, but not rendered: no voice that
  // is heard reads these bytes (while the output is heard every voice is silent), so the
  // frames wait for the next access or event that renders, instead of each run of an
  // upload rendering its own few.
  s.due_at(s.machine.now());
  return true;
}

uint64_t GusCard::next_event() const {
  return state_->next_event();
}

void GusCard::advance(uint64_t now) {
  state_->render_to(now);
}

void GusCard::shutdown() {
  State& s = *state_;
  if (s.shut_down) return;
  s.render_to(s.machine.now());
  s.flush();
  s.output.close();
  s.shut_down = true;
}

bool GusCard::failed() const {
  return state_->output.failed();
}

void GusCard::render_to_now() {
  state_->render_to(state_->machine.now());
}

uint16_t GusCard::base_port() const {
  return state_->base;
}
const uint8_t* GusCard::dram() const {
  return state_->dram.bytes.data();
}
uint32_t GusCard::dram_size() const {
  return state_->ram_size;
}

uint8_t GusCard::mix_control() const {
  return state_->mix;
}
uint8_t GusCard::dma_latch() const {
  return state_->dma_latch;
}
uint8_t GusCard::irq_latch() const {
  return state_->irq_latch;
}
int GusCard::active_voices() const {
  return state_->active;
}
double GusCard::output_rate() const {
  return static_cast<double>(VOICE_CLOCK_HZ) / state_->active;
}

void GusCard::set_capture(std::vector<int16_t>* stereo_frames) {
  // The frames the accesses so far have made due belong to the time before.
  state_->settle();
  state_->capture = stereo_frames;
  state_->machine.reschedule();
}

void GusCard::capture_into(FrameQueue* queue) {
  state_->settle();
  state_->queue = queue;
  state_->machine.reschedule();
}

uint64_t GusCard::frames_rendered() const {
  state_->settle();
  return state_->frames_rendered;
}

MixUnits GusCard::mix_units() const {
  return state_->mixer.units();
}

GusCard* fit_gus_card(Machine& machine, std::unique_ptr<GusCard> card) {
  auto* gus = static_cast<GusCard*>(machine.add_device(std::move(card)));
  machine.attach(gus, gus->port_windows());
  machine.gus = gus;
  machine.set_card(gus);
  return gus;
}

uint8_t card_in8(Device* card, uint16_t port) {
  return static_cast<GusCard*>(card)->GusCard::in8(port);
}
void card_out8(Device* card, uint16_t port, uint8_t value) {
  static_cast<GusCard*>(card)->GusCard::out8(port, value);
}
uint16_t card_in16(Device* card, uint16_t port) {
  return static_cast<GusCard*>(card)->GusCard::in16(port);
}
void card_out16(Device* card, uint16_t port, uint16_t value) {
  static_cast<GusCard*>(card)->GusCard::out16(port, value);
}

}  // namespace tavrel::machine
