// Reading a password at the console prompt.
#pragma once

#include <cstdio>
#include <string>

#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

namespace velora::cli {

// One word from one line of `input` (surrounding blanks dropped; an empty line or a
// blank inside the word is an error; end of input right after the word is accepted),
// read with echo off on a terminal. The token's error when it ends first: the reader
// thread then stays blocked on the input until the process ends. Echo is restored
// whenever this returns.
Result<std::string> readCLIPassword(const Ctx& ctx, std::FILE* input);

// One line of `input` without its line end (at most 4096 bytes kept); an interrupted
// read goes on. False when the input ended before a line end.
bool ReadInputLine(std::FILE* input, std::string* line);

// The word of one line as readCLIPassword accepts it.
Result<std::string> PasswordWord(const std::string& line, bool complete);

}  // namespace velora::cli
