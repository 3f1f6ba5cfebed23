// What the dynamic loader cannot be trusted to refuse by itself.
#pragma once

#include <string>

namespace talvern {

// Empty when `path` may go to dlopen; otherwise why it must not. Refused
// are a path that exists but is not a regular file (dlopen would block on a
// FIFO or read a device) and an ELF file of this machine's class and byte
// order whose ELF header and program headers contradict the file or one
// another (see elf_headers.h): dlopen would read outside its buffers,
// overrun the stack, touch a mapping past the end of the file or map a
// segment over another library. What lies inside the segments (dynamic
// entries, relocations, symbols, code) is not examined. Anything else,
// including what cannot be examined at all, is left to dlopen and its own
// error text.
std::string LibraryFileProblem(const char* path);

}  // namespace talvern
