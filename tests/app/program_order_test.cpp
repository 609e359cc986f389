// The test player's order of start-up and shutdown, seen from the card: its play slot runs
// only while the card plays. The slot is enabled after the driver's play start (chip reset
// for the song's voices, output on) and disabled before its play stop (output off), the
// samples' release and the driver's exit (chip reset for 14 voices). So every access to the
// card made while the slot is enabled finds the chip running with its output on: one made
// with the output off is the play start, the play stop or the exit meeting a running slot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app/program.h"
#include "machine/config.h"
#include "machine/gus_card.h"
#include "machine/machine.h"
#include "timer/timer.h"

namespace tavrel {
namespace {

// Stands on the card's ports, passes every access on and looks at the card after it.
class CardWatch : public machine::Device {
 public:
  explicit CardWatch(machine::GusCard& card) : card_(card) {}
  uint8_t in8(uint16_t port) override { return seen(port, card_.in8(port)); }
  uint16_t in16(uint16_t port) override { return seen(port, card_.in16(port)); }
  void out8(uint16_t port, uint8_t value) override {
    card_.out8(port, value);
    look(port);
  }
  void out16(uint16_t port, uint16_t value) override {
    card_.out16(port, value);
    look(port);
  }
  // The machine is switched off by the program's exit; the tally goes to standard error.
  void shutdown() override {
    std::fprintf(stderr, "play slot: %lu card accesses while enabled, %lu with the output off",
                 accesses_, faults_);
    if (faults_ != 0) std::fprintf(stderr, " (the first at port 0x%x)", first_fault_port_);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
  }

 private:
  // After the access: the value it read passes through.
  template <typename Value>
  Value seen(uint16_t port, Value value) {
    look(port);
    return value;
  }
  void look(uint16_t port) {
    bool enabled = false;
    for (const TimerSlot& slot : timer_slots) enabled = enabled || slot.enabled != 0;
    if (!enabled) return;
    ++accesses_;
    // Running with the DAC on (reset register 3) and the mix control's output bit clear.
    const bool playing = card_.global_register(0x4C) == 3 && (card_.mix_control() & 0x02) == 0;
    if (!playing && faults_++ == 0) first_fault_port_ = port;
  }

  machine::GusCard& card_;
  unsigned long accesses_ = 0;
  unsigned long faults_ = 0;
  unsigned first_fault_port_ = 0;
};

// The program as app/main.cpp runs it, in the build's folder with the default module, on a
// machine with the watched card; a key arrives after two emulated seconds.
[[noreturn]] void run_watched_program() {
  if (chdir(TAVREL_BINARY_DIR "/bin") != 0) std::_Exit(2);
  machine::Config config;
  config.environment = {"ULTRASND=220,1,1,5,5"};
  static machine::Machine machine{config};
  machine.script_key_at(2 * machine::PIT_INPUT_HZ);
  // Owned by the machine, so that its switch-off reaches the watch.
  machine::Device* watch = machine.add_device(std::make_unique<CardWatch>(*machine.gus));
  machine.attach(watch, 0x220, 0x22F);
  machine.attach(watch, 0x320, 0x32F);
  machine::set_current(&machine);
  program_main();
}

TEST(ProgramOrder, ThePlaySlotRunsOnlyWhileTheCardPlays) {
  ASSERT_EQ(access(TAVREL_BINARY_DIR "/bin/testmod.uni", R_OK), 0) << "no default module";
  EXPECT_EXIT(run_watched_program(), testing::ExitedWithCode(0),
              "play slot: [1-9][0-9]* card accesses while enabled, 0 with the output off\n");
}

}  // namespace
}  // namespace tavrel
