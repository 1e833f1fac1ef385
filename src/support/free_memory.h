// Handing freed heap memory back to the system.
#pragma once

#include <cstddef>

namespace zq {

// Returns the free pages of every malloc arena to the system. The allocator keeps what a thread
// freed for that thread's next use, which after the work on a large image (a decode, a
// recognition) is hundreds of megabytes the process no longer needs. Takes milliseconds; call it
// after such work, not per allocation.
void returnFreeMemory();

// From this size on, a buffer gets pages of its own that go back to the system when it is freed.
// The allocator's default raises that bound to the largest buffer freed so far (up to 32 MiB), after
// which file contents, their Base64 and the replies made of them are carved from the arena of
// whichever worker thread made them, and what each of dozens of workers freed stays held.
inline constexpr std::size_t kOwnPagesFromBytes = std::size_t{256} * 1024;

// Makes every buffer of kOwnPagesFromBytes or more take pages of its own. Call once, early in
// main, before any thread starts.
void giveLargeBuffersOwnPages();

}  // namespace zq
