// Linked into the Linux archives' program only. Its C++ runtime, linked in, was built against
// glibc 2.36 (Debian 12) or 2.41 (Debian 13) and names functions that glibc 2.34 lacks:
// arc4random (std::random_device), _dl_find_object (the exception unwinder) and, on 13, C23's
// __isoc23_strtoul. These stand-ins, hidden inside the program, are what its static linker
// finds first, so the program asks the system's C library for none of them.
#include <dlfcn.h>
#include <link.h>
#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

extern "C" {

// Only a std::random_device asked for "arc4random" would call it; our code reads getrandom.
__attribute__((visibility("hidden"))) uint32_t arc4random() noexcept {
  uint32_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  size_t filled = 0;
  while (filled < sizeof value) {
    ssize_t n = getrandom(bytes + filled, sizeof value - filled, 0);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::abort();  // as glibc's own: there is no weaker answer to give
    }
  }
  return value;
}

namespace {
struct Search {
  uintptr_t address;
  dl_find_object* result;
  bool found;
};

// The loaded object whose segments hold the address, and its exception frame table.
int inObject(dl_phdr_info* info, size_t, void* data) {
  auto& search = *static_cast<Search*>(data);
  uintptr_t start = UINTPTR_MAX, end = 0;
  void* ehFrame = nullptr;
  bool inside = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& segment = info->dlpi_phdr[i];
    uintptr_t from = info->dlpi_addr + segment.p_vaddr;
    if (segment.p_type == PT_LOAD) {
      start = from < start ? from : start;
      end = from + segment.p_memsz > end ? from + segment.p_memsz : end;
      inside = inside || (search.address >= from && search.address < from + segment.p_memsz);
    } else if (segment.p_type == PT_GNU_EH_FRAME) {
      ehFrame = reinterpret_cast<void*>(from);
    }
  }
  if (!inside) return 0;
  *search.result = dl_find_object{};
  search.result->dlfo_map_start = reinterpret_cast<void*>(start);
  search.result->dlfo_map_end = reinterpret_cast<void*>(end);
  search.result->dlfo_eh_frame = ehFrame;
  search.found = true;
  return 1;
}
}  // namespace

// The unwinder's question, answered the way it was before glibc 2.35: by walking the loaded
// objects. No link map is given; the unwinder reads only the frame table.
__attribute__((visibility("hidden"))) int _dl_find_object(void* address,
                                                          dl_find_object* result) noexcept {
  Search search{reinterpret_cast<uintptr_t>(address), result, false};
  dl_iterate_phdr(inObject, &search);
  return search.found ? 0 : -1;
}

// The C library's strtoul of every version; glibc 2.38's headers send the name strtoul itself
// to the C23 one.
unsigned long c17Strtoul(const char* text, char** end, int base) noexcept __asm__("strtoul");

// C23's strtoul is the older one but for a 0b or 0B prefix, read where the base is 0 or 2.
__attribute__((visibility("hidden"))) unsigned long __isoc23_strtoul(const char* text, char** end,
                                                                     int base) noexcept {
  if (base == 0 || base == 2) {
    const char* digits = text;
    while (std::isspace(static_cast<unsigned char>(*digits))) ++digits;
    bool negative = *digits == '-';
    if (*digits == '-' || *digits == '+') ++digits;
    if (digits[0] == '0' && (digits[1] == 'b' || digits[1] == 'B') &&
        (digits[2] == '0' || digits[2] == '1')) {
      int before = errno;
      errno = 0;
      unsigned long value = c17Strtoul(digits + 2, end, 2);
      // Too large is ULONG_MAX and ERANGE whatever the sign, as strtoul has it.
      if (errno == ERANGE) return value;
      errno = before;
      return negative ? -value : value;
    }
  }
  return c17Strtoul(text, end, base);
}
}
