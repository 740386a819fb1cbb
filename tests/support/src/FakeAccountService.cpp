/*
 * Plays the account side of the cloud for tests: password sign-in, registration and password reset
 * by one-time code, sign-in through a provider, and the benefits, user info and deactivation
 * routes. The constructor registers handle() with a FakeCloud; handle() picks out its own paths
 * and passes them to answer(), which works on the accounts, codes and grants kept here. Tokens
 * come from the cloud. mutex_ guards the state here and is not held during calls into cloud_, so
 * the two locks never nest.
 */
#include "kivo/test/FakeAccountService.h"

#include <base/Digest.h>
#include <base/Uuid.h>

#include <nlohmann/json.hpp>

#include <QCryptographicHash>
#include <QUrl>
#include <QUrlQuery>

namespace kivo::test {

namespace {

using Json = nlohmann::json;
using Reply = LoopbackHttpsServer::Reply;

Reply jsonReply(int status, const Json& body) {
    return Reply::with(status, QByteArray::fromStdString(body.dump()),
                       {qMakePair(QByteArray("Content-Type"), QByteArray("application/json"))});
}

Reply envelope(const Json& data) { return jsonReply(200, Json{{"code", 0}, {"msg", "ok"}, {"data", data}}); }

// Refusals carry just error_code, without the code, msg and data wrapper that envelope() puts
// around a result.
Reply refusal(int status, const std::string& code) { return jsonReply(status, Json{{"error_code", code}}); }

std::string randomCode() {
    unsigned char raw[12];
    base::secureRandomBytes(raw, sizeof raw);
    return base::toLowerHex(raw, sizeof raw);
}

// Gives an empty string for a missing key, a value that is not a string, or a body that did not
// parse, so callers can compare without checking first.
std::string text(const Json& body, const char* key) {
    const auto found = body.find(key);
    return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

} // namespace

FakeAccountService::FakeAccountService(FakeCloud& cloud)
    : cloud_(cloud),
      route_(cloud, [this](const FakeCloud::Request& request, const QString& path) {
          return handle(request, path);
      }) {}

void FakeAccountService::addAccount(const std::string& email, const std::string& password, const std::string& user) {
    const std::lock_guard lock(mutex_);
    accounts_[email] = {password, user};
}

void FakeAccountService::setProviderUser(const std::string& user) {
    const std::lock_guard lock(mutex_);
    providerUser_ = user;
}

void FakeAccountService::setBenefits(const std::string& user, std::optional<std::string> benefitsJson) {
    const std::lock_guard lock(mutex_);
    // nullopt is stored as an entry of its own: the route then answers 500, while a user with no
    // entry gets the default benefits.
    benefits_[user] = std::move(benefitsJson);
}

void FakeAccountService::setUserInfo(const std::string& user, std::optional<std::string> infoJson) {
    const std::lock_guard lock(mutex_);
    userInfo_[user] = std::move(infoJson);
}

void FakeAccountService::setDeactivationStatus(const std::string& status) {
    const std::lock_guard lock(mutex_);
    deactivationStatus_ = status;
}

// Holds back the reply to one later request for this path; handle() uses the entry up.
void FakeAccountService::holdNext(const QString& path) {
    const std::lock_guard lock(mutex_);
    held_.insert(path);
}

// Lets a test read the code that a user would otherwise receive by mail; empty when none is
// outstanding.
std::string FakeAccountService::codeFor(const std::string& email) const {
    const std::lock_guard lock(mutex_);
    const auto found = codes_.find(email);
    return found == codes_.end() ? std::string() : found->second;
}

std::set<std::string> FakeAccountService::deactivatedUsers() const {
    const std::lock_guard lock(mutex_);
    return deactivated_;
}

std::string FakeAccountService::passwordOf(const std::string& email) const {
    const std::lock_guard lock(mutex_);
    const auto found = accounts_.find(email);
    return found == accounts_.end() ? std::string() : found->second.first;
}

Reply FakeAccountService::credentials(const std::string& user) {
    const auto tokens = cloud_.signIn(user);
    // credentialsJson returns text, so it is parsed again to sit in the envelope as an object and
    // not as a quoted string.
    return envelope(Json::parse(FakeCloud::credentialsJson(tokens)));
}

// nullopt hands the request back, so that FakeCloud goes on to its next handler and then to its
// built-in routes.
std::optional<Reply> FakeAccountService::handle(const FakeCloud::Request& request, const QString& path) {
    const bool identity = path.startsWith(QLatin1String("identity/email/")) ||
                          path.startsWith(QLatin1String("identity/password/")) ||
                          path == QLatin1String("identity/login/email") ||
                          (path.startsWith(QLatin1String("identity/")) && path.contains(QLatin1String("/native/"))) ||
                          path == QLatin1String("users/deactivate") || path == QLatin1String("users/info") ||
                          path == QLatin1String("kivo/benefits");
    if (!identity)
        return std::nullopt;
    bool hold = false;
    {
        const std::lock_guard lock(mutex_);
        const auto found = held_.find(path);
        if (found != held_.end()) {
            held_.erase(found);
            hold = true;
        }
    }
    // A held request is still answered in full, so its effects, such as a spent code, are in place
    // before the client sees any reply.
    Reply reply = answer(request, path);
    if (hold)
        reply.mode = Reply::Mode::hold;
    return reply;
}

Reply FakeAccountService::answer(const FakeCloud::Request& request, const QString& path) {
    // Parsing without exceptions turns a malformed or empty body into a discarded value, in which
    // text() finds nothing.
    const Json body = Json::parse(request.body.toStdString(), nullptr, false);
    const bool post = request.method == "POST";

    if (post && path == QLatin1String("identity/login/email")) {
        std::string user;
        {
            const std::lock_guard lock(mutex_);
            const auto found = accounts_.find(text(body, "email"));
            // An unknown email and a wrong password get the same answer.
            if (found == accounts_.end() || found->second.first != text(body, "password"))
                return refusal(401, "invalid_credentials");
            user = found->second.second;
        }
        return credentials(user);
    }
    if (post && path == QLatin1String("identity/email/send-code")) {
        const std::lock_guard lock(mutex_);
        // A new request replaces the earlier code for this email. Registration and password reset
        // share this one table.
        codes_[text(body, "email")] = randomCode();
        return envelope(nullptr);
    }
    if (post && path == QLatin1String("identity/email/verify-and-register")) {
        const std::string email = text(body, "email");
        std::string user;
        {
            const std::lock_guard lock(mutex_);
            const auto code = codes_.find(email);
            // Stored codes are 24 hex digits, so an empty or missing code never matches. A wrong
            // one leaves the stored code in place for another try.
            if (code == codes_.end() || code->second != text(body, "code") || !body.contains("code"))
                return refusal(400, "invalid_code");
            codes_.erase(code);
            user = base::Uuid::random().toString();
            accounts_[email] = {text(body, "password"), user};
        }
        return credentials(user);
    }
    if (post && path == QLatin1String("identity/password/reset/request")) {
        const std::lock_guard lock(mutex_);
        codes_[text(body, "email")] = randomCode();
        return envelope(nullptr);
    }
    if (post && path == QLatin1String("identity/password/reset/confirm")) {
        const std::string email = text(body, "email");
        const std::lock_guard lock(mutex_);
        const auto code = codes_.find(email);
        const auto account = accounts_.find(email);
        if (code == codes_.end() || code->second != text(body, "code") || account == accounts_.end())
            return refusal(400, "invalid_code");
        codes_.erase(code);
        // The reset issues no tokens; the client has to sign in with the new password afterwards.
        account->second.first = text(body, "new_password");
        return envelope(nullptr);
    }
    if (request.method == "GET" && path.endsWith(QLatin1String("/native/authorize"))) {
        // The provider's pages, skipped: straight back to the application with a code.
        const QByteArray target = request.target;
        const qsizetype mark = target.indexOf('?');
        const QUrlQuery query(mark < 0 ? QString() : QString::fromUtf8(target.mid(mark + 1)));
        Grant grant{query.queryItemValue(QStringLiteral("code_challenge")).toStdString(),
                    query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded).toStdString(),
                    query.queryItemValue(QStringLiteral("state")).toStdString()};
        // Only the S256 challenge method is accepted, and redirect and state must be present
        // because the exchange compares them later.
        if (grant.redirect.empty() || grant.state.empty() ||
            query.queryItemValue(QStringLiteral("code_challenge_method")) != QLatin1String("S256"))
            return refusal(400, "invalid_request");
        const std::string code = randomCode();
        // Has to be built before grant is moved into the table below, since the move may leave its
        // strings empty.
        const std::string location = grant.redirect + "?state=" + grant.state + "&code=" + code;
        {
            const std::lock_guard lock(mutex_);
            grants_[code] = std::move(grant);
        }
        return Reply::with(302, {}, {qMakePair(QByteArray("Location"), QByteArray::fromStdString(location))});
    }
    if (post && path.endsWith(QLatin1String("/native/exchange"))) {
        std::string user;
        {
            const std::lock_guard lock(mutex_);
            const auto grant = grants_.find(text(body, "authorization_code"));
            if (grant == grants_.end())
                return refusal(400, "invalid_grant");
            // PKCE with S256: the challenge is the unpadded base64url form of the verifier's
            // SHA-256 hash, so 32 bytes give 43 characters.
            const std::string challenge =
                QCryptographicHash::hash(QByteArray::fromStdString(text(body, "code_verifier")),
                                         QCryptographicHash::Sha256)
                    .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
                    .toStdString();
            const bool valid = challenge == grant->second.challenge &&
                               text(body, "redirect_uri") == grant->second.redirect &&
                               text(body, "state") == grant->second.state;
            // The grant is spent whether or not the check passed, so a code is good for one
            // attempt. valid is computed first because erasing ends the iterator.
            grants_.erase(grant);
            if (!valid)
                return refusal(400, "invalid_grant");
            user = providerUser_;
        }
        return credentials(user);
    }

