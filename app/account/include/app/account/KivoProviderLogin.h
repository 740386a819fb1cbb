#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include <QByteArray>
#include <QFuture>
#include <QMap>
#include <QPromise>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <functional>
#include <optional>

namespace kivo::account {

// The browser part of signing in with Apple or Google: a random state, nonce and PKCE verifier (S256),
// the service's authorize page opened in the system browser, and a strict check of the callback URL that
// the browser hands back through the application's scheme handler. GUI thread only.
class KivoProviderLogin : public QObject {
    Q_OBJECT

public:
    static constexpr const char* callbackScheme = "com.halvorine.kivomacos";

    // Opens `url` in the browser; false when nothing could open it.
    using Launcher = std::function<bool(const QUrl& url)>;
    // Fills `size` random bytes; false when the generator failed.
    using Random = std::function<bool(unsigned char* out, std::size_t size)>;
    // Shows that the sign-in continues in the browser, with a Cancel that calls `cancel`; gives back what
    // closes it again.
    using Presenter = std::function<std::function<void()>(std::function<void()> cancel)>;

    struct Parts {
        std::function<QUrl()> baseURL; // default: the configured API base URL
        Launcher launcher;              // default: the desktop's URL handler
        Random random;                  // default: OpenSSL's RAND_bytes
        Presenter presenter;            // default: a window-modal dialog over the active window
    };

    explicit KivoProviderLogin(QObject* parent = nullptr);
    explicit KivoProviderLogin(Parts parts, QObject* parent = nullptr);
    ~KivoProviderLogin() override;

    // Signs in with "apple" or "google" in the browser. Gives "authorization_code", "state", "nonce",
    // "code_verifier" and "redirect_uri". Throws KivoFailure "configuration_missing" (another provider,
    // or a sign-in already waiting), "request_failed" (no random bytes), "sign_in_required" (the browser
    // could not be opened, or the callback failed a check), or Cancelled when the user cancels.
    QCoro::Task<QMap<QString, QString>> authorize(QString provider);

    // A callback URL as the scheme handler received it (the text, before any parsing). Taken only while a
    // sign-in waits; true when it was.
    bool deliverCallback(const QString& text);
    // The user gave up: the waiting sign-in ends with Cancelled.
    void cancel();
    bool isWaiting() const { return continuation_.has_value(); }

    // --- the pieces, for the sign-in and for checks
    // Standard Base64 with "+" -> "-", "/" -> "_" and no "=".
    static QString base64url(const QByteArray& bytes);
    // base64url(SHA-256 of the verifier's UTF-8 text).
    static QString codeChallenge(const QString& verifier);
    static QString redirectURI(const QString& provider);
    // The base URL with "identity/<provider>/native/authorize" appended and the query state, nonce,
    // code_challenge, code_challenge_method, redirect_uri in that order; none when it cannot be formed.
    static std::optional<QUrl> authorizeURL(const QUrl& base, const QString& provider, const QString& state,
                                            const QString& nonce, const QString& challenge);
    // The authorization code of a callback text that passes every check for this sign-in, else none.
    static std::optional<QString> callbackCode(const QString& text, const QString& provider, const QString& state);

signals:
    void waitingChanged(bool waiting);

private:
    void finish(std::optional<QString> text, bool cancelled);

    Parts parts_;
    std::optional<QPromise<QString>> continuation_;
    std::function<void()> closePresentation_;
};

} // namespace kivo::account
