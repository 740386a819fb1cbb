/*
 * Runs a browser sign-in with Apple or Google as one coroutine. authorize() makes the random
 * values, opens the authorize URL, shows a dialog and waits on a future until deliverCallback()
 * brings the redirect text or cancel() gives up. Both go through finish(), which takes the promise
 * out of continuation_; a filled continuation_ is therefore what marks a sign-in as waiting. The
 * received text is checked by callbackCode() only after the wait has resumed, and the caller then
 * gets the values for the token exchange. Launcher, random source, base URL and presenter can be
 * replaced through Parts.
 */
#include "app/account/KivoProviderLogin.h"

#include "app/api/KivoConfiguration.h"
#include "app/api/KivoFailure.h"
#include "app/async/Awaits.h"
#include "base/Error.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <openssl/rand.h>

#include <array>

namespace kivo::account {

namespace {

// 32 bytes become 43 base64url characters without padding (256 bits at 6 per character, rounded
// up), which is the shortest code verifier PKCE permits.
constexpr std::size_t randomBytes = 32;

// The accepted name goes unescaped into the URL path and the redirect URI, so only these exact
// lower-case spellings pass.
bool isProvider(const QString& provider) {
    return provider == QLatin1String("apple") || provider == QLatin1String("google");
}

// The window the dialog belongs to: the active one, else the first visible top-level window.
QWidget* anchorWindow() {
    if (QWidget* active = QApplication::activeWindow())
        return active;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->isWindow())
            return widget;
    // With no window to attach to, the dialog is created without a parent.
    return nullptr;
}

// Shows the dialog and returns the function that closes it. That function holds a QPointer because
// WA_DeleteOnClose deletes the dialog once the user dismisses it; calling it afterwards does
// nothing.
std::function<void()> presentDialog(std::function<void()> cancel) {
    auto* dialog = new QDialog(anchorWindow());
    dialog->setObjectName(QStringLiteral("providerLogin.dialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(QDialog::tr("Sign in"));
    auto* column = new QVBoxLayout(dialog);
    auto* text = new QLabel(QDialog::tr("Continue in your browser…"), dialog);
    text->setTextFormat(Qt::PlainText);
    column->addWidget(text);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, dialog);
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("providerLogin.cancel"));
    column->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    QObject::connect(dialog, &QDialog::rejected, dialog, [cancel] { cancel(); });
    // open() returns at once, so authorize() can go on to its wait; exec() would hold it in a
    // nested event loop.
    dialog->open();
    QPointer<QDialog> shown(dialog);
    return [shown] {
        if (shown) {
            const QSignalBlocker quiet(shown.data()); // closing it here is not the user's cancel
            shown->close();
        }
    };
}

struct QueryValue {
    int count = 0;
    std::optional<QString> value;
};

// Decoded query values by name; a name given more than once, or without "=", has no value.
std::optional<QString> queryValue(const QString& query, const QString& name) {
    // Names are decoded before they are compared, so "%73tate=a&state=b" counts as two and yields
    // nothing. "state=" yields an empty string, which differs from no value; a plus sign stays a
    // plus sign.
    QueryValue found;
    for (const QString& item : query.split(QLatin1Char('&'))) {
        const qsizetype equals = item.indexOf(QLatin1Char('='));
        const QString itemName = QUrl::fromPercentEncoding((equals < 0 ? item : item.left(equals)).toUtf8());
        if (itemName != name)
            continue;
        ++found.count;
        if (equals >= 0)
            found.value = QUrl::fromPercentEncoding(item.mid(equals + 1).toUtf8());
        else
            found.value.reset();
    }
    if (found.count != 1)
        return std::nullopt;
    return found.value;
}

} // namespace

KivoProviderLogin::KivoProviderLogin(QObject* parent) : KivoProviderLogin(Parts{}, parent) {}

KivoProviderLogin::KivoProviderLogin(Parts parts, QObject* parent) : QObject(parent), parts_(std::move(parts)) {
    if (!parts_.baseURL)
        parts_.baseURL = [] { return api::KivoConfiguration::apiBaseURL(); };
    if (!parts_.launcher)
        parts_.launcher = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    // RAND_bytes reports success with exactly 1; any other result makes authorize() throw before a
    // URL is built.
    if (!parts_.random)
        parts_.random = [](unsigned char* out, std::size_t size) {
            return RAND_bytes(out, static_cast<int>(size)) == 1;
        };
    if (!parts_.presenter)
        parts_.presenter = presentDialog;
}

