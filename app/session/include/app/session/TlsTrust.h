#pragma once

namespace kivo::session {

// Qt's TLS backend reads only the system's certificate folders and ignores SSL_CERT_FILE, which OpenSSL's
// own tools honour. This adds the certificates that file names to Qt's default TLS configuration, once per
// process, so that a private certificate authority (a company proxy, a test server) can be trusted the usual
// way. Every connection the program opens calls it first: the TLS backend then loads with the first
// connection, on that connection's thread, and not while the window is being made. Safe from any thread.
void trustCertificateFileFromEnvironment();

} // namespace kivo::session
