// The test player end to end: a module written to a temporary folder, the program run on
// it as a process in max speed, its console output and its rendered WAV examined.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "loader/module.h"
#include "loader/track.h"
#include "loader/uni_writer.h"
#include "machine/machine.h"
#include "tests/support/small_disk.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

// The string is static so that the pointer handed out stays valid after the return.
const char* program_path() {
  static const std::string path = std::string(TAVREL_BINARY_DIR) + "/bin/tavrel";
  return path.c_str();
}

struct ProgramRun {
  // Stays -1 when the shell could not be started or did not exit normally, so no expected status
  // can match it by accident.
  int status = -1;
  std::string output;
};

// Runs the test player in `folder` with the given environment additions.
ProgramRun run_program(const fs::path& folder, const std::vector<std::string>& environment) {
  // A ULTRASND inherited from the tester's shell is removed first, so only the entries passed in
  // decide whether the program is told of a card. Paths and entries stand in single quotes: spaces
  // are fine, a quote inside one would end it early.
  std::string command = "cd '" + folder.string() + "' && env -u ULTRASND";
  for (const std::string& entry : environment) command += " '" + entry + "'";
  // With standard input at /dev/null no key can be typed, and standard error joins the output, so
  // exact comparisons of the output also catch stray error lines.
  command += " '" + std::string(program_path()) + "' </dev/null 2>&1";
  ProgramRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

struct Wav {
  std::vector<float> left, right;
};

// Splits the interleaved stereo frames into two channels. A file that does not open gives empty
// channels, for which rms() returns 0.
Wav read_wav(const fs::path& path) {
  Wav wav;
  SF_INFO info = {};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return wav;
  EXPECT_EQ(info.samplerate, 44100);
  EXPECT_EQ(info.channels, 2);
  std::vector<float> frames(static_cast<size_t>(info.frames) * 2);
  // Two floats a frame: sf_readf_float counts frames, not single values, so the buffer must be
  // twice info.frames long.
  sf_readf_float(file, frames.data(), info.frames);
  sf_close(file);
  for (size_t i = 0; i + 1 < frames.size(); i += 2) {
    wav.left.push_back(frames[i]);
    wav.right.push_back(frames[i + 1]);
  }
  return wav;
}

// Level of the frames from begin up to, not including, end. The end is cut to what was rendered,
// and an empty range returns 0 before the division by its length.
double rms(const std::vector<float>& samples, size_t begin, size_t end) {
  double sum = 0;
  end = std::min(end, samples.size());
  if (end <= begin) return 0;
  for (size_t i = begin; i < end; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return std::sqrt(sum / static_cast<double>(end - begin));
}

// Frequency of the strongest component, from a windowed FFT with the peak's position
// refined by a parabola through the three largest bins.
double dominant_frequency(const std::vector<float>& samples, size_t begin) {
  // A power of two, as the radix-2 transform below needs. It spans about 1.49 s at 44100 Hz and
  // makes a bin about 0.67 Hz wide; frames past the end of the samples stay zero.
  const size_t n = 65536;
  std::vector<std::complex<double>> x(n);
  for (size_t i = 0; i < n && begin + i < samples.size(); ++i) {
    double window = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / (n - 1));
    x[i] = samples[begin + i] * window;
  }
  // Puts the input into bit-reversed order for the in-place transform. j counts along with i but
  // carries from the top bit down: with n = 8 it goes 4, 2, 6 for i = 1, 2, 3. Swapping only when
  // i < j keeps a pair from being swapped back.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  // Joins transforms of half the length into ones of the full length, doubling until one covers
  // all n values; w runs through the roots of unity for the current length.
  for (size_t length = 2; length <= n; length <<= 1) {
    std::complex<double> step = std::polar(1.0, -2 * M_PI / static_cast<double>(length));
    for (size_t i = 0; i < n; i += length) {
      std::complex<double> w = 1;
      for (size_t k = 0; k < length / 2; ++k) {
        std::complex<double> u = x[i + k], v = x[i + k + length / 2] * w;
        x[i + k] = u + v;
        x[i + k + length / 2] = u - v;
        w *= step;
      }
    }
  }
  // Bin 0 is left out because it holds the constant offset, and the upper half because it mirrors
  // the lower for real input. These bounds also keep peak - 1 and peak + 1 inside the array.
  size_t peak = 1;
  for (size_t k = 1; k < n / 2; ++k) {
    if (std::abs(x[k]) > std::abs(x[peak])) peak = k;
  }
  // The small addend keeps the logarithm finite for a bin that is exactly zero.
  double a = std::log(std::abs(x[peak - 1]) + 1e-12), b = std::log(std::abs(x[peak]) + 1e-12),
         c = std::log(std::abs(x[peak + 1]) + 1e-12);
  // The parabola's top, in bins from the peak. With a = 1, b = 3, c = 2 it is 0.5 * -1 / -3, a
  // sixth of a bin towards the louder neighbour c.
  double offset = 0.5 * (a - c) / (a - 2 * b + c);
  return (static_cast<double>(peak) + offset) * 44100.0 / static_cast<double>(n);
}

// One channel, one instrument with a looping 64-frame sine, one pattern: a note on row 0 and
// whatever effect the case asks for on every row.
struct SineSong {
  // The test cases fill these fields by position, so their order matters.
  uint8_t module_flags = 0;
  uint16_t sample_flags = SAMPLE_SIGNED;
  // A rate in hertz, unless module_flags has MODULE_FINETUNE_PITCH: then the cases put a finetune
  // here, 128 in both.
  uint16_t rate = 8363;
  uint8_t panning = 128;
  uint8_t effect = 0, parameter = 0;
};

// Returns void because the ASSERT macros need it. A failed one leaves only this function; the
// calling test runs on, already marked as failed.
void write_sine_module(const fs::path& path, const SineSong& song) {
  machine::Machine machine;
  const uint32_t frames = 64;
  std::vector<int16_t> wave(frames);
  for (uint32_t i = 0; i < frames; ++i) {
    wave[i] = static_cast<int16_t>(std::lround(24000 * std::sin(2 * M_PI * i / frames)));
  }
  std::vector<uint8_t> data;
  bool wide = song.sample_flags & SAMPLE_16BIT;
  bool is_signed = song.sample_flags & SAMPLE_SIGNED;
  bool delta = song.sample_flags & SAMPLE_DELTA;
  uint16_t previous = 0;
  for (int16_t value : wave) {
    uint16_t stored = static_cast<uint16_t>(value);
    // An 8-bit value is kept in the upper byte, so both widths share the steps below: 24000 is
    // 0x5DC0, cut to 0x5D00, and flipping the top bit makes it 0xDD00 as unsigned.
    if (!wide) stored &= 0xFF00;
    if (!is_signed) stored ^= 0x8000;
    uint16_t coded = stored;
    // The first value is coded as its difference from 0. The wave starts 0, 2352, 4682, in 8 bits
    // 0x00, 0x09, 0x12, which is coded as 0, 9, 9. Differences wrap at the width, as a decoder's
    // running sum does.
    if (delta) {
      // Differences are taken in the file's own representation, at its own width.
      uint8_t byte_step = static_cast<uint8_t>((stored >> 8) - (previous >> 8));
      coded =
          wide ? static_cast<uint16_t>(stored - previous) : static_cast<uint16_t>(byte_step << 8);
      previous = stored;
    }
    if (wide) {
      data.push_back(static_cast<uint8_t>(coded));
      data.push_back(static_cast<uint8_t>(coded >> 8));
    } else {
      data.push_back(static_cast<uint8_t>(coded >> 8));
    }
  }

  Sample sample = {};
  sample.rate = song.rate;
  sample.volume = 64;
  sample.panning = 128;
  sample.length = frames;
  // The loop is exactly one cycle of the sine, so it repeats without a seam and the tone holds as
  // long as the note does.
  sample.loop_start = 0;
  sample.loop_end = frames;
  sample.flags = static_cast<uint16_t>(song.sample_flags | SAMPLE_LOOP);
  sample.handle = -1;
  Instrument instrument = {};
  instrument.num_samples = 1;
  instrument.samples = &sample;

  ASSERT_TRUE(track_writer_init());
  track_writer_reset();
  // The note is only on row 0. At speed 6 and tempo 125 the 64 rows last 7.68 s, longer than any
  // render whose sound is examined, so the tone is not struck again within one.
  for (int row = 0; row < 64; ++row) {
    if (row == 0) {
      track_write_note(48);
      track_write_instrument(0);
    }
    track_write_effect(song.effect, song.parameter);
    track_end_row();
  }
  TrackStream* track = track_finish();
  ASSERT_NE(track, nullptr);
  track_writer_cleanup();

  uint16_t pattern_tracks[1] = {0};
  uint16_t pattern_rows[1] = {64};
  char name[] = "sine";
  char type[] = "test";
  Module module = {};
  module.num_channels = 1;
  module.num_positions = 1;
  module.num_patterns = 1;
  module.num_tracks = 1;
  module.num_instruments = 1;
  module.initial_speed = 6;
  module.initial_tempo = 125;
  module.panning[0] = song.panning;
  module.flags = song.module_flags;
  module.song_name = name;
  module.module_type = type;
  // The module only points at locals of this function, so it must be written out before the return
  // and never be freed as a loaded module would be.
  module.instruments = &instrument;
  module.pattern_tracks = pattern_tracks;
  module.pattern_rows = pattern_rows;
  module.tracks = &track;
  std::string error;
  ASSERT_TRUE(uni_write_file(module, {data}, path.string(), error)) << error;
}

class Program : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // folders.
    folder_ =
        fs::temp_directory_path() / ("tavrel-program-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Plays testmod.uni for `seconds` of emulated time through the card into out.wav.
  ProgramRun render(double seconds, bool with_card = true) {
    // The program looks for testmod.uni in its working folder, so the module must be written there
    // before this call.
    std::vector<std::string> environment = {"TAVREL_SPEED=max",
                                            "TAVREL_QUIT_AFTER=" + std::to_string(seconds),
                                            "TAVREL_AUDIO=" + (folder_ / "out.wav").string()};
    if (with_card) environment.push_back("ULTRASND=220,1,1,5,5");
    return run_program(folder_, environment);
  }
  fs::path folder_;
};

TEST_F(Program, WithoutTheModuleFilePrintsOneErrorLine) {
  ProgramRun run = run_program(folder_, {"TAVREL_SPEED=max", "TAVREL_AUDIO=none"});
  // A missing module is reported by the program itself and still ends with status 0, unlike the
  // bad settings in the last test, which give 1.
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "Tavrel error: Error opening file\n");
}

