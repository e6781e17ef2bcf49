// The console's terminal: reading without echo.
//
// Echo is switched off for one prompt and restored when the prompt ends; the saved
// state is process-wide so that every exit path (also the immediate one of a second
// interrupt) can restore it. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdio>

namespace velora::cli {

// Turns echo off when `input` is a terminal; false when it is not one (nothing changed).
bool DisableInputEcho(std::FILE* input);
// Puts back the echo state saved by DisableInputEcho; a no-op when none is saved.
void RestoreInputEcho();

// Reads up to `size` bytes of `input`'s descriptor straight into `buffer`, past the stdio
// buffer (which nobody wipes); an interrupting signal does not end the read. The count
// read, 0 at the end of input, -1 on an error.
long ReadInputBytes(std::FILE* input, void* buffer, size_t size);

}  // namespace velora::cli
