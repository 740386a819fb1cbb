/*
 * Decides whether a service URL may be used: it must parse, have a host and carry the scheme of
 * its use, secure or, between loopback hosts, plain.
 */
#include "app/api/ServiceURLPolicy.h"

#include "app/api/KivoConfiguration.h"

#include <string_view>

namespace kivo::api {

bool isServiceURLAllowed(const ServiceURL& url, ServiceURLUse use, const QUrl& apiBase) {
    const std::string_view text = url.text;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    // Cut from the raw text because QUrl lowercases schemes; "HTTPS" therefore stays different
    // from "https" and is refused.
    const std::string_view scheme = text.substr(0, colon);

    const QUrl parsed(QString::fromStdString(url.text), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return false;

    const std::string_view secure = use == ServiceURLUse::stream ? "wss" : "https";
    const std::string_view plain = use == ServiceURLUse::stream ? "ws" : "http";
    if (scheme == secure)
        return true;
    return scheme == plain && KivoConfiguration::isLoopbackHost(parsed) && KivoConfiguration::isLoopbackHost(apiBase);
}

} // namespace kivo::api