TEST_F(Program, PrintsTheThreeLinesAndStopsAtTheKey) {
  write_sine_module(folder_ / "testmod.uni", SineSong{});
  ProgramRun run = render(1);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output,
            "Songname: sine\nModtype : test\nUsing 1 channels\n"
            "Playing module.. press any key to quit\n");
}

TEST_F(Program, SineSoundsAtItsPitchInEveryModeAndDataKind) {
  struct Case {
    const char* what;
    SineSong song;
    double hertz;
  };
  const Case cases[] = {
      {"rate mode, 8-bit signed", {0, SAMPLE_SIGNED, 8363}, 8363.0 / 64},
      // Finetune 128 at note 48 gives period 1705: 14318184 / 1705 Hz.
      {"finetune mode", {MODULE_FINETUNE_PITCH, SAMPLE_SIGNED, 128}, 14318184.0 / 1705 / 64},
      {"linear mode",
       {MODULE_FINETUNE_PITCH | MODULE_LINEAR_PITCH, SAMPLE_SIGNED, 128},
       8363.0 / 64},
      {"16-bit", {0, SAMPLE_SIGNED | SAMPLE_16BIT, 8363}, 8363.0 / 64},
      {"8-bit unsigned", {0, 0, 8363}, 8363.0 / 64},
      {"8-bit delta", {0, SAMPLE_SIGNED | SAMPLE_DELTA, 8363}, 8363.0 / 64},
      {"16-bit unsigned delta", {0, SAMPLE_16BIT | SAMPLE_DELTA, 8363}, 8363.0 / 64},
  };
  for (const Case& c : cases) {
    // The chip steps in units of its output rate / 512 (86 Hz at 44100 Hz), rounding to
    // the nearest: what it can play is the requested rate on that grid.
    double playback = c.hertz * 64;
    // For 8363 Hz the grid's step is about 86.13 Hz; 97 steps are nearest, 8354.9 Hz, and a 64th
    // of that is about 130.5 Hz.
    double step = 44100.0 / 512;
    double expected = std::floor((playback + step / 2) / step) * step / 64;
    write_sine_module(folder_ / "testmod.uni", c.song);
    ProgramRun run = render(2.5);
    ASSERT_EQ(run.status, 0) << c.what << ": " << run.output;
    Wav wav = read_wav(folder_ / "out.wav");
    // The analysis starts a quarter of a second in and its 65536 frames end at frame 76561, so two
    // seconds of sound cover it without zero padding.
    ASSERT_GT(wav.left.size(), 44100u * 2) << c.what;
    double hertz = dominant_frequency(wav.left, 11025);
    // The tight bound is for the pitch on the chip's grid, the wider one for the ideal pitch: the
    // finetune case, about 131.2 Hz, also lands on 97 steps and so lies about 0.5% off.
    EXPECT_NEAR(hertz, expected, expected * 0.005) << c.what;
    EXPECT_NEAR(hertz, c.hertz, c.hertz * 0.01) << c.what;
    EXPECT_GT(rms(wav.left, 11025, 88200), 0.05) << c.what;
  }
}

