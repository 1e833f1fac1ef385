// Handing freed heap memory back to the system.
#pragma once

namespace zq {

// Returns the free pages of every malloc arena to the system. The allocator keeps what a thread
// freed for that thread's next use, which after the work on a large image (a decode, a
// recognition) is hundreds of megabytes the process no longer needs. Takes milliseconds; call it
// after such work, not per allocation.
void returnFreeMemory();

}  // namespace zq
