/*
 * Makes a short-lived self-signed P-256 certificate for TLS on loopback and hands it out both as
 * PEM bytes and as Qt objects. OpenSSL generates the key, fills in and signs the certificate and
 * writes both to memory; Qt then parses those same bytes, so the two forms describe one pair.
 * Since the certificate is its own issuer, a client trusts it by holding it as a CA, which
 * clientConfiguration() sets up, while serverConfiguration() presents it together with its key. A
 * step that fails its check ends make() with a std::runtime_error.
 */
#include "kivo/test/TestCertificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace kivo::test {

namespace {

// The free function is part of the type, so the pointers store no deleter, and what they own is
// released even when a check() throws midway.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("test certificate: ") + what);
}

void addExtension(X509* certificate, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Issuer and subject are the same certificate because it signs itself.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    check(extension != nullptr, "extension");
    // The certificate takes a copy, so `extension` still frees its own; -1 appends.
    check(X509_add_ext(certificate, extension.get(), -1) == 1, "add extension");
}

QByteArray drain(BIO* bio) {
    char* data = nullptr;
    // The pointer is into the BIO's own buffer, hence the copy: the bytes must outlive the BIO.
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, static_cast<qsizetype>(size));
}

} // namespace

TestCertificate TestCertificate::make() { return make({}); }

TestCertificate TestCertificate::make(const std::vector<std::string>& extraHosts) {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key");

    Certificate certificate(X509_new());
    check(certificate != nullptr, "certificate");
    check(X509_set_version(certificate.get(), X509_VERSION_3) == 1, "version");
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // With the top bit clear the serial fits 16 DER bytes; a first byte of 0x80 or more would need
    // a zero byte in front to stay positive.
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    check(number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get())) != nullptr,
          "serial");
    BN_free(number);
    // Starting an hour back lets a slightly slow clock accept the certificate; it ends 48 hours
    // from now.
    check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) != nullptr, "not before");
    check(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 2 * 24 * 3600) != nullptr, "not after");
    check(X509_set_pubkey(certificate.get(), key.get()) == 1, "public key");

    X509_NAME* name = X509_get_subject_name(certificate.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("Kivo test loopback"), -1, -1, 0) == 1,
          "name");
    // The name is copied here, so the CN has to be in it already.
    check(X509_set_issuer_name(certificate.get(), name) == 1, "issuer");
    addExtension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
    addExtension(certificate.get(), NID_ext_key_usage, "serverAuth");
    std::string names = "IP:127.0.0.1,DNS:localhost";
    for (const std::string& host : extraHosts)
        names += ",DNS:" + host;
    addExtension(certificate.get(), NID_subject_alt_name, names.c_str());
    // Signing comes last because the signature covers the fields and extensions set above. Success
    // is the signature's size, hence > 0.
    check(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "sign");

    Bio certificateBio(BIO_new(BIO_s_mem()));
    Bio keyBio(BIO_new(BIO_s_mem()));
    check(certificateBio && keyBio, "memory");
    check(PEM_write_bio_X509(certificateBio.get(), certificate.get()) == 1, "certificate PEM");
    check(PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");

    TestCertificate result;
    result.certificatePem = drain(certificateBio.get());
    result.keyPem = drain(keyBio.get());
    result.certificate = QSslCertificate(result.certificatePem, QSsl::Pem);
    result.key = QSslKey(result.keyPem, QSsl::Ec, QSsl::Pem);
    // Qt reports unreadable PEM as a null object, not an exception.
    check(!result.certificate.isNull() && !result.key.isNull(), "Qt could not read the PEM");
    return result;
}

QSslConfiguration TestCertificate::clientConfiguration() const {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Replaces the default CA list, so this certificate is the sole trust anchor.
    configuration.setCaCertificates({certificate});
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
}

QSslConfiguration TestCertificate::serverConfiguration() const {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(certificate);
    configuration.setPrivateKey(key);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return configuration;
}

} // namespace kivo::test
