/* Every OpenSSL libcrypto function the program calls (its start, hashes and random identifiers in base, the */
/* update signature check, the web sign-in's key pair), bound at its first call: see LazyTrampolines.h. A call */
/* to a function missing here fails the link, as every binary that calls libcrypto through this list is */
/* linked with --no-undefined: add it to the list. */
#include "LazyTrampolines.h"

KIVO_LAZY_LIBRARY(crypto, KIVO_SONAME_crypto, "encryption library")

KIVO_LAZY_FUNCTION(crypto, EVP_DigestFinal_ex)
KIVO_LAZY_FUNCTION(crypto, EVP_DigestInit_ex)
KIVO_LAZY_FUNCTION(crypto, EVP_DigestSign)
KIVO_LAZY_FUNCTION(crypto, EVP_DigestSignInit)
KIVO_LAZY_FUNCTION(crypto, EVP_DigestUpdate)
KIVO_LAZY_FUNCTION(crypto, EVP_DigestVerify)
KIVO_LAZY_FUNCTION(crypto, EVP_DigestVerifyInit)
KIVO_LAZY_FUNCTION(crypto, EVP_MD_CTX_free)
KIVO_LAZY_FUNCTION(crypto, EVP_MD_CTX_new)
KIVO_LAZY_FUNCTION(crypto, EVP_PKEY_CTX_free)
KIVO_LAZY_FUNCTION(crypto, EVP_PKEY_CTX_new_id)
KIVO_LAZY_FUNCTION(crypto, EVP_PKEY_free)
KIVO_LAZY_FUNCTION(crypto, EVP_PKEY_get_raw_public_key)
KIVO_LAZY_FUNCTION(crypto, EVP_PKEY_keygen)
KIVO_LAZY_FUNCTION(crypto, EVP_PKEY_keygen_init)
KIVO_LAZY_FUNCTION(crypto, EVP_PKEY_new_raw_public_key)
KIVO_LAZY_FUNCTION(crypto, EVP_sha1)
KIVO_LAZY_FUNCTION(crypto, EVP_sha256)
KIVO_LAZY_FUNCTION(crypto, OPENSSL_init_crypto)
KIVO_LAZY_FUNCTION(crypto, OPENSSL_thread_stop)
KIVO_LAZY_FUNCTION(crypto, RAND_bytes)

/* Called by media/lazy/tests only: the one call that shows the list reaches the library. */
KIVO_LAZY_FUNCTION(crypto, OpenSSL_version)

KIVO_LAZY_END
