// The card ports fuzz target's harness: arbitrary traffic on the emulated GUS card's ports,
// decoded from the input, with time passing in between and the output captured.
//
// An input is a string of operations, each an opcode byte and what it needs:
//   000ppppp v          8-bit write of v to port p
//   001ppppp lo hi      16-bit write
//   010ppppp            8-bit read
//   011ppppp            16-bit read
//   100vvvvv r lo hi    voice v, register r, a 16-bit write through the data port
//   101ttttt t          time: ((t4..0 << 8) | t) × 4 timer ticks pass without port I/O
//   110nnnnn a0 a1 a2 d0..dn   n + 1 bytes into DRAM from address a0 | a1 << 8 | a2 << 16
//   111xxxxx            bit 0: capture the output or stop capturing it
// Port p is base + p for p < 16 and base + 0x100 + (p - 16) above. An input ends where its
// bytes do, or once 2^18 ticks have passed.
//
// The rules, any break of which aborts the process:
// - a register read through the ports gives what the card's inspection says it holds;
// - the voice count, the output rate and register 0x0E agree;
// - the frames the card has rendered since its voice count last changed are the elapsed
//   time at 617400 / voices Hz, to within a frame;
// - while capturing, every rendered frame is captured, once;
// - a card that is not heard (held in reset, DAC off, or output off in the mix control)
//   puts out silence.
// - two cards given the same traffic, one mixing with the host's vector units and one with
//   plain integer code, put out the same frames.
// Before its operations each input puts the card in one known state through the ports:
// every voice and ramp stopped at zeros, 14 voices, the chip running with the DAC on and
// the output on. Only DRAM and the registers nobody plays with keep what earlier inputs
// wrote.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrel::fuzzing {

struct CardOutcome {
  uint32_t operations = 0;  // operations carried out
  uint64_t frames = 0;      // frames rendered during them
  uint64_t captured = 0;    // of those, frames captured
  uint64_t hash = 0;        // of the captured frames
};

// The first call builds the machine; the card stays for the process.
CardOutcome card_ports_input(const uint8_t* data, size_t size);

}  // namespace tavrel::fuzzing