KivoProviderLogin::~KivoProviderLogin() {
    if (closePresentation_)
        closePresentation_();
    // A waiting sign-in ends as cancelled when its continuation goes away unanswered.
    if (continuation_) {
        continuation_->setException(std::make_exception_ptr(base::Cancelled()));
        continuation_->finish();
    }
}

QString KivoProviderLogin::base64url(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The hash covers the verifier's text, not the bytes it was encoded from, as the S256 method of
// PKCE demands.
QString KivoProviderLogin::codeChallenge(const QString& verifier) {
    return base64url(QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256));
}

// The same text goes into the authorize URL and into the result of authorize(), so both steps name
// an identical redirect.
QString KivoProviderLogin::redirectURI(const QString& provider) {
    return QString::fromLatin1(callbackScheme) + QStringLiteral("://auth/") + provider;
}

std::optional<QUrl> KivoProviderLogin::authorizeURL(const QUrl& base, const QString& provider, const QString& state,
                                                    const QString& nonce, const QString& challenge) {
    if (!base.isValid() || base.host().isEmpty())
        return std::nullopt;
    QUrl url = base;
    // Read encoded and set again in TolerantMode, so an escape such as %2F in the base path stays
    // an escape.
    QString path = url.path(QUrl::FullyEncoded);
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    url.setPath(path + QStringLiteral("identity/") + provider + QStringLiteral("/native/authorize"),
                QUrl::TolerantMode);
    url.setFragment(QString());
    // The values need no escaping: base64url uses only letters, digits, "-" and "_", none of which
    // can split a query.
    url.setQuery(QStringLiteral("state=") + state + QStringLiteral("&nonce=") + nonce +
                     QStringLiteral("&code_challenge=") + challenge + QStringLiteral("&code_challenge_method=S256") +
                     QStringLiteral("&redirect_uri=") + redirectURI(provider),
                 QUrl::TolerantMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

// Returns the code only from a text of the form scheme, "://auth/", provider, query, whose state
// equals the one sent. Every mismatch gives the same empty result, without a reason.
std::optional<QString> KivoProviderLogin::callbackCode(const QString& text, const QString& provider,
                                                      const QString& state) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    // QUrl lower-cases the scheme and the host, so both are compared on the text as received.
    const QString prefix = QString::fromLatin1(callbackScheme) + QStringLiteral("://");
    if (!text.startsWith(prefix, Qt::CaseSensitive))
        return std::nullopt;
    const QString rest = text.mid(prefix.size());
    // For "auth/google?code=x" this is 4, the index of the slash; without any delimiter it is the
    // whole length.
    const qsizetype authorityEnd = [&rest] {
        for (qsizetype i = 0; i < rest.size(); ++i)
            if (rest[i] == QLatin1Char('/') || rest[i] == QLatin1Char('?') || rest[i] == QLatin1Char('#'))
                return i;
        return rest.size();
    }();
    // Exactly "auth": no user, password or port can hide in it either.
    if (rest.left(authorityEnd) != QLatin1String("auth"))
        return std::nullopt;
    if (url.port() != -1 || !url.userName().isEmpty() || !url.password().isEmpty() || url.hasFragment() ||
        text.contains(QLatin1Char('#')))
        return std::nullopt;
    const QString afterAuthority = rest.mid(authorityEnd);
    const qsizetype queryStart = afterAuthority.indexOf(QLatin1Char('?'));
    const QString rawPath = queryStart < 0 ? afterAuthority : afterAuthority.left(queryStart);
    // Compared undecoded, so "/google/" or a percent-encoded spelling of the name does not match.
    if (rawPath != QLatin1Char('/') + provider)
        return std::nullopt;
    const QString query = queryStart < 0 ? QString() : afterAuthority.mid(queryStart + 1);
    const auto receivedState = queryValue(query, QStringLiteral("state"));
    // The state ties the callback to this very attempt; one left over from an earlier attempt
    // carries another value.
    if (!receivedState || *receivedState != state)
        return std::nullopt;
    if (queryValue(query, QStringLiteral("error")))
        return std::nullopt;
    const auto code = queryValue(query, QStringLiteral("code"));
    if (!code)
        return std::nullopt;
    // Counted in UTF-8 bytes after decoding; "code=" gives 0 and is refused.
    const qsizetype length = code->toUtf8().size();
    if (length < 1 || length > 512)
        return std::nullopt;
    return code;
}

QCoro::Task<QMap<QString, QString>> KivoProviderLogin::authorize(QString provider) {
    if (!isProvider(provider))
        throw api::KivoFailure("configuration_missing", 0);
    // continuation_ holds one promise, so a second attempt is refused instead of displacing the
    // first.
    if (continuation_)
        throw api::KivoFailure("configuration_missing", 0);

    std::array<QString, 3> values; // state, nonce, verifier
    for (QString& value : values) {
        QByteArray bytes(static_cast<qsizetype>(randomBytes), '\0');
        if (!parts_.random(reinterpret_cast<unsigned char*>(bytes.data()), randomBytes))
            throw api::KivoFailure("request_failed", 0);
        value = base64url(bytes);
    }
    const QString state = values[0];
    const QString nonce = values[1];
    const QString verifier = values[2];
    const QString redirect = redirectURI(provider);
    const QUrl base = parts_.baseURL();
    const auto url = authorizeURL(base, provider, state, nonce, codeChallenge(verifier));
    if (!url)
        throw api::KivoFailure("configuration_missing", 0);

    QPromise<QString> promise;
    promise.start();
    // The future has to be taken before the promise is moved into continuation_.
    QFuture<QString> future = promise.future();
    // Stored before the browser opens, since deliverCallback() drops a text that arrives while
    // this is empty.
    continuation_.emplace(std::move(promise));
    emit waitingChanged(true);
    if (!parts_.launcher(*url)) {
        continuation_.reset();
        emit waitingChanged(false);
        throw api::KivoFailure("sign_in_required", 0);
    }
    // The dialog may still call back after this object is gone, hence the QPointer.
    QPointer<KivoProviderLogin> self(this);
    closePresentation_ = parts_.presenter([self] {
        if (self)
            self->cancel();
    });

    // A cancel() or the destructor surfaces here as a thrown base::Cancelled. What follows reads
    // only locals and arguments, not members.
    const QString received = co_await async::awaitFuture(future);
    const auto code = callbackCode(received, provider, state);
    if (!code)
        throw api::KivoFailure("sign_in_required", 0);
    QMap<QString, QString> result;
    // UserViewModel copies these keys unchanged into the body of the exchange request, so they are
    // its field names.
    result.insert(QStringLiteral("authorization_code"), *code);
    result.insert(QStringLiteral("state"), state);
    result.insert(QStringLiteral("nonce"), nonce);
    result.insert(QStringLiteral("code_verifier"), verifier);
    result.insert(QStringLiteral("redirect_uri"), redirect);
    co_return result;
}

// True means that a waiting sign-in took the text, not that the text was valid; authorize() judges
// that afterwards.
bool KivoProviderLogin::deliverCallback(const QString& text) {
    if (!continuation_)
        return false; // no sign-in waits: dropped
    finish(text, false);
    return true;
}

void KivoProviderLogin::cancel() { finish(std::nullopt, true); }

void KivoProviderLogin::finish(std::optional<QString> text, bool cancelled) {
    if (!continuation_)
        return;
    // Taken out before it resumes anything, so it resumes exactly once.
    QPromise<QString> promise = std::move(*continuation_);
    continuation_.reset();
    auto close = std::move(closePresentation_);
    closePresentation_ = nullptr;
    // continuation_ is already empty here, so a cancel() set off by the closing dialog finds
    // nothing to end.
    if (close)
        close();
    if (cancelled)
        promise.setException(std::make_exception_ptr(base::Cancelled()));
    else if (text)
        promise.addResult(*text);
    else
        promise.setException(std::make_exception_ptr(api::KivoFailure("sign_in_required", 0)));
    promise.finish();
    emit waitingChanged(false);
}

} // namespace kivo::account
