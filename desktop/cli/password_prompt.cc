/*
 * Reads a line and reduces it to one password word, with a wait that a token can end.
 * readCLIPassword lets a separate thread do the blocking read and waits for its result in a
 * Mailbox. Both sides share ownership of the mailbox, so a reader that finishes after the caller
 * has left still writes to live memory.
 */
#include "desktop/cli/password_prompt.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "desktop/cli/terminal.h"

namespace velora::cli {
namespace {

constexpr size_t kMaxPasswordLine = 4096;

bool Blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f'; }

struct Mailbox {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::string>> result;
};

}  // namespace

bool ReadInputLine(std::FILE* input, std::string* line) {
  line->clear();
  for (;;) {
    const int ch = std::fgetc(input);
    if (ch == EOF) {
      // A signal handler interrupts the read without ending the input.
      if (std::ferror(input) && errno == EINTR) {
        std::clearerr(input);
        continue;
      }
      return false;
    }
    if (ch == '\n') return true;
    // Bytes past the limit are read and dropped, so they don't turn up as the next answer.
    if (line->size() < kMaxPasswordLine) line->push_back(static_cast<char>(ch));
  }
}

// " abc\r" gives "abc" and "a b" is refused. `complete` only chooses the error text when there is
// no word.
Result<std::string> PasswordWord(const std::string& line, bool complete) {
  size_t begin = 0;
  size_t end = line.size();
  while (begin < end && Blank(line[begin])) ++begin;
  while (end > begin && Blank(line[end - 1])) --end;
  if (begin == end) return Error::New(complete ? "unexpected newline" : "EOF");
  for (size_t i = begin; i < end; ++i) {
    if (Blank(line[i])) return Error::New("expected one word, found a blank inside the password");
  }
  return line.substr(begin, end - begin);
}

Result<std::string> readCLIPassword(const Ctx& ctx, std::FILE* input) {
  const bool terminal = DisableInputEcho(input);
  auto mailbox = std::make_shared<Mailbox>();
  // Detached because a blocked fgetc can't be cancelled through the token, and a join would hold
  // up the caller.
  std::thread([mailbox, input] {
    std::string line;
    const bool complete = ReadInputLine(input, &line);
    std::lock_guard lock(mailbox->mu);
    mailbox->result = PasswordWord(line, complete);
    mailbox->cv.notify_all();
  }).detach();
  std::optional<Result<std::string>> result;
  {
    // Taking the lock before notifying keeps the wake-up from falling between the waiter's check
    // of the token and its sleep.
    ScopedOnDone wake(ctx, [mailbox] {
      std::lock_guard lock(mailbox->mu);
      mailbox->cv.notify_all();
    });
    std::unique_lock lock(mailbox->mu);
    mailbox->cv.wait(lock, [&] { return mailbox->result.has_value() || ctx->Done(); });
    // A password that has arrived wins over a token that ended meanwhile.
    if (mailbox->result) result = std::move(mailbox->result);
  }
  if (terminal) RestoreInputEcho();
  if (!result) return ctx->Err();
  return std::move(*result);
}

}  // namespace velora::cli
