// The DOS service layer: the only code that calls the operating system. Files, memory
// blocks, interrupt vectors, the environment and character output, plus the byte-string
// helpers and the text scanner. Each wrapper turns a DOS failure into a plain value.
#pragma once

#include <cstdint>

namespace tavrel {

// A far procedure: an interrupt handler or a callback.
using FarProcedure = void (*)();

// Character output (function 02h).
void put_char(uint8_t character);
// put_char for each byte up to the NUL; no line end. A nil text writes nothing.
void put_text(const char* text);

// Files (functions 3Dh, 3Eh, 3Fh, 42h).
int16_t file_open(const char* name, uint8_t access_mode);  // -1 on failure
void file_close(int16_t handle);
uint16_t file_read(int16_t handle, void* destination, uint16_t count);  // bytes read; 0 on failure
constexpr uint8_t SEEK_FROM_START = 0;
constexpr uint8_t SEEK_FROM_CURRENT = 1;
constexpr uint8_t SEEK_FROM_END = 2;
int32_t file_seek(int16_t handle, int32_t offset, uint8_t origin);
// Read-ahead, as a disk cache gives it: the next `bytes` bytes of the file from where it
// stands are about to be read in order, in pieces, so they are fetched in large blocks and
// each read is served from memory. The file's position, as the system sees it, is the end of
// what was fetched until file_read_ahead_end (or a seek or close of the file, or read-ahead on
// another) puts it back where the reads left it; it never passes the stretch's end, so reading
// all of it leaves the file where plain reads would. One file at a time.
void file_read_ahead(int16_t handle, uint32_t bytes);
void file_read_ahead_end();

// Memory blocks (functions 48h, 4Ah, 49h). At most 65520 bytes a block.
void* mem_alloc(uint16_t size);
void* mem_alloc_zeroed(uint16_t count, uint16_t size);
// A zeroed table of `count` far pointers. On DOS a far pointer (segment and offset) takes 4
// bytes, so a block holds at most 16380 of them; a host pointer is wider, and the block is
// made as large as the host's pointers need, under the limit the table has on DOS.
constexpr uint16_t FAR_POINTER_BYTES = 4;
void* mem_alloc_pointer_table(uint16_t count);
void* mem_resize(void* block, uint16_t size);
void* mem_resize_or_report(void* block, uint16_t size);  // writes "setblock failed" on failure
void mem_free(void* block);

// Byte strings, one byte at a time in ascending order.
void mem_fill(void* destination, uint8_t value, uint16_t count);
void mem_copy(void* destination, const void* source, uint16_t count);
int16_t mem_compare(const void* first, const void* second, uint16_t count);

// Interrupt vectors (functions 35h, 25h).
FarProcedure vector_get(uint8_t number);
void vector_set(uint8_t number, FarProcedure handler);

// The environment block (function 62h, then the word at offset 0x2C of the PSP).
const char* env_block();
const char* env_lookup(const char* name);

// Text scanning.
const char* skip_blanks(const char* text);
uint8_t digit_value(uint8_t character, int16_t base);
uint32_t parse_number(const char* text, const char** end, int16_t base);

}  // namespace tavrel
