// The program the crash-safety test kills. "run" performs the application's real file operations on a
// private library and prints one line per operation once it has returned ("ack ..."); "check" opens the
// library again in a fresh process, as the application does at start, and checks what a kill may leave.

#include "app/export/ExportOutput.h"
#include "app/jobs/TransferSession.h"
#include "app/library/ImportCopy.h"
#include "app/library/LibraryDiskStore.h"
#include "app/library/MediaLibrary.h"
#include "app/library/SubtitleArchives.h"
#include "app/library/VideoImport.h"
#include "app/library/VideoLibraryState.h"
#include "app/library/VideoThumbnailStore.h"

#include "base/Digest.h"
#include "base/SafeFile.h"
#include "media/input/AudioExtractor.h"
#include "media/subtitles/SubtitleFiles.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QSslCertificate>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace kivo;
using library::SubtitleExportKind;

// Also the name of the folder below the root that holds this owner's projects. "run" and "check"
// are separate processes and must agree on it.
const std::string owner = "owner_1";
// "check" derives the names of the soft exports from this count, so both modes have to use the
// same value. Two passes of three edits give the names edit-1 to edit-6.
constexpr int passes = 2;
constexpr int editsPerPass = 3;

// Only builds the library; both callers load the owner before they use any project. Sharing this
// function means that "check" reopens the folder with the same services that "run" wrote it with.
std::unique_ptr<library::MediaLibrary> openLibrary(const fs::path& root) {
    auto disk = std::make_shared<library::LibraryDiskStore>(root);
    auto catalog = std::make_shared<library::VideoLibraryState>(std::make_shared<library::VideoThumbnailStore>());
    return std::make_unique<library::MediaLibrary>(root, library::MediaLibrary::Services{disk, catalog, nullptr});
}

template <typename T>
T wait(QCoro::Task<T>&& task) {
    // Runs a nested event loop until the task finishes, so it needs the application object, and
    // transfer events can be delivered during any such wait.
    return QCoro::waitFor(std::move(task));
}

// Call it only after the operation has returned, because "check" counts the absence of anything
// acknowledged as a loss. The words are split at white space there, so no value in the line may
// contain a space.
void ack(const std::string& line) {
    std::cout << "ack " << line << std::endl; // flushed: the parent counts it at once
}

// Fixed text: "run" exports these cues and "check", in another process, renders them again to
// compare whole files.
std::vector<media::SubtitleCue> cues() { return {{"c1", 0, 500, "Hello", "Hallo"}, {"c2", 500, 900, "Bye", "Tschüss"}}; }

struct Kind {
    SubtitleExportKind kind;
    const char* name;
    const char* extension;
};
const std::vector<Kind> kinds{{SubtitleExportKind::srt, "srt", "srt"},
                              {SubtitleExportKind::vtt, "vtt", "vtt"},
                              {SubtitleExportKind::soft, "soft", "mp4"},
                              {SubtitleExportKind::hard, "hard", "mp4"}};

// Expects the extension without its dot; anything other than "srt" is rendered as VTT.
std::string expectedText(const std::string& extension) {
    return extension == "srt" ? media::SubtitleFiles::srt(cues(), true) : media::SubtitleFiles::vtt(cues(), true);
}

// One export as the export run makes it: written to its staging file, then moved to its final name.
void exportOnce(library::MediaLibrary& lib, const library::LocalProject& record, const Kind& kind, const std::string& name) {
    const fs::path folder = lib.projectDirectory(record);
    exports::ExportOutputJob job;
    job.kind = kind.kind;
    job.snapshot.projectID = record.id;
    job.snapshot.cues = cues();
    job.snapshot.audioStreamIndex = record.audioStreamIndex;
    job.output = folder / ".export-work" / name;
    job.sourceVideo = lib.videoURL(record);
    std::error_code ignored;
    // Clears what an earlier export may have left in the staging folder. With the error code
    // overload a missing folder is no failure.
    fs::remove_all(folder / ".export-work", ignored);
    base::createDirectories(job.output.parent_path());
    exports::writeExportOutput(job, {}, {});
    const fs::path final = folder / "Exports" / name;
    base::createDirectories(final.parent_path());
    // Must come after the output is written in full: "check" treats every file in Exports as a
    // finished one. A kill before this step leaves only the staging folder, which isTemporary
    // recognises.
    base::publishFile(job.output, final, false);
    fs::remove_all(folder / ".export-work", ignored);
}

