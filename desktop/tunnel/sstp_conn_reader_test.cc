#include "desktop/tunnel/sstp_conn_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "internal/netio/io_errors.h"

namespace velora {
namespace {

// A stream whose one read waits until `Open` and then reports the end of the stream.
class GatedEndStream : public ByteStream {
 public:
  Result<size_t> Read(std::span<uint8_t>) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return open_; });
    return kErrEOF;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Held by the reader (inside its options); notes, when the reader lets go of it,
// whether the reader's end had been told by then.
struct EndWitness {
  Ctx done;
  std::shared_ptr<std::atomic<int>> seen;  // 0 not released, 1 before the end, 2 after
  ~EndWitness() {
    if (done) seen->store(done->Done() ? 2 : 1);
  }
};

// Whoever waits for the task's end goes on to release what the connection used (the
// TLS library at a shutdown), so the task must hold nothing of the reader by then,
// also when it holds the last reference.
TEST(SstpConnReaderTest, TaskLetsGoOfTheReaderBeforeItTellsItsEnd) {
  auto stream = std::make_shared<GatedEndStream>();
  auto seen = std::make_shared<std::atomic<int>>(0);
  auto witness = std::make_shared<EndWitness>();
  witness->seen = seen;

  SstpConnReader::Options options;
  options.log = std::make_shared<TunnelLog>();
  options.on_packet = [witness](size_t) {};
  auto reader =
      std::make_shared<SstpConnReader>(nullptr, std::make_shared<BufferedReader>(stream), 1, std::move(options));
  const Ctx done = reader->done_signal();
  witness->done = done;
  witness.reset();

  reader->StartReading();
  reader.reset();  // the task now holds the last reference
  stream->Open();

  ASSERT_TRUE(done->WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(seen->load(), 1) << "0: the reader was still held after its end; 2: it was released after its end";
}

}  // namespace
}  // namespace velora
