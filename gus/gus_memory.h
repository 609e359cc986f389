// The card's sample memory: a free list kept in the DRAM itself, the 128 sample handles, and
// the upload of a sample from the module file.
//
// A free block starts with an 8-byte header in DRAM: its size in bytes, then the address of
// the next free block (0 ends the list), both 32-bit least significant byte first. Blocks
// are chained in ascending address order, and every size and address is a multiple of 32.
// DRAM below 32 is never part of a block (the chip reset clears bytes 0..3).
//
// A 16-bit voice counts its addresses in words within one 256 KB bank of DRAM, so a 16-bit
// sample is always placed inside one bank; 8-bit samples go wherever they fit first.
#pragma once

#include <cstdint>

namespace tavrel {

constexpr int16_t GUS_SAMPLE_HANDLES = 128;
// DRAM bytes reserved after each sample's data: the loop's first bytes repeated, or zeros,
// for the chip's interpolation to read past the end.
constexpr uint32_t GUS_SAMPLE_TAIL = 8;
constexpr uint16_t GUS_UPLOAD_BYTES = 1024;
// DRAM bytes per bank, the reach of a 16-bit voice's word addresses.
constexpr uint32_t GUS_BANK_BYTES = 0x40000;

extern uint32_t gus_free_head;
extern uint32_t gus_sample_address[GUS_SAMPLE_HANDLES];  // 0: the handle is free
extern uint32_t gus_sample_size[GUS_SAMPLE_HANDLES];     // bytes reserved (data + tail)
// How each sample is stored (driver_sample_reduction as it was at its upload).
extern uint8_t gus_sample_reduction[GUS_SAMPLE_HANDLES];
// The most halvings of a sample's rate the upload makes: a run of 2^8 frames still fits
// the upload buffer.
constexpr uint8_t GUS_MAX_HALVINGS = 8;
extern uint8_t gus_upload_buffer[GUS_UPLOAD_BYTES];

void gus_mem_init();
uint32_t gus_mem_alloc(uint32_t size);
// First fit as gus_mem_alloc, for a block that must not cross a bank boundary: a free block
// that does cross one is used from the boundary on, and its part below stays free.
uint32_t gus_mem_alloc_in_bank(uint32_t size);
void gus_mem_free(uint32_t size, uint32_t address);
bool gus_mem_adjacent(uint32_t a, uint32_t b);
uint32_t gus_mem_merge(uint32_t a, uint32_t b);
uint32_t gus_mem_free_total();

// The GUS driver's sample_load and sample_unload. Lengths and loop points count frames.
int16_t gus_sample_load(int16_t file, uint32_t length, uint32_t loop_start, uint32_t loop_end,
                        uint16_t flags);
// Frames a sample of `length` frames keeps in card memory after `halvings` halvings.
uint32_t gus_reduced_frames(uint32_t length, uint8_t halvings);
void gus_sample_unload(int16_t handle);

}  // namespace tavrel
