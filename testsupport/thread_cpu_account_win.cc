/*
 * Keeps the account's interface on Windows without measuring: members register nothing, and the
 * total is a constant 0.
 */
#include "testsupport/thread_cpu_account.h"

namespace velora::testsupport {

ThreadCpuAccount::Member::Member(ThreadCpuAccount& account) : account_(account) {}
ThreadCpuAccount::Member::~Member() = default;

double ThreadCpuAccount::Seconds() const { return 0; }

ThreadCpuAccount& DoublesCpu() {
  static ThreadCpuAccount account;
  return account;
}

}  // namespace velora::testsupport
