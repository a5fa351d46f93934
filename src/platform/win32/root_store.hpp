// Windows: the certificates of the system's ROOT store, as DER. Kept apart
// from OpenSSL's headers: wincrypt.h defines names (X509_NAME, ...) that
// clash with OpenSSL's.
#pragma once

#include <vector>

namespace vemra::platform::win32 {

// Every certificate of the current user's view of the ROOT store (the
// machine's roots and the user's own); empty when the store cannot be opened.
std::vector<std::vector<unsigned char>> root_store_certificates();

}  // namespace vemra::platform::win32