TEST_F(Program, ChannelPannedLeftIsHeardOnTheLeftOnly) {
  SineSong song;
  song.panning = 0;
  write_sine_module(folder_ / "testmod.uni", song);
  ASSERT_EQ(render(1).status, 0);
  Wav wav = read_wav(folder_ / "out.wav");
  EXPECT_GT(rms(wav.left, 4410, 44100), 0.05);
  // A hundredth of the level asked of the left side, 40 dB lower.
  EXPECT_LT(rms(wav.right, 4410, 44100), 0.0005);
}

TEST_F(Program, VolumeSlideLowersTheLevelTickByTick) {
  SineSong song;
  song.effect = 0xA;
  song.parameter = 0x02;  // down 2 on every tick but the first of a row
  write_sine_module(folder_ / "testmod.uni", song);
  ASSERT_EQ(render(1.2).status, 0);
  Wav wav = read_wav(folder_ / "out.wav");
  // One tick is 20 ms, 882 frames. Look at 20 ticks from the second row on.
  std::vector<double> levels;
  for (int tick = 0; tick < 20; ++tick) {
    size_t begin = static_cast<size_t>(0.14 * 44100) + static_cast<size_t>(tick) * 882;
    // Both sides are added so that the result does not hang on the panning.
    levels.push_back(rms(wav.left, begin, begin + 882) + rms(wav.right, begin, begin + 882));
  }
  // Levels may stay equal, since a row's first tick does not slide. The 2% allows for a tick
  // holding about 2.6 cycles of the sine, not a whole number, which makes the measured level waver
  // a little.
  for (size_t i = 1; i < levels.size(); ++i) EXPECT_LE(levels[i], levels[i - 1] * 1.02) << i;
  EXPECT_LT(levels.back(), levels.front() * 0.8);
}

