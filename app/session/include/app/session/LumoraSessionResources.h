#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>

#include <memory>

class QTranslator;

namespace kivo::session {

// The session package's user-facing texts. A text is looked up by its English form in the package's
// translation table; without an entry (or without a table) the English key is shown.
class LumoraSessionResources {
public:
    // The folder that holds the package's tables, looked for inside each candidate folder.
    static constexpr const char* bundleName = "LumoraClientKit_LumoraSession.bundle";
    // Tables are named LumoraSession_<language>.qm (LumoraSession.qm: the table of any other language);
    // their messages sit in this context.
    static constexpr const char* tableName = "LumoraSession";
    static constexpr const char* context = "LumoraSession";

    // Where to look, in order: the installed resources (share/kivo beside the program's bin folder), the
    // folder of the binary that holds this code, the folder of the executable.
    static QStringList candidateFolders();

    // Uses the first candidate whose bundle holds a table for `locale`.
    explicit LumoraSessionResources(const QStringList& folders, const QLocale& locale = QLocale());
    ~LumoraSessionResources();
    LumoraSessionResources(const LumoraSessionResources&) = delete;
    LumoraSessionResources& operator=(const LumoraSessionResources&) = delete;

    bool isLoaded() const { return translator_ != nullptr; }
    // The bundle folder the table came from; empty when none was found.
    const QString& bundlePath() const { return bundlePath_; }

    // The translated text, or `key` itself. Safe on any thread.
    QString text(const char* key) const;

    // The process's resources, found once on first use (also when several threads ask at once). When no
    // table is found this is logged once as an error, and every text shows its key.
    static const LumoraSessionResources& shared();

private:
    std::unique_ptr<QTranslator> translator_;
    QString bundlePath_;
};

// LumoraSessionResources::shared().text(key).
QString localizedText(const char* key);

} // namespace kivo::session
