#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace kivo::account::KivoWebPages {

inline constexpr const char* privacyPolicy = "/privacy-policy";
inline constexpr const char* termsOfUse = "/terms-of-use";
inline constexpr const char* product = "/video-translator";

// The host of the product's web pages: the key "KivoWebURL" of the configuration file beside the API
// URL's when it holds text, else the built-in address. Only https is used; anything else gives none.
std::optional<QUrl> baseURL();
std::optional<QUrl> baseURL(const QString& configurationFile);

// `path` on the web host; none when the host is refused.
std::optional<QUrl> page(const char* path);

} // namespace kivo::account::KivoWebPages