    // The routes from here on need an accepted access token; those above serve a client that has
    // none yet.
    const auto user = cloud_.userOf(request);
    if (!user)
        return refusal(401, "TOKEN_EXPIRED");
    const std::lock_guard lock(mutex_);
    if (post && path == QLatin1String("users/deactivate")) {
        // Any other status is reported to the client without marking the user as deactivated.
        if (deactivationStatus_ == "success")
            deactivated_.insert(*user);
        return jsonReply(200, Json{{"status", deactivationStatus_}});
    }
    if (request.method == "GET" && path == QLatin1String("kivo/benefits")) {
        // Three cases: no entry gives the defaults below, an entry of nullopt gives 500, and any
        // other entry is sent as it was set.
        const auto found = benefits_.find(*user);
        if (found != benefits_.end() && !found->second)
            return refusal(500, "internal_error");
        const std::string data = found == benefits_.end()
                                     ? std::string(R"({"is_pro":false,"available_ms":0,"reserved_ms":0,"consumed_ms":0})")
                                     : *found->second;
        return envelope(Json::parse(data));
    }
    if (request.method == "GET" && path == QLatin1String("users/info")) {
        const auto found = userInfo_.find(*user);
        if (found != userInfo_.end() && !found->second)
            return refusal(500, "internal_error");
        // Sent bare, without the envelope that the benefits get.
        return jsonReply(200, Json::parse(found == userInfo_.end() ? std::string("{}") : *found->second));
    }
    // Reached when a path that handle() claims is asked for with another method, such as GET on
    // users/deactivate with an accepted token.
    return refusal(404, "not_found");
}

} // namespace kivo::test
