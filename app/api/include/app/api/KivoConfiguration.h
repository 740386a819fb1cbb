#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace kivo::api::KivoConfiguration {

// The client tag: the "X-Client-ID" header and the client id other subsystems send.
inline constexpr const char* clientID = "kivo-macos";
// The app group whose shared container holds the library's inbox.
inline constexpr const char* appGroup = "group.com.halvorine.kivomacos";
// The identifier of the multipart uploader's transfer session.
inline constexpr const char* uploadSessionIdentifier = "com.halvorine.kivomacos.multipart.v1";

// The build's API endpoint: an https URL whose last path segment names the API version.
QUrl builtInAPIBaseURL();

// The file that may name another endpoint under the key "KivoAPIURL": share/kivo/info.ini in the
// installation prefix of the running binary.
QString infoFilePath();

// The rules a base URL must meet: https with a host, or plain http only to a loopback host. Gives the
// URL, or none when it is refused.
std::optional<QUrl> acceptedBaseURL(const QString& text);

// The configured value when there is one, else the built-in endpoint. Read anew on every call. A
// configured value that does not parse or breaks the rules throws KivoFailure "configuration_missing",
// so nothing is sent anywhere; that is logged once per process.
QUrl apiBaseURL();
// The same, reading `file` (empty: no file).
QUrl apiBaseURL(const QString& file);

// True when the URL's host is 127.0.0.0/8, ::1 or "localhost".
bool isLoopbackHost(const QUrl& url);

} // namespace kivo::api::KivoConfiguration