// --- the upload: a part file and its PUT on the transfer session, whose journal outlives the process

jobs::TransferSession::Configuration transferConfiguration(const fs::path& root, const fs::path& pem) {
    QFile file(QString::fromStdString(pem.string()));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("no certificate");
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Replaces the list of authorities instead of adding to it, so the storage server is verified
    // against this PEM file alone.
    tls.setCaCertificates(QSslCertificate::fromData(file.readAll(), QSsl::Pem));
    auto configuration = jobs::TransferSession::background(QStringLiteral("crash.multipart"), 2);
    // The identifier above and this folder are the same in "run" and "check", which lets the
    // second process find the transfers of the first.
    configuration.journalFolder = root / "Transfers";
    configuration.tls = tls;
    return configuration;
}

// A PUT of the part to the storage URL, as the uploader signs it afresh.
session::HttpRequest partRequest(const std::string& partURL) {
    // In strict mode a malformed URL becomes invalid instead of being silently corrected.
    session::HttpRequest request(QUrl(QString::fromStdString(partURL), QUrl::StrictMode), "PUT");
    request.setHeader("Content-Type", "application/octet-stream");
    return request;
}

// Receives the outcome of each transfer and counts it. The session is given a plain pointer to
// this object, so declare it before the session: locals are destroyed in reverse order, and it
// then outlives the session.
struct Completions : jobs::TransferSession::Delegate {
    explicit Completions(std::string partURL) : partURL(std::move(partURL)) {}
    std::string partURL;
    int succeeded = 0, failed = 0;
    // The journal keeps no URL: a restored part gets a fresh one, as the uploader gives it.
    QCoro::Task<std::optional<session::HttpRequest>> renewRequest(const jobs::TransferTask&) override {
        co_return partRequest(partURL);
    }
    void didSendBodyData(jobs::TransferTask&, std::int64_t, std::int64_t) override {}
    void didComplete(jobs::TransferTask&, std::exception_ptr error) override {
        if (error) {
            // Counted before the message is extracted, so a failure that is not a std::exception
            // still counts. The waiting loops add both counters and would otherwise run into their
            // time limit.
            ++failed;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                std::cout << "upload failed: " << e.what() << std::endl;
            } catch (...) {
            }
            return;
        }
        ++succeeded;
        ack("upload-done");
    }
};

// Runs the event loop until `done` holds, or for at most `limit`: waiting for the transfer's own events.
bool spinUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    // The condition is tested before each turn and once more at the end, so it returns at once
    // when nothing has to be awaited, and an event handled in the last turn still counts.
    const QDeadlineTimer deadline(limit);
    while (!done() && !deadline.hasExpired()) {
        QEventLoop loop;
        // Ends each turn after about 5 ms even if no event arrives; otherwise the loop could block
        // past the deadline.
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done();
}