TEST_F(Program, WithoutUltrasndTheSilentDriverPlaysAndNothingIsHeard) {
  write_sine_module(folder_ / "testmod.uni", SineSong{});
  ProgramRun run = render(1, false);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.output.find("Using 1 channels"), std::string::npos);
  EXPECT_EQ(run.output.find("Tavrel error"), std::string::npos);
  Wav wav = read_wav(folder_ / "out.wav");
  // Compared with exactly zero: even the faintest noise would fail.
  EXPECT_EQ(rms(wav.left, 0, wav.left.size()) + rms(wav.right, 0, wav.right.size()), 0.0);
}

TEST_F(Program, TenEmulatedMinutesEndAsIfAKeyWasPressed) {
  write_sine_module(folder_ / "testmod.uni", SineSong{});
  // The ten minutes are emulated time, which max speed does not wait out.
  ProgramRun run = run_program(folder_, {"TAVREL_SPEED=max", "TAVREL_QUIT_AFTER=600",
                                         "TAVREL_AUDIO=none", "ULTRASND=220,1,1,5,5"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output.find("Tavrel error"), std::string::npos);
}

// A write that fails (a full disk, a device that takes nothing) is one line on standard
// error; the program goes on with its own lines and ends as it does, the process with status
// 1, and the WAV's header gives what reached the file.
TEST_F(Program, AnAudioFileThatCannotBeWrittenIsOneLineAndAFailureStatus) {
  write_sine_module(folder_ / "testmod.uni", SineSong{});
  // Five seconds of 16-bit stereo need 882000 bytes, far more than 64 KiB, so the disk fills
  // during the song. /dev/full instead refuses the very first write that reaches it.
  support::SmallDisk disk((folder_ / "disk").string(), 64 * 1024);
  fs::create_symlink("/dev/full", folder_ / "full.wav");
  struct Case {
    std::string audio;
    std::string reason;
  };
  std::vector<Case> cases = {{(folder_ / "full.wav").string(), "No space left on device"}};
  // Where the small disk could not be set up, only the /dev/full case runs and the header check at
  // the end is left out.
  if (disk.ready()) cases.push_back({disk.folder() + "/out.wav", disk.reason()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.audio);
    ProgramRun run = run_program(folder_, {"TAVREL_SPEED=max", "TAVREL_QUIT_AFTER=5",
                                           "TAVREL_AUDIO=" + c.audio, "ULTRASND=220,1,1,5,5"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output,
              "Songname: sine\nModtype : test\nUsing 1 channels\n"
              "Playing module.. press any key to quit\n"
              "tavrel: cannot write audio file " +
                  c.audio + ": " + c.reason + "\n");
  }
  if (!disk.ready()) return;
  const std::string wav = disk.folder() + "/out.wav";
  SF_INFO info = {};
  SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr);
  sf_close(file);
  EXPECT_GT(info.frames, 10000) << "the header gives the frames written";
  // A 44-byte header, then 4 bytes a frame for two 16-bit channels. 64 KiB can hold at most 16373
  // frames, which is why the bound above is only 10000.
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(wav)), 44 + 4 * info.frames);
  fs::remove(wav);
}

// A bad value, or an audio file that cannot be created, stops the program before it starts,
// with one line on standard error and exit status 1.
TEST_F(Program, BadMachineSettingIsOneLineAndStops) {
  struct Case {
    const char* setting;
    const char* line_start;
  };
  const Case cases[] = {
      {"TAVREL_SPEED=fast", "tavrel: TAVREL_SPEED"},
      {"TAVREL_AUDIO=/nonexistent-dir/out.wav",
       "tavrel: cannot create audio file /nonexistent-dir/out.wav: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    // No module is written here: a program that went on regardless would print its own error about
    // the file, which neither the status nor the line's start would match.
    ProgramRun run = run_program(folder_, {c.setting, "ULTRASND=220,1,1,5,5"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1);
    // rfind from position 0 tests the start only, since the system's reason that follows the audio
    // file's name may differ.
    EXPECT_EQ(run.output.rfind(c.line_start, 0), 0u) << run.output;
  }
}

}  // namespace
}  // namespace tavrel
