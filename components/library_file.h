// What the dynamic loader cannot be trusted to refuse by itself.
#pragma once

#include <string>

namespace talvern {

// Empty when `path` may go to dlopen; otherwise why it must not. A path
// that exists but is not a regular file (dlopen would block on a FIFO or
// read a device), and an ELF file of this machine's class whose loadable
// segments run past its end (touching the mapping beyond the end raises
// SIGBUS), are refused. Anything else, including what cannot be examined
// at all, is left to dlopen and its own error text.
std::string LibraryFileProblem(const char* path);

}  // namespace talvern
