// Finding the package's translation table and looking texts up in it; tables are made with lrelease.
#include "app/session/LumoraSessionResources.h"
#include "kivo/test/Process.h"
#include "kivo/test/TempDir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <thread>
#include <vector>

using kivo::session::LumoraSessionResources;

namespace {

// Writes a translation source with `messages` (English, translated) and compiles it into the bundle of
// `folder` as LumoraSession_<language>.qm.
void makeTable(const std::filesystem::path& folder, const QString& language,
               const std::vector<std::pair<QString, QString>>& messages) {
    // A failed ASSERT in here returns from this helper only; the calling test goes on to its own
    // checks.
    const QDir bundle(QString::fromStdString(folder.string()) + "/" + LumoraSessionResources::bundleName);
    ASSERT_TRUE(QDir().mkpath(bundle.path()));
    // Qt finds a text by its context and source text together, so the context name written here
    // has to be the one the lookup uses.
    QString source = QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE TS>\n"
                                    "<TS version=\"2.1\" language=\"%1\">\n<context>\n<name>LumoraSession</name>\n")
                         .arg(language);
    // Escaping keeps characters such as & and < in a text from breaking the XML. With no messages
    // the loop adds nothing, and the result is a valid source without entries.
    for (const auto& [english, translated] : messages)
        source += QStringLiteral("<message><source>%1</source><translation>%2</translation></message>\n")
                      .arg(english.toHtmlEscaped(), translated.toHtmlEscaped());
    source += QStringLiteral("</context>\n</TS>\n");
    const QString ts = bundle.filePath("LumoraSession_" + language + ".ts");
    QFile file(ts);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(source.toUtf8());
    // Closing flushes the buffered text, so lrelease reads the whole file.
    file.close();
    const QString qm = bundle.filePath("LumoraSession_" + language + ".qm");
    const auto result = kivo::test::runProgram({KIVO_LRELEASE_PROGRAM, "-silent", ts.toStdString(), "-qm", qm.toStdString()});
    ASSERT_EQ(result.exitCode, 0) << "lrelease failed";
    // Leaves only the compiled table in the bundle, as the lookup should need nothing else.
    QFile::remove(ts);
}

} // namespace

TEST(SessionResources, ATableOnlyInTheSecondCandidateIsFound) {
    kivo::test::TempDir first("res1"), second("res2"), third("res3");
    makeTable(second.path(), "de", {{"Authentication failed", QString::fromUtf8("Anmeldung fehlgeschlagen")}});
    // A bundle folder without a table for the language does not stop the search.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(first.file(LumoraSessionResources::bundleName))));

    // The locale is de_DE but the table is named "de", so the search must also fall back from the
    // country to the plain language. The first folder has an empty bundle and the third has none.
    const LumoraSessionResources resources(
        {QString::fromStdString(first.path().string()), QString::fromStdString(second.path().string()),
         QString::fromStdString(third.path().string())},
        QLocale(QLocale::German, QLocale::Germany));
    ASSERT_TRUE(resources.isLoaded());
    // Shows which candidate won, which the translated text alone would not.
    EXPECT_TRUE(resources.bundlePath().startsWith(QString::fromStdString(second.path().string())));
    EXPECT_EQ(resources.text("Authentication failed"), QString::fromUtf8("Anmeldung fehlgeschlagen"));
    // A key the table lacks is shown as it is.
    EXPECT_EQ(resources.text("Connection failed, please try again later"),
              "Connection failed, please try again later");
}

TEST(SessionResources, AnEmptyOrMissingTableShowsTheKeys) {
    kivo::test::TempDir empty("res-empty"), none("res-none");
    makeTable(empty.path(), "fr", {});
    const QString keys[] = {"Authentication failed", "Connection failed, please try again later", "This device"};

    // Only the texts of this table are checked; whether a table without entries counts as loaded
    // is left open.
    const LumoraSessionResources emptyTable({QString::fromStdString(empty.path().string())}, QLocale(QLocale::French));
    const LumoraSessionResources missing({QString::fromStdString(none.path().string())}, QLocale(QLocale::French));
    EXPECT_FALSE(missing.isLoaded());
    EXPECT_TRUE(missing.bundlePath().isEmpty());
    for (const QString& key : keys) {
        // The temporary from `toUtf8` lives until the end of the whole statement, so the pointer
        // stays valid during the call.
        EXPECT_EQ(emptyTable.text(key.toUtf8().constData()), key);
        EXPECT_EQ(missing.text(key.toUtf8().constData()), key);
    }
}

TEST(SessionResources, TheProcessWideTableIsFoundOnceAndNothingStops) {
    const QStringList candidates = LumoraSessionResources::candidateFolders();
    ASSERT_EQ(candidates.size(), 3);
    EXPECT_TRUE(candidates[0].endsWith("/share/kivo"));
    // The program's own folder comes last, so a table in either of the two folders before it is
    // preferred.
    EXPECT_EQ(candidates[2], QCoreApplication::applicationDirPath());

    // No table ships with the test program: every thread sees the keys and the same instance.
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes only its own element and needs no
    // lock. The results are read after the joins.
    std::vector<const LumoraSessionResources*> seen(8);
    std::vector<QString> texts(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // The threads may all make the first call at once, so the creation of the shared
            // instance is tested under contention.
            seen[i] = &LumoraSessionResources::shared();
            texts[i] = kivo::session::localizedText("Authentication failed");
        });
    for (auto& thread : threads)
        thread.join();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(seen[i], seen[0]);
        EXPECT_EQ(texts[i], "Authentication failed");
    }
}

TEST(SessionResources, TheBuildShipsATableForEachLanguageBesideTheProgram) {
    const QString parent = QStringLiteral(KIVO_SESSION_BUNDLE_PARENT);
    const QString sources = QStringLiteral(KIVO_SESSION_TEXT_SOURCES);
    // The English table gives this key back unchanged, so in the English and Japanese rows the
    // text could not tell a found table from a missing one. The `isLoaded` check in the loop makes
    // that difference.
    const QString storageKey = QStringLiteral("Your saved sign-in could not be read. Please sign in again.");
    // Each language's table is found, and a locale without its own table gets the English one.
    const std::pair<QLocale, QString> locales[] = {
        {QLocale(QLocale::English, QLocale::UnitedStates), storageKey},
        {QLocale(QLocale::German, QLocale::Germany),
         QString::fromUtf8("Deine gespeicherte Anmeldung konnte nicht gelesen werden. Bitte melde dich erneut an.")},
        {QLocale(QLocale::Japanese, QLocale::Japan), storageKey},
    };
    for (const auto& [locale, expected] : locales) {
        SCOPED_TRACE(locale.name().toStdString());
        // The build's folder is the only candidate, so a table found elsewhere cannot hide a
        // missing one.
        const LumoraSessionResources resources({parent}, locale);
        ASSERT_TRUE(resources.isLoaded());
        EXPECT_EQ(resources.text(storageKey.toUtf8().constData()), expected);
    }
    // Every table in the sources was compiled.
    for (const QString& source : QDir(sources).entryList({QStringLiteral("LumoraSession_*.ts")})) {
        // Works on a copy because `replace` changes the string in place: LumoraSession_de.ts
        // becomes LumoraSession_de.qm, which must exist in the bundle folder.
        const QString table = QString(source).replace(QStringLiteral(".ts"), QStringLiteral(".qm"));
        EXPECT_TRUE(QFile::exists(parent + "/" + LumoraSessionResources::bundleName + "/" + table)) << table.toStdString();
    }
}
