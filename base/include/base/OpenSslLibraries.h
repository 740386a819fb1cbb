#pragma once

// The file names of the OpenSSL libraries this build was compiled against, for code that loads them itself
// or asks whether they are loaded yet.

#include <openssl/opensslv.h>

namespace base {

#define KIVO_OPENSSL_TEXT_OF(x) #x
#define KIVO_OPENSSL_TEXT(x) KIVO_OPENSSL_TEXT_OF(x)
inline constexpr char libcryptoSoname[] = "libcrypto.so." KIVO_OPENSSL_TEXT(OPENSSL_SHLIB_VERSION);
inline constexpr char libsslSoname[] = "libssl.so." KIVO_OPENSSL_TEXT(OPENSSL_SHLIB_VERSION);
#undef KIVO_OPENSSL_TEXT
#undef KIVO_OPENSSL_TEXT_OF

} // namespace base
