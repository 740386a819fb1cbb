#pragma once

// A scripted HTTP transport and credentials function for the sessions client and sign-out tests.

#include "app/session/HttpError.h"
#include "app/session/HttpRequest.h"
#include "app/session/LumoraNetworkClient.h"
#include "app/session/LumoraRefreshRequest.h"
#include "app/session/LumoraSessionsClient.h"

#include <deque>
#include <exception>
#include <memory>
#include <variant>
#include <vector>

namespace kivo::session::testing {

struct ScriptedAnswer {
    int status = 200;
    QByteArray body;
    HttpHeaderList headers;
};

inline ScriptedAnswer answer(int status, QByteArray body = {}, HttpHeaderList headers = {}) {
    return {status, std::move(body), std::move(headers)};
}

// Answers requests in order from a script (an answer, or an error to throw) and records each request.
class ScriptedTransport {
public:
    using Step = std::variant<ScriptedAnswer, std::exception_ptr>;

    void then(ScriptedAnswer step) { steps_->push_back(std::move(step)); }
    void thenFail(std::exception_ptr error) { steps_->push_back(std::move(error)); }

    const std::vector<HttpRequest>& requests() const { return *requests_; }
    std::size_t remaining() const { return steps_->size(); }

    // As the sessions client sends: the body limit is applied the way the HTTP layer applies it.
    LumoraSessionsClient::Send send() const {
        return [steps = steps_, requests = requests_](HttpRequest request, base::CancellationToken,
                                                      HttpDataOptions options) -> QCoro::Task<HttpDataResult> {
            co_return next(*steps, *requests, std::move(request), options.bodyLimit);
        };
    }
    // As the refresh exchange and the sign-out send.
    LumoraRefreshRequest::Send plainSend() const {
        return [steps = steps_, requests = requests_](HttpRequest request) -> QCoro::Task<HttpDataResult> {
            co_return next(*steps, *requests, std::move(request), std::nullopt);
        };
    }

private:
    static HttpDataResult next(std::deque<Step>& steps, std::vector<HttpRequest>& requests, HttpRequest request,
                               std::optional<qint64> limit) {
        requests.push_back(std::move(request));
        if (steps.empty())
            throw HttpError(HttpError::Code::cannotConnectToHost);
        Step step = std::move(steps.front());
        steps.pop_front();
        if (auto* error = std::get_if<std::exception_ptr>(&step))
            std::rethrow_exception(*error);
        const auto& scripted = std::get<ScriptedAnswer>(step);
        HttpDataResult result;
        result.response.status = scripted.status;
        result.response.headers = scripted.headers;
        result.body = scripted.body;
        if (limit && result.body.size() > *limit) {
            result.body.truncate(*limit + 1);
            result.truncated = true;
        }
        return result;
    }

    std::shared_ptr<std::deque<Step>> steps_ = std::make_shared<std::deque<Step>>();
    std::shared_ptr<std::vector<HttpRequest>> requests_ = std::make_shared<std::vector<HttpRequest>>();
};

// Hands out identities in order (the last one again when the script runs out) and records what it was
// asked with.
class ScriptedCredentials {
public:
    explicit ScriptedCredentials(std::vector<LumoraSessionIdentity> identities)
        : identities_(std::make_shared<std::deque<LumoraSessionIdentity>>(identities.begin(), identities.end())) {}

    const std::vector<std::optional<QString>>& calls() const { return *calls_; }

    LumoraSessionsClient::Credentials function() const {
        return [identities = identities_, calls = calls_](
                   std::optional<QString> rejected) -> QCoro::Task<LumoraSessionIdentity> {
            calls->push_back(rejected);
            const LumoraSessionIdentity identity = identities->front();
            if (identities->size() > 1)
                identities->pop_front();
            co_return identity;
        };
    }

private:
    std::shared_ptr<std::deque<LumoraSessionIdentity>> identities_;
    std::shared_ptr<std::vector<std::optional<QString>>> calls_ =
        std::make_shared<std::vector<std::optional<QString>>>();
};

} // namespace kivo::session::testing