// Performs the operations in a fixed order and acknowledges each one after it has returned. The
// upload starts right after the import and is awaited only at the end, so edits, archives, exports
// and saves happen while it may still be under way.
int run(const fs::path& root, const fs::path& video, const fs::path& saveTarget, const std::string& partURL,
        const fs::path& pem) {
    auto lib = openLibrary(root);
    wait(lib->load(owner));
    std::cout << "started" << std::endl;
    const base::Uuid id = wait(library::importVideo(*lib, video));
    {
        const fs::path copy = lib->videoURL(*lib->project(id));
        // The fields are project id, size and digest of the library's copy. "check" reads them
        // back by position as a[1], a[2] and a[3].
        ack("import " + id.toString() + " " + std::to_string(fs::file_size(copy)) + " " + base::sha256FileHex(copy));
    }
    Completions uploads(partURL);
    jobs::TransferSession session(transferConfiguration(root, pem), &uploads);
    {
        // The part file is cut from the project's video, as parts are cut from its audio.
        const fs::path partFile = lib->projectDirectory(*lib->project(id)) / "upload-1-1.part";
        std::ifstream in(lib->videoURL(*lib->project(id)), std::ios::binary);
        std::string bytes(16384, '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // A video shorter than 16384 bytes gives a shorter part: with 10000 bytes, gcount is 10000
        // and the trailing zeros are dropped.
        bytes.resize(static_cast<std::size_t>(in.gcount()));
        base::SafeFileWriter part(partFile);
        part.write(bytes);
        // Committed before the task is created, because the upload takes its body from this path
        // and the digest below is computed from the same file.
        part.commit(true);
        auto task = session.uploadTask(partRequest(partURL), partFile);
        task->taskDescription = QStringLiteral("crash-part");
        // Description and digest are set before resume, so the task already has them when it
        // starts.
        task->bodySha256 = base::sha256FileHex(partFile);
        session.resume(task);
        ack("upload-started " + base::sha256FileHex(partFile));
    }
    int edit = 0;
    for (int pass = 0; pass < passes; ++pass) {
        for (int i = 0; i < editsPerPass; ++i) {
            // Counts on across the passes, so the second pass begins with edit-4. The number
            // inside the name lets "check" tell from the project alone how many edits survived.
            ++edit;
            wait(lib->performEdit(id, editor::EditorAction::edits({editor::EditorEdit::rename("edit-" + std::to_string(edit))}),
                                  base::Uuid::random().toString()));
            ack("edit " + id.toString() + " " + std::to_string(edit));
        }
        wait(library::archiveSubtitles(*lib, id));
        // The archive just made is taken to be the last in the list. "check" looks for this name
        // in the record and for the file in the project folder.
        ack("archive " + id.toString() + " " + lib->project(id)->subtitleArchives->back());
        for (const Kind& kind : kinds) {
            const std::string name = std::string(kind.name) + "-" + std::to_string(pass) + "." + kind.extension;
            exportOnce(*lib, *lib->project(id), kind, name);
            const fs::path final = lib->projectDirectory(*lib->project(id)) / "Exports" / name;
            ack("export " + id.toString() + " " + name + " " + base::sha256FileHex(final));
            if (kind.kind == SubtitleExportKind::soft) {
                // Saving the export over a file the user picked, as the workspace does.
                base::SafeFileWriter writer(saveTarget);
                // Copies through the writer's descriptor and commits only afterwards. A kill at
                // any point in between must leave the target as the old file or a whole new one,
                // which "check" verifies by digest.
                library::copyWithFingerprint(final, writer.fd(), {}, {});
                writer.commit(true);
                ack("save " + base::sha256FileHex(saveTarget));
            }
        }
    }
    // Stops waiting on either outcome, so a failed upload does not use up the 30 seconds. Failure
    // and timeout both throw, and main then returns 3.
    if (!spinUntil([&] { return uploads.succeeded + uploads.failed > 0; }) || uploads.failed > 0)
        throw std::runtime_error("the upload did not complete");
    std::cout << "done" << std::endl;
    wait(lib->load(std::nullopt)); // closes the stores
    return 0;
}

// --- check

struct Figures {
    // Lost, corrupt and remaining must be 0 for success; leftovers is only reported, since a kill
    // is allowed to leave files that the next start removes.
    int acknowledged = 0, lost = 0, corrupt = 0, leftovers = 0, remaining = 0;
    int outside = 0; // temporary files of a save in the user's folder, which no start of the library sees
};

void problem(int& counter, const std::string& text) {
    ++counter;
    std::cout << "problem: " << text << std::endl;
}

// Decides whether a video is whole by opening it: it needs a video stream and a duration above
// 0.5. Any exception while reading means that it does not play.
bool plays(const fs::path& file) {
    try {
        media::AudioExtractor extractor(media::AudioFormat::pcm16kMono);
        const media::MediaInfo info = extractor.getMediaInfo(media::MediaURL(file), {}).get();
        return info.videoInfo && info.duration > 0.5;
    } catch (...) {
        return false;
    }
}

bool isTemporary(const fs::path& name) {
    const std::string text = name.string();
    // A working file has a UUID as its stem, so soft-0.mp4 is not one. The part file
    // upload-1-1.part does not match either; a resumed transfer may still need it.
    const bool working = (name.extension() == ".ogg" || name.extension() == ".mp4") &&
                         base::Uuid::parse(name.stem().string());
    return text == ".export-work" || working || (text.front() == '.' && text.ends_with(".kivo-tmp"));
}

// What the library would never list or remove: folders of projects it does not list, and temporary files.
int strayEntries(const fs::path& ownerFolder, const std::set<std::string>& listed, bool report, Figures& figures) {
    // Counts each unlisted folder once without looking inside, and searches listed ones for
    // temporary files. With report set, every find is also printed and added to remaining. If the
    // owner folder does not exist yet, as after a very early kill, the result is 0.
    int count = 0;
    std::error_code error;
    for (fs::directory_iterator it(ownerFolder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!listed.contains(name)) {
            ++count;
            if (report)
                problem(figures.remaining, "folder never listed: " + name);
            continue;
        }
        for (const auto& entry : fs::recursive_directory_iterator(it->path()))
            if (isTemporary(entry.path().filename())) {
                ++count;
                if (report)
                    problem(figures.remaining, "temporary file left: " + entry.path().filename().string());
            }
    }
    return count;
}

int check(const fs::path& root, const fs::path& acksFile, const fs::path& saveTarget, const std::string& oldSave,
          const fs::path& pem, const std::string& partURL) {
    Figures figures;
    std::vector<std::vector<std::string>> acks;
    {
        std::ifstream in(acksFile);
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::vector<std::string> parts;
            for (std::string word; words >> word;)
                parts.push_back(word);
            // Other output such as "started" is skipped. The word "ack" is dropped, so a[0] is the
            // operation and its values start at a[1].
            if (parts.size() >= 2 && parts[0] == "ack")
                acks.emplace_back(parts.begin() + 1, parts.end());
        }
    }
    figures.acknowledged = static_cast<int>(acks.size());

    // Before the library opens: everything that is not a project a scan would list counts as a leftover.
    const fs::path ownerFolder = root / owner;
    {
        std::set<std::string> complete;
        std::error_code error;
        // A folder whose project.sqlite is missing or has 0 bytes is not complete and counts as
        // one leftover. This has to run before load, which may clear such folders away.
        for (fs::directory_iterator it(ownerFolder, error), end; !error && it != end; it.increment(error))
            if (fs::exists(it->path() / "project.sqlite") && fs::file_size(it->path() / "project.sqlite") > 0)
                complete.insert(it->path().filename().string());
        figures.leftovers = strayEntries(ownerFolder, complete, false, figures);
    }

    auto lib = openLibrary(root);
    wait(lib->load(owner));
    std::set<std::string> listed;
    for (const library::LocalProject& record : lib->projects())
        listed.insert(record.id.toString());
    // The same search after loading, now against the projects the library really lists. Whatever
    // is still found was not cleaned up and makes the check fail.
    strayEntries(ownerFolder, listed, true, figures);

    std::map<std::string, int> lastEdit;
    // Starts with the digest of the file as it was before the run, which covers a kill before the
    // first save.
    std::set<std::string> saves{oldSave};
    for (const auto& a : acks) {
        const auto id = base::Uuid::parse(a.size() > 1 ? a[1] : "");
        const library::LocalProject* record = id ? lib->project(*id) : nullptr;
        // Save and upload lines carry a digest or nothing instead of a project id, so they are
        // handled before the test for a missing project.
        if (a[0] == "save") {
            saves.insert(a[1]);
            continue;
        }
        if (a[0] == "upload-started" || a[0] == "upload-done")
            continue; // the parent, which runs the storage, checks what it received
        if (!record) {
            problem(figures.lost, "acknowledged project missing");
            continue;
        }
        const fs::path folder = lib->projectDirectory(*record);
        if (a[0] == "import") {
            const fs::path copy = lib->videoURL(*record);
            if (!fs::exists(copy) || std::to_string(fs::file_size(copy)) != a[2] || base::sha256FileHex(copy) != a[3] ||
                !plays(copy))
                problem(figures.lost, "imported video differs from what the import returned");
        } else if (a[0] == "edit") {
            // Lines are read in the order they were written, so a later edit replaces an earlier
            // one: after 1, 2 and 3 the value is 3.
            lastEdit[a[1]] = std::stoi(a[2]);
        } else if (a[0] == "archive") {
            const auto& names = record->subtitleArchives;
            if (!names || std::find(names->begin(), names->end(), a[2]) == names->end() || !fs::exists(folder / a[2]))
                problem(figures.lost, "acknowledged archive missing");
        } else if (a[0] == "export") {
            const fs::path file = folder / "Exports" / a[2];
            if (!fs::exists(file) || base::sha256FileHex(file) != a[3])
                problem(figures.lost, "acknowledged export missing or changed: " + a[2]);
        }
    }

    for (const library::LocalProject& record : lib->projects()) {
        const fs::path folder = lib->projectDirectory(record);
        // Covers every listed project, including one whose import was never acknowledged: once it
        // is listed, its video must match the stored fingerprint and play.
        if (base::sha256FileHex(lib->videoURL(record)) != record.fingerprint || !plays(lib->videoURL(record)))
            problem(figures.corrupt, "listed project with an incomplete video");
        try {
            wait(lib->openStore(record.id));
        } catch (const std::exception& error) {
            problem(figures.corrupt, std::string("listed project whose store does not open: ") + error.what());
        }
        // Edits: the last acknowledged one, or the one in flight if it committed; then its undo history.
        const int acked = lastEdit[record.id.toString()];
        int shown = 0;
        if (record.name.starts_with("edit-"))
            shown = std::stoi(record.name.substr(5));
        // Edits are awaited one at a time, so at most one can be committed without its
        // acknowledgement. With 3 acknowledged, edit-3 and edit-4 are accepted, while edit-2 or
        // edit-5 counts as lost.
        if (shown != acked && shown != acked + 1)
            problem(figures.lost, "edit " + std::to_string(acked) + " acknowledged, name is " + record.name);
        if (shown > 0) {
            // One undo has to lead to the name before: from edit-4 to edit-3, and from edit-1 to
            // "clip", the name before any edit. This changes the project, so the shown number is
            // read first.
            wait(lib->performEdit(record.id, editor::EditorAction::undo(), base::Uuid::random().toString()));
            const std::string before = shown == 1 ? std::string("clip") : "edit-" + std::to_string(shown - 1);
            if (lib->project(record.id)->name != before)
                problem(figures.lost, "undo history lost after edit " + std::to_string(shown));
        }
        // Every export under its final name is complete.
        std::error_code error;
        for (fs::directory_iterator it(folder / "Exports", error), end; !error && it != end; it.increment(error)) {
            const fs::path file = it->path();
            const std::string extension = file.extension().string();
            // Videos are judged by whether they play, text files by comparing every byte with a
            // fresh rendering. A text export cut short by a few bytes therefore fails.
            const bool whole = extension == ".mp4" ? plays(file) : [&] {
                std::ifstream in(file, std::ios::binary);
                std::stringstream text;
                text << in.rdbuf();
                return text.str() == expectedText(extension.substr(1));
            }();
            if (!whole)
                problem(figures.corrupt, "export under its final name is incomplete: " + file.filename().string());
        }
    }
    // The saved file is the old one or a complete new one, never a mix. A save in flight may have landed
    // without its acknowledgement: then it is one of the soft exports made.
    for (const library::LocalProject& record : lib->projects())
        for (int pass = 0; pass < passes; ++pass) {
            // Built by the same pattern as in "run", for example soft-0.mp4. Only soft exports are
            // saved over the target, so no other kind may add its digest.
            const fs::path soft = lib->projectDirectory(record) / "Exports" / ("soft-" + std::to_string(pass) + ".mp4");
            if (fs::exists(soft))
                saves.insert(base::sha256FileHex(soft));
        }
    for (const auto& entry : fs::directory_iterator(saveTarget.parent_path()))
        figures.outside += isTemporary(entry.path().filename());
    if (!saves.contains(base::sha256FileHex(saveTarget)))
        problem(figures.corrupt, "saved file is neither the old nor a new one");
    wait(lib->load(std::nullopt));

    // The upload journal reads back, and whatever it lists is sent again and completes.
    if (fs::exists(root / "Transfers")) {
        // Called twice, before and after the session is created: the first count goes to
        // leftovers, and anything still there the second time is a problem.
        const auto journalTemporaries = [&] {
            int count = 0;
            for (const auto& entry : fs::directory_iterator(root / "Transfers"))
                count += isTemporary(entry.path().filename());
            return count;
        };
        figures.leftovers += journalTemporaries();
        Completions resumed(partURL);
        jobs::TransferSession session(transferConfiguration(root, pem), &resumed);
        if (journalTemporaries() > 0)
            problem(figures.remaining, "temporary journal file left");
        const auto listed = wait(session.allTasks());
        const int count = static_cast<int>(listed.size());
        // With an empty journal count is 0 and the condition holds at once. Otherwise each listed
        // task has to report back within the default 30 seconds, and one failure is enough to
        // count as lost.
        if (!spinUntil([&] { return resumed.succeeded + resumed.failed >= count; }) || resumed.failed > 0)
            problem(figures.lost, "a journaled upload did not complete after the restart");
        std::cout << "uploads resumed " << count << std::endl;
    }

    std::cout << "figures acknowledged=" << figures.acknowledged << " lost=" << figures.lost
              << " corrupt=" << figures.corrupt << " leftovers=" << figures.leftovers
              << " remaining=" << figures.remaining << " outside=" << figures.outside << std::endl;
    // 0 when nothing acknowledged was lost, nothing is corrupt and the restart cleaned up;
    // otherwise 1.
    return figures.lost == 0 && figures.corrupt == 0 && figures.remaining == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Stays 2 when the arguments fit neither mode. An exception gives 3, and otherwise the result
    // of the mode is returned.
    int status = 2;
    // Queued so that the work starts inside app.exec(). Called before the loop runs, app.exit()
    // would have no effect and the program would not end.
    QTimer::singleShot(0, &app, [&] {
        try {
            if (args.size() == 6 && args[0] == "run")
                status = run(args[1], args[2], args[3], args[4], args[5]);
            else if (args.size() == 7 && args[0] == "check")
                status = check(args[1], args[2], args[3], args[4], args[5], args[6]);
            else
                std::cerr << "usage: crash_driver run ROOT VIDEO SAVE PART_URL CA_PEM | "
                             "check ROOT ACKS SAVE OLD_SAVE_SHA256 CA_PEM PART_URL\n";
        } catch (const std::exception& error) {
            std::cout << "failed: " << error.what() << std::endl;
            status = 3;
        }
        app.exit(status);
    });
    app.exec();
    return status;
}
