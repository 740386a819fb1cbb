/*
 * Finds the folder holding the translation bundle and looks up texts in its table. Candidate
 * folders are tried in order, and the first bundle whose table loads is used. When no table or no
 * entry is found, the key itself is the text, so callers always have something to show.
 */
#include "app/session/LumoraSessionResources.h"

#include "diagnostics/Diagnostics.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTranslator>

#include <dlfcn.h>

namespace kivo::session {

namespace {

// The folder of the binary this code was linked into (the executable itself for a static build).
QString codeFolder() {
    // dladdr() maps this function's own address back to the library or executable that contains
    // it.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&codeFolder), &info) == 0 || info.dli_fname == nullptr)
        return {};
    return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
}

} // namespace

// From most to least specific: an executable in /opt/kivo/bin gives /opt/kivo/share/kivo first,
// then the folder of this code, then /opt/kivo/bin. Without a QCoreApplication only the code's
// folder is left. shared() asks once, so the application object should exist before the first text
// is fetched.
QStringList LumoraSessionResources::candidateFolders() {
    QStringList folders;
    const QString executableFolder =
        QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
    if (!executableFolder.isEmpty())
        folders << QDir::cleanPath(executableFolder + QLatin1String("/../share/kivo"));
    if (const QString folder = codeFolder(); !folder.isEmpty())
        folders << folder;
    if (!executableFolder.isEmpty())
        folders << executableFolder;
    return folders;
}

LumoraSessionResources::LumoraSessionResources(const QStringList& folders, const QLocale& locale) {
    for (const QString& folder : folders) {
        const QString bundle = QDir(folder).filePath(QLatin1String(bundleName));
        if (!QFileInfo(bundle).isDir())
            continue;
        // A bundle whose table does not load is passed over, and the search goes on with the next
        // folder.
        auto translator = std::make_unique<QTranslator>();
        // A locale without a table of its own gets the bundle's table without a language, when it has one.
        if (translator->load(locale, QLatin1String(tableName), QStringLiteral("_"), bundle) ||
            translator->load(QLatin1String(tableName), bundle)) {
            translator_ = std::move(translator);
            bundlePath_ = bundle;
            return;
        }
    }
}

LumoraSessionResources::~LumoraSessionResources() = default;

QString LumoraSessionResources::text(const char* key) const {
    if (translator_) {
        const QString translated = translator_->translate(context, key);
        // An empty translation counts as missing, so the key is shown instead of a blank.
        if (!translated.isEmpty())
            return translated;
    }
    return QString::fromUtf8(key);
}

const LumoraSessionResources& LumoraSessionResources::shared() {
    // Made once, thread-safely, and kept for the life of the process.
    static const LumoraSessionResources* const resources = [] {
        auto* made = new LumoraSessionResources(candidateFolders());
        if (!made->isLoaded())
            LUMORA_RECORD(diagnostics::DiagnosticLevel::error, diagnostics::DiagnosticCategory::app,
                          "session.resources_missing", "LumoraSession/LumoraSessionResources");
        return made;
    }();
    return *resources;
}

QString localizedText(const char* key) { return LumoraSessionResources::shared().text(key); }

} // namespace kivo::session
