#include "platform/dos.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "machine/machine.h"

namespace tavrel {

namespace {

// The largest block DOS hands out within one 64 KB segment: 4095 paragraphs.
constexpr uint32_t MAX_BLOCK_BYTES = 65520;

uint32_t paragraphs_for(uint32_t size) {
  return (size + 15) / 16;
}

// Reads up to `count` bytes, through interruptions, until the file ends or fails.
uint32_t read_fully(int handle, uint8_t* out, uint32_t count) {
  uint32_t done = 0;
  while (done < count) {
    ssize_t n = ::read(handle, out + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
  }
  return done;
}

// The read-ahead: the file, the stretch's bytes not fetched yet, and the fetched block's
// unread bytes from `at` to `end`.
constexpr uint32_t READ_AHEAD_BYTES = 32768;
struct ReadAhead {
  int16_t handle = -1;
  uint32_t left = 0;
  uint32_t at = 0;
  uint32_t end = 0;
  uint8_t block[READ_AHEAD_BYTES];
};
ReadAhead read_ahead;

// No file read ahead, nothing fetched.
void forget_read_ahead() {
  read_ahead.handle = -1;
  read_ahead.left = read_ahead.at = read_ahead.end = 0;
}

// Serves a read of the read-ahead's file from its blocks; returns the bytes served, all of
// `count` unless the stretch or the file ends first.
uint32_t read_from_blocks(uint8_t* out, uint32_t count) {
  uint32_t done = 0;
  while (done < count) {
    if (read_ahead.at == read_ahead.end) {
      if (read_ahead.left == 0) break;
      const uint32_t want = read_ahead.left < READ_AHEAD_BYTES ? read_ahead.left : READ_AHEAD_BYTES;
      const uint32_t got = read_fully(read_ahead.handle, read_ahead.block, want);
      // A file that ends inside the stretch has nothing more to fetch.
      read_ahead.left = got < want ? 0 : read_ahead.left - got;
      read_ahead.at = 0;
      read_ahead.end = got;
      if (got == 0) break;
    }
    uint32_t n = read_ahead.end - read_ahead.at;
    if (n > count - done) n = count - done;
    std::memcpy(out + done, read_ahead.block + read_ahead.at, n);
    read_ahead.at += n;
    done += n;
  }
  return done;
}

}  // namespace

void put_char(uint8_t character) {
  machine::current().console().put(static_cast<char>(character));
}

void put_text(const char* text) {
  if (!text) return;
  while (*text) put_char(static_cast<uint8_t>(*text++));
}

int16_t file_open(const char* name, uint8_t access_mode) {
  if (!name) return -1;
  int flags = O_RDONLY;
  if ((access_mode & 3) == 1) flags = O_WRONLY;
  if ((access_mode & 3) == 2) flags = O_RDWR;
  int fd = ::open(name, flags | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fd > INT16_MAX) {
    ::close(fd);
    return -1;
  }
  return static_cast<int16_t>(fd);
}

void file_close(int16_t handle) {
  if (handle < 0) return;
  // What was fetched ahead goes with the file.
  if (handle == read_ahead.handle) forget_read_ahead();
  ::close(handle);
}

uint16_t file_read(int16_t handle, void* destination, uint16_t count) {
  if (handle < 0 || !destination) return 0;
  auto* out = static_cast<uint8_t*>(destination);
  uint32_t done = 0;
  if (handle == read_ahead.handle) {
    // Past the stretch's end the file stands where its last block ended, and plain reads
    // go on from there.
    done = read_from_blocks(out, count);
  }
  done += read_fully(handle, out + done, count - done);
  return static_cast<uint16_t>(done);
}

void file_read_ahead(int16_t handle, uint32_t bytes) {
  file_read_ahead_end();
  if (handle < 0) return;
  read_ahead.handle = handle;
  read_ahead.left = bytes;
}

void file_read_ahead_end() {
  if (read_ahead.handle < 0) return;
  // The bytes fetched and not read go back to the file.
  const uint32_t unread = read_ahead.end - read_ahead.at;
  if (unread != 0) ::lseek(read_ahead.handle, -static_cast<off_t>(unread), SEEK_CUR);
  forget_read_ahead();
}

int32_t file_seek(int16_t handle, int32_t offset, uint8_t origin) {
  // A seek counts from where the reads left the file.
  if (handle == read_ahead.handle) file_read_ahead_end();
  int whence = origin == SEEK_FROM_CURRENT ? SEEK_CUR
               : origin == SEEK_FROM_END   ? SEEK_END
                                           : SEEK_SET;
  off_t position = ::lseek(handle, offset, whence);
  return static_cast<int32_t>(position);
}

void* mem_alloc(uint16_t size) {
  // 65521 to 65535 bytes would round to 4096 paragraphs, more than a segment: fail rather
  // than hand out a smaller block.
  if (size > MAX_BLOCK_BYTES) return nullptr;
  return machine::current().memory().allocate(paragraphs_for(size));
}

void* mem_alloc_zeroed(uint16_t count, uint16_t size) {
  uint32_t bytes = static_cast<uint32_t>(count) * size;
  if (bytes > MAX_BLOCK_BYTES) return nullptr;
  void* block = mem_alloc(static_cast<uint16_t>(bytes));
  if (block) mem_fill(block, 0, static_cast<uint16_t>(bytes));
  return block;
}

void* mem_alloc_pointer_table(uint16_t count) {
  if (static_cast<uint32_t>(count) * FAR_POINTER_BYTES > MAX_BLOCK_BYTES) return nullptr;
  const uint32_t bytes = static_cast<uint32_t>(count) * sizeof(void*);
  void* block = machine::current().memory().allocate(paragraphs_for(bytes));
  if (!block) return nullptr;
  auto* out = static_cast<uint8_t*>(block);
  for (uint32_t i = 0; i < bytes; ++i) out[i] = 0;
  return block;
}

void* mem_resize(void* block, uint16_t size) {
  if (size > MAX_BLOCK_BYTES) return nullptr;
  return machine::current().memory().resize(block, paragraphs_for(size)) ? block : nullptr;
}

void* mem_resize_or_report(void* block, uint16_t size) {
  void* result = mem_resize(block, size);
  if (!result) put_text("setblock failed");
  return result;
}

void mem_free(void* block) {
  machine::current().memory().release(block);
}

void mem_fill(void* destination, uint8_t value, uint16_t count) {
  auto* out = static_cast<uint8_t*>(destination);
  for (uint16_t i = 0; i < count; ++i) out[i] = value;
}

void mem_copy(void* destination, const void* source, uint16_t count) {
  auto* out = static_cast<volatile uint8_t*>(destination);
  auto* in = static_cast<const volatile uint8_t*>(source);
  // One byte at a time upwards: a destination just above the source repeats its first bytes.
  for (uint16_t i = 0; i < count; ++i) out[i] = in[i];
}

int16_t mem_compare(const void* first, const void* second, uint16_t count) {
  auto* a = static_cast<const int8_t*>(first);
  auto* b = static_cast<const int8_t*>(second);
  for (uint16_t i = 0; i < count; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

FarProcedure vector_get(uint8_t number) {
  return machine::current().vector(number);
}

void vector_set(uint8_t number, FarProcedure handler) {
  machine::current().set_vector(number, handler);
}

const char* env_block() {
  return machine::current().environment_block();
}

const char* env_lookup(const char* name) {
  const char* entry = env_block();
  while (*entry) {
    const char* n = name;
    const char* e = entry;
    while (*n && *e == *n) {
      ++n;
      ++e;
    }
    if (!*n && *e == '=') return e + 1;
    while (*entry) ++entry;
    ++entry;
  }
  return nullptr;
}

const char* skip_blanks(const char* text) {
  if (!text) return nullptr;
  while (*text == ' ' || *text == '\t') ++text;
  return *text ? text : nullptr;
}

uint8_t digit_value(uint8_t character, int16_t base) {
  if (character >= 'A' && character <= 'Z') character = static_cast<uint8_t>(character | 0x20);
  uint8_t value;
  if (base <= 10 || (character >= '0' && character <= '9')) {
    value = static_cast<uint8_t>(character - '0');
  } else {
    value = static_cast<uint8_t>(character - 'a' + 10);
  }
  return value < base ? value : static_cast<uint8_t>(base);
}

uint32_t parse_number(const char* text, const char** end, int16_t base) {
  const char* p = skip_blanks(text);
  if (!p) return 0;
  uint32_t value = 0;
  for (;;) {
    uint8_t digit = digit_value(static_cast<uint8_t>(*p), base);
    if (digit >= static_cast<uint16_t>(base) || base <= 0) break;
    value = value * static_cast<uint32_t>(base) + digit;
    ++p;
  }
  if (end) *end = p;
  return value;
}

}  // namespace tavrel
