/*
 * Ties a generic credential store to one secret entry, one session folder and the JSON coding of
 * Credentials, and forwards reads, saves, clears and refresh commits to it. The store and the
 * device identifier share one backend object but use separate account constants. Callers must pick
 * the read that suits them: load() turns a failure into no value, current() lets the exception
 * through, and hasCredentials() answers true.
 */
#include "app/api/KivoKeychain.h"

#include "app/api/KivoCoding.h"

#include <app/session/LibsecretBackend.h>
#include <app/session/LumoraCredentialStore.h>
#include <app/session/LumoraDeviceIdentifier.h>
#include <app/session/LumoraRefreshRequest.h>
#include <base/SafeFile.h>

#include <QStandardPaths>

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <system_error>

namespace kivo::api {

namespace {

session::LumoraSecretQuery queryFor(const char* account) {
    return {QString::fromLatin1(KivoKeychain::service), QString::fromLatin1(account)};
}

std::filesystem::path defaultDataRoot() {
    return std::filesystem::path(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString()) /
           "Kivo";
}

// Creates `folder` and its missing parents with mode 0700; an existing folder is left as it is.
void makeFolder(const std::filesystem::path& folder) {
    // The path grows one component at a time, so for /a/b the calls are /a and then /a/b. A
    // component that is already there gives EEXIST and is skipped.
    std::filesystem::path built;
    for (const auto& part : folder) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::filesystem::filesystem_error("cannot create the session folder", built,
                                                    std::error_code(errno, std::generic_category()));
    }
    // EEXIST also comes back when a plain file holds the name, so the finished path is checked
    // once more. stat follows symbolic links, so a link to a folder passes.
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw std::filesystem::filesystem_error("the session folder is not a folder", folder,
                                                std::make_error_code(std::errc::not_a_directory));
}

} // namespace

KivoSessionEvents& KivoSessionEvents::shared() {
    static KivoSessionEvents* events = new KivoSessionEvents; // lives for the whole process
    return *events;
}

// Members are destroyed in reverse order, so the store goes first, while the path its folder
// callback reads still exists.
struct KivoKeychain::Impl {
    std::shared_ptr<session::SecretBackend> backend;
    std::filesystem::path dataRoot;
    std::unique_ptr<session::LumoraCredentialStore<Credentials>> store;
};

KivoKeychain::KivoKeychain(Parts parts) : impl_(std::make_unique<Impl>()) {
    impl_->backend = std::move(parts.backend);
    impl_->dataRoot = parts.dataRoot.empty() ? defaultDataRoot() : std::move(parts.dataRoot);
    // The callback captures the raw Impl pointer, not `this`. Impl stays at one heap address and
    // owns the store, so the pointer is valid as long as the store is.
    Impl* impl = impl_.get();
    impl_->store = std::make_unique<session::LumoraCredentialStore<Credentials>>(
        queryFor(sessionAccount), [impl] {
            const auto folder = impl->dataRoot / "KivoSession";
            makeFolder(folder);
            return folder;
        },
        [](const Credentials& credentials) {
            return QByteArray::fromStdString(KivoCoding::encoder().text(credentials));
        },
        [](const QByteArray& data) {
            return KivoCoding::decoder().decode<Credentials>(std::string_view(data.constData(), static_cast<std::size_t>(data.size())));
        },
        impl_->backend);
}

KivoKeychain::~KivoKeychain() = default;

std::shared_ptr<KivoKeychain> KivoKeychain::shared() {
    static std::once_flag once;
    static std::shared_ptr<KivoKeychain> instance;
    // If the setup throws, call_once leaves the flag unset and the next caller tries again. The
    // backend needs its own folder callback with a copied root, because it is built before the
    // keychain that will hold dataRoot.
    std::call_once(once, [] {
        const auto root = defaultDataRoot();
        auto backend = std::make_shared<session::LibsecretBackend>([root] {
            const auto folder = root / "KivoSession";
            makeFolder(folder);
            return folder;
        });
        instance = std::make_shared<KivoKeychain>(Parts{std::move(backend), root});
    });
    return instance;
}

// Creates the folder on each call if it is gone, so even this getter can throw a filesystem_error.
std::filesystem::path KivoKeychain::root() const {
    const auto folder = impl_->dataRoot / "KivoSession";
    makeFolder(folder);
    return folder;
}

session::SecretBackend& KivoKeychain::backend() const { return *impl_->backend; }

std::optional<Credentials> KivoKeychain::load() const {
    try {
        return impl_->store->read();
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<Credentials> KivoKeychain::current() const { return impl_->store->read(); }

bool KivoKeychain::hasCredentials() const {
    try {
        return impl_->store->read().has_value();
    } catch (...) {
        // A failed read does not prove that nothing is stored, so it counts as having credentials.
        return true;
    }
}

void KivoKeychain::save(const Credentials& credentials) const { impl_->store->save(credentials); }

std::optional<Credentials> KivoKeychain::clear() const { return impl_->store->clearTakingSnapshot(); }

Credentials KivoKeychain::commitRefresh(const Credentials& fresh, const Credentials& spent) const {
    return impl_->store->commitRefresh(fresh, spent);
}

bool KivoKeychain::clearRejected(const session::LumoraRefreshError& rejected) const {
    try {
        return impl_->store->clear(rejected, [] { return std::optional<QString>(); });
    } catch (...) {
        // An exception and the store's own false answer look the same to the caller.
        return false;
    }
}

// Goes straight to the backend rather than through the credential store, and lets exceptions
// through.
QString KivoKeychain::deviceID() const {
    return session::LumoraDeviceIdentifier::loadOrCreate(*impl_->backend, queryFor(deviceAccount));
}

} // namespace kivo::api
