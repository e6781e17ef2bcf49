// libcurl requests trust what the system trusts. On Windows libcurl's OpenSSL has no
// default locations, so libcurl reads the system's "ROOT" store itself; that import knows
// nothing of the "Disallowed" store, so each connection's context also gets the system's
// refusal of chains through a barred certificate. On Linux libcurl's defaults already are
// the system's roots and the handle is left as it is.
#pragma once

#include <curl/curl.h>

namespace velora::tlsroots {

// Sets c to the system's trust. A caller with its own SSL context callback sets it after
// this call and calls RefuseBarredChains from it.
void UseSystemTrust(CURL* c);

}  // namespace velora::tlsroots
