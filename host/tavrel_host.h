// Tavrel for host programs: a tracker module played on the emulated DOS PC with its Gravis
// UltraSound, and the rendered sound handed back as 44100 Hz stereo 16-bit frames.
//
// An Engine builds the machine (PC, interval timer, display, the card with the DRAM asked
// for), wires the library as the test player does (the silent and GUS drivers, the MOD and
// UNI loaders, the timer service with one slot), and then plays a song through the same
// path as on the real machine: the slot's handler runs player_tick and driver_update from
// the emulated timer interrupt, and the GUS driver programs the emulated GF1, whose output
// is what render() returns. Rendering runs the machine at full speed: render() idles the
// emulated CPU until the card has produced the frames asked for.
//
//   std::string error;
//   auto engine = tavrel::host::Engine::create({}, error);
//   if (!engine || !engine->load("song.mod", error) || !engine->start({}, error)) ...;
//   int16_t block[2 * 1024];
//   while (size_t n = engine->render(block, 1024)) write(block, n);
//
// One song at a time, one Engine per process: the library keeps its state in single
// globals (the player, the voice table, the drivers, the timer service, the error text),
// as the system it is made from does. create() fails while another Engine exists. All calls
// come from one thread.
//
// Song time starts with the song's first tick, the one that plays its first row (the two
// start-up ticks before it, like the machine's start and the sample upload, are not part of
// the song or of the render), and every tick lasts as long as the tempo it leaves says:
// measuring and rendering count on one timeline, so a render is as long as measure() says,
// to the frame. A song ends at the tick where it would pass its last position, or, for a
// song that jumps back for ever, where play reaches a row it has already played in this
// pass (the same position and row, whatever the speed or the tempo, as the trackers and
// the players people use count it). Rows that a pattern delay or a running pattern loop
// plays again do not end a pass; a loop that never ends does. The repeat setting adds whole
// passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Relative, so that the same include holds installed (under include/tavrel/).
#include "../loader/module.h"

namespace tavrel {
namespace machine {
class Machine;
}

namespace host {

// Frames of render() output per second; each frame is left then right.
constexpr uint32_t OUTPUT_RATE = 44100;
constexpr int OUTPUT_CHANNELS = 2;

// The emulated PC and the library's device choice; fixed for an Engine's life.
struct EngineSetup {
  bool gus_fitted = true;      // without a card the silent driver plays (silence)
  uint16_t gus_port = 0x220;   // the card's base port, announced through ULTRASND
  uint32_t gus_ram_kb = 1024;  // 256, 512, 768 or 1024
  // Conventional memory in KB: a host has room for any module, far beyond DOS's 640.
  uint32_t memory_kb = 65536;
  // driver_device: 0 finds the first present (the GUS, then the silent driver); 1 is the
  // GUS, 2 the silent driver.
  int16_t driver = 0;
  // A song whose samples the card cannot hold is fitted into it as the DOS players for the
  // card did (sample_fit() says how); false refuses it with "sample too big", as the test
  // player does.
  bool fit_samples = true;
};

// How the loaded song's samples were fitted into the card's memory: when they do not fit as
// they are, 16-bit samples are stored as 8-bit ones, then the largest sample's rate is
// halved, again and again, until they fit.
struct SampleFit {
  bool reduced = false;       // some sample is stored other than the file has it
  bool fits = true;           // the plan's estimate fits the card
  uint64_t bytes_needed = 0;  // card bytes the samples take as the file has them
  uint64_t bytes_planned = 0;
  uint64_t card_bytes = 0;  // the card's memory free for samples
  uint16_t to_8bit = 0;     // 16-bit samples stored as 8-bit
  uint16_t halved = 0;      // samples stored at half their rate or less
};

// How a song plays; given to start(), and some of it changeable while it plays.
struct PlaySettings {
  uint8_t volume = 100;         // player_volume: master volume in percent, 0..100
  int32_t repeat = 0;           // passes after the first; -1 for ever (sets player_loop)
  bool tempo_effects = true;    // player_tempo_effects
  bool panning_effects = true;  // player_panning_effects
  int16_t start_position = 0;   // the position the song starts at
};

// A song's length, from its first tick to the tick where it ends.
struct SongLength {
  // The song jumps back for ever; the figures give one pass, up to the tick where play
  // reaches a row it has already played.
  bool looping = false;
  // Measuring gave up at its limit (hours of song time) without the song ending or a row
  // coming round again; the figures give the limit.
  bool unfinished = false;
  uint64_t ticks = 0;      // player ticks
  uint64_t pit_ticks = 0;  // the same time in ticks of the timer's 1193181 Hz clock
  // Where the pass went: for each of the song's positions, the song time (timer ticks) at
  // which the pass first began a row of it, or NOT_PLAYED.
  std::vector<uint64_t> position_pit_ticks;

