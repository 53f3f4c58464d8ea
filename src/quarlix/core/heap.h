// The process heap of a compile.
#pragma once

namespace quarlix::heap {

// Readies the malloc heap for a compile that allocates a great deal of
// memory and keeps most of it to the end: it grows the heap ahead in one
// reservation and asks the kernel to back it with huge pages. A large model
// otherwise spends much of its compile in page faults, one for each 4 KiB
// first touched. Untouched reserved memory costs nothing. Does nothing
// under the sanitizers (they have their own allocator), where the kernel
// keeps strict memory accounting or the process has a limit on its address
// space or data (a reservation would count in full), or on a second call.
void prepare_for_compile();

}  // namespace quarlix::heap
