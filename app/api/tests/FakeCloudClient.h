#pragma once

// The parts of a real API client bound to a fake cloud: its address, trusting only its certificate, over
// a network session of its own. A test adds what else it needs (a clock, say) and makes the client.

#include "app/api/KivoAPI.h"
#include "app/api/KivoKeychain.h"
#include "app/session/LumoraNetworkSession.h"
#include "kivo/test/FakeCloud.h"

#include <memory>
#include <utility>

namespace kivo::api::testing {

inline KivoAPI::Parts fakeCloudParts(const test::FakeCloud& cloud, std::shared_ptr<KivoKeychain> keychain) {
    KivoAPI::Parts parts;
    parts.keychain = std::move(keychain);
    // The address, not the cloud: a request a test left running may be sent after its cloud is gone.
    parts.baseURL = [url = cloud.baseURL()] { return url; };
    parts.tls = cloud.clientConfiguration();
    session::LumoraSessionConfiguration configuration;
    configuration.tls = cloud.clientConfiguration();
    parts.sharedSession = session::LumoraHttpSession::make(configuration);
    return parts;
}

} // namespace kivo::api::testing