  static constexpr uint64_t NOT_PLAYED = UINT64_MAX;
  uint64_t frames() const;  // at OUTPUT_RATE
  double seconds() const;
  bool played(int16_t position) const;
  // The song time at which the pass reaches `position`, in frames; NOT_PLAYED when it
  // does not.
  uint64_t position_frames(int16_t position) const;
};

// One of the tunes a song holds. Game music often keeps several in one module, each
// starting at a position of its own and ending or jumping back within its own positions.
struct Subsong {
  int16_t start_position = 0;
  SongLength length;  // measured from the start position
};

// Where a song is, for a display. Read between render() calls.
struct PlayStatus {
  bool playing = false;   // started and not stopped
  bool finished = false;  // render() has returned the song's last frame
  int16_t position = 0;
  uint16_t positions = 0;  // the song's length in positions
  uint8_t pattern = 0;     // the pattern at `position`
  uint16_t row = 0;
  uint16_t speed = 0;  // ticks per row
  uint8_t tempo = 0;   // beats per minute
  uint8_t channels = 0;
  uint32_t pass = 0;    // passes completed
  uint64_t frames = 0;  // frames render() has returned since start()
  uint8_t volume = 0;   // player_volume
  int32_t repeat = 0;
};

class Engine {
 public:
  // Builds the machine and wires the library. nullptr with `error` set when another Engine
  // exists, the setup is out of range, or no driver can be used.
  static std::unique_ptr<Engine> create(const EngineSetup& setup, std::string& error);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The active driver's display name ("Gravis Ultrasound", "No Sound").
  const char* driver_name() const;
  // The silent driver plays: every song renders as silence of its length.
  bool silent() const;
  machine::Machine& machine();

  // Loads a module file (MOD, XM or UNI), replacing the song loaded before (which stops).
  // False with `error` holding the library's text ("Error opening file", "Unknown module
  // format.", ...); nothing stays loaded then.
  bool load(const std::string& path, std::string& error);
  // The same from a module file's bytes, copied: the caller's buffer may go at once.
  bool load_memory(const void* data, size_t size, std::string& error);
  void unload();
  // The loaded song, nullptr when none. Owned by the Engine.
  const Module* module() const;
  // How many of the loaded song's samples the file ended inside of; their missing frames
  // play as silence. 0 when none was, or nothing is loaded.
  uint16_t samples_cut_short() const;
  // How the loaded song's samples fit the card; all zero when nothing was reduced.
  const SampleFit& sample_fit() const;
  // The loaded song's length from a start position, found by running the player ahead on
  // its own, without timer, driver or sound. There is one player, so a playing song stops
  // first. Tempo effects change the time a song takes; nothing else in the settings does.
  SongLength measure(int16_t start_position = 0, bool tempo_effects = true);
  // The loaded song's tunes: the first starts at position 0, and each further one at the
  // lowest position that no tune before it plays. Measured as measure() measures, so a
  // playing song stops first.
  std::vector<Subsong> subsongs(bool tempo_effects = true);

  // Starts the loaded song. False with `error` set when nothing is loaded or the start
  // position is not one of the song's. Playing songs stop first.
  bool start(const PlaySettings& settings, std::string& error);
  void stop();

  // Up to `count` frames (2 × count values) of the song: fewer only at its end; 0 once it
  // has ended or when nothing plays.
  size_t render(int16_t* frames, size_t count);
  // The same frames without a copy: up to `most` of the next ones at `frames`, where the
  // engine keeps them, valid until the next call into the engine. Fewer than `most` when
  // the rest is not made yet; 0 once the song has ended or when nothing plays.
  size_t take(size_t most, const int16_t*& frames);
  bool finished() const;

  // While playing: from the next tick on, row 0 of the next or previous position. Passing
  // the last position ends the song, or starts the next pass.
  void next_position();
  void prev_position();
  void set_volume(uint8_t percent);  // 0..100, from the next tick
  void set_repeat(int32_t repeat);   // -1 for ever, 0 to end with this pass, n more passes
  // A muted channel's voice is silent from the next tick on; the song goes on as before.
  // start() unmutes every channel.
  void set_muted(uint8_t channel, bool muted);
  bool muted(uint8_t channel) const;

  PlayStatus status() const;
  // A voice's volume 0..64 as the player set it last (the voice table), for meters.
  uint8_t voice_volume(uint8_t voice) const;

  // The Engine's insides, which the timer interrupt's handler reaches too.
  struct State;

 private:
  Engine();
  std::unique_ptr<State> state_;
};

}  // namespace host
}  // namespace tavrel
