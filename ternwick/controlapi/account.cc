/*
 * Erases password verifiers from memory; the list form wipes each account before clear(), which
 * alone would not overwrite the bytes.
 */
#include "ternwick/controlapi/account.h"

namespace velora::ternwick::controlapi {

void Wipe(Account& account) {
  volatile char* p = account.Verifier.data();
  for (size_t i = 0; i < account.Verifier.size(); ++i) p[i] = 0;
  account.Verifier.clear();
}

void Wipe(std::vector<Account>& accounts) {
  for (Account& a : accounts) Wipe(a);
  accounts.clear();
}

}  // namespace velora::ternwick::controlapi
