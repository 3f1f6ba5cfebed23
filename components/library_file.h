// What the dynamic loader cannot be trusted to refuse by itself.
#pragma once

#include <string>

namespace talvern {

// Empty when `path` may go to dlopen; otherwise why it must not. Refused
// are a path that exists but is not a regular file (dlopen would block on a
// FIFO or read a device) and, for an ELF file of this machine's class: a
// program header table that does not lie wholly inside the file or that has
// more entries than a thread's stack can take (dlopen would read outside its
// buffer or overrun the stack), and loadable segments that run past the end
// of the file (touching the mapping beyond the end raises SIGBUS). Anything
// else, including what cannot be examined at all, is left to dlopen and its
// own error text.
std::string LibraryFileProblem(const char* path);

}  // namespace talvern
