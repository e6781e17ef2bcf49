// Test support: the CPU time of the threads one part of a test program runs on, for a
// benchmark that must tell apart what the code under test spent from what its doubles
// spent in the same process. A thread is counted from the moment it joins an account to
// the end of its membership; Seconds adds the ended memberships to the live ones so far.
// On Windows nothing is counted (the benchmarks that read it run on Linux).
#pragma once

#include <mutex>
#include <unordered_map>

namespace velora::testsupport {

class ThreadCpuAccount {
 public:
  // Counts the calling thread while it lives; one per thread and account at a time.
  class Member {
   public:
    explicit Member(ThreadCpuAccount& account);
    ~Member();
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

   private:
    ThreadCpuAccount& account_;
    unsigned long long key_ = 0;
  };

  double Seconds() const;

 private:
  struct live {
    long long clock = 0;  // the thread's CPU clock
    double start = 0;
  };
  mutable std::mutex mu_;
  double ended_ = 0;
  std::unordered_map<unsigned long long, live> live_;
  unsigned long long next_ = 0;
};

// The process-wide account of the test doubles (relay, HTTPS services).
ThreadCpuAccount& DoublesCpu();

}  // namespace velora::testsupport
