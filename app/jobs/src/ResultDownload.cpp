/*
 * Downloads a job's subtitle artifact and decodes it into a SubtitleJobResult. fetchSubtitleResult
 * streams the body chunk by chunk into a temporary file, enforces the size limit, then checks the
 * digest and parses; chunk writes and the final check run on the pool. A shared ResultFile ties
 * these steps together: its constructor clears leftovers and creates the file, and its destructor
 * deletes it once the last holder lets go.
 */
#include "app/jobs/ResultDownload.h"

#include <app/api/KivoCoding.h>
#include <app/api/KivoFailure.h>
#include <app/async/Hops.h>
#include <base/Digest.h>
#include <base/SafeFile.h>
#include <base/Uuid.h>

#include <QStandardPaths>

#include <diagnostics/Diagnostics.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace kivo::jobs {

namespace {

// Every download removes its own body when it ends, so a body found before this process's first download
// to a folder was left by a killed process. Runs on the main thread, before that download makes its file.
void removeLeftoverResults(const std::filesystem::path& folder) {
    static std::set<std::filesystem::path> swept;
    // The folder is marked before the scan, so a scan that fails is not repeated in this process.
    if (!swept.insert(folder).second)
        return;
    int removed = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code ignored;
        // The prefix has 7 characters and the suffix 5, so 12 are cut off: a 48-character name
        // leaves the 36 of a UUID. A file that fails one of these tests stays.
        if (name.starts_with("result-") && name.ends_with(".json") &&
            base::Uuid::parse(name.substr(7, name.size() - 12)) && std::filesystem::remove(it->path(), ignored))
            ++removed;
    }
    if (removed > 0)
        LUMORA_RECORD(diagnostics::DiagnosticLevel::info, diagnostics::DiagnosticCategory::storage,
                      "result.leftovers_removed", "Kivo/SubtitleTasks",
                      {"files", diagnostics::DiagnosticValue::number(removed)});
}

// The received body on disk; removed when the download ends, however it ends.
struct ResultFile {
    std::filesystem::path path;
    base::UniqueFd fd;

    explicit ResultFile(const std::filesystem::path& folder) {
        base::createDirectories(folder, 0700);
        // The sweep's pattern also matches the file made below, so sweeping after the open would
        // delete this download's own body.
        removeLeftoverResults(folder);
        path = folder / ("result-" + base::Uuid::random().toString() + ".json");
        // O_EXCL turns an existing name into an error instead of reusing that file, and 0600
        // limits access to this user. If the open fails, the destructor does not run, since
        // construction never finished.
        const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (raw < 0)
            throw base::FileError("file_write_unknown", errno, path);
        fd = base::UniqueFd(raw);
    }
    ~ResultFile() {
        fd = base::UniqueFd();
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    ResultFile(const ResultFile&) = delete;
    ResultFile& operator=(const ResultFile&) = delete;
};

[[noreturn]] void invalidMedia() {
    throw api::KivoFailure("invalid_media", 0);
}

} // namespace

// The first match in list order wins; no kind is preferred over another. A list of "subtitles"
// then "json" gives the "subtitles" entry.
std::optional<api::Artifact> subtitleArtifact(const api::Artifacts& artifacts) {
    for (const api::Artifact& artifact : artifacts.artifacts)
        if (artifact.kind == "json" || artifact.kind == "subtitles_json" || artifact.kind == "subtitles")
            return artifact;
    return std::nullopt;
}

std::filesystem::path resultCacheFolder() {
    const QString caches = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return std::filesystem::path(caches.toStdString()) / "Kivo" / "Results";
}

QCoro::Task<api::SubtitleJobResult> fetchSubtitleResult(api::Artifact artifact, session::LumoraNetworkClient transport,
                                                        std::filesystem::path folder) {
    session::HttpRequest request(QUrl(QString::fromStdString(artifact.url.text), QUrl::StrictMode), "GET");
    request.timeout = std::chrono::seconds(60);
    const base::CancellationToken none;

    // Shared because the pool closures below keep their own copies: the descriptor and path stay
    // valid for a running write even if this coroutine is gone by then.
    auto file = std::make_shared<ResultFile>(folder);
    auto opening = transport.bytes(std::move(request), none);
    session::HttpByteStream stream = co_await std::move(opening);
    if (stream.response().status != 200)
        invalidMedia();
    std::int64_t received = 0;
    while (true) {
        auto reading = stream.next(none);
        std::optional<QByteArray> chunk = co_await std::move(reading);
        if (!chunk)
            break;
        // Counted before the write, so a chunk that reaches the limit is never stored. The limit
        // itself is excluded: a body of exactly maximumResultBytes is refused.
        received += chunk->size();
        // Stop at the limit whatever the announced length said: dropping the stream ends the transfer.
        if (received >= maximumResultBytes)
            invalidMedia();
        const QByteArray bytes = *chunk;
        auto write = [file, bytes] {
            base::writeAll(file->fd.get(), std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                           file->path);
        };
        // Waiting for each write before reading on keeps the chunks in order in the file.
        co_await async::onPool(std::move(write), none);
    }

    const std::optional<std::string> expected = artifact.sha256;
    auto check = [file, expected]() -> api::SubtitleJobResult {
        // Without an announced digest this check is skipped. Otherwise the hex text must match
        // exactly, letter case included.
        if (expected && base::sha256FileHex(file->path) != *expected)
            invalidMedia();
        std::ifstream input(file->path, std::ios::binary);
        if (!input)
            throw base::FileError("file_read_unknown", errno, file->path);
        std::stringstream text;
        text << input.rdbuf();
        return api::KivoCoding::decoder().decode<api::SubtitleJobResult>(text.str());
    };
    auto checking = async::onPool(std::move(check), none);
    api::SubtitleJobResult result = co_await std::move(checking);
    co_return result;
}

} // namespace kivo::jobs
