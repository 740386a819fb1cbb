#include "app/jobs/SubtitleTasks.h"

#include "LifecycleSteps.h"
#include "app/jobs/JobEvents.h"
#include "app/jobs/ResultDownload.h"
#include "app/jobs/SubtitleJobUpdates.h"

#include <app/api/KivoFailure.h>
#include <app/api/ServiceURLPolicy.h>

// The result download: a finished job's subtitles fetched and applied to its project.

namespace kivo::jobs {

QCoro::Task<void> SubtitleTasks::downloadResult(base::Uuid id, api::SubtitleJob job) {
    QPointer<SubtitleTasks> self(this);
    const LocalProject* record = library_.project(id);
    if (!record)
        co_return;
    const std::string owner = record->owner;
    const std::shared_ptr<SubtitleJobAPI> jobAPI = api_;
    auto listing = jobAPI->artifacts(job.id, owner);
    const api::Artifacts artifacts = co_await std::move(listing);
    if (!self)
        throw base::Cancelled();
    const std::optional<api::Artifact> artifact = subtitleArtifact(artifacts);
    if (!artifact) {
        const Mutation handled = [job](LocalProject& current) { markResultWithoutSubtitles(current, job); };
        auto marking = library_.update(id, handled);
        co_await std::move(marking);
        co_return;
    }
    // Exactly "https" as sent (plain http only between loopback hosts, for a test's fake cloud).
    const QUrl apiBase = jobAPI->client()->resolve(SubtitleJobAPI::jobPath(job.id));
    if (!api::isServiceURLAllowed(artifact->url, api::ServiceURLUse::artifact, apiBase))
        throw api::KivoFailure("invalid_media", 0);
    auto fetching = fetchSubtitleResult(*artifact, jobAPI->client()->transport(), resultCacheFolder());
    const api::SubtitleJobResult result = co_await std::move(fetching);
    if (!self)
        throw base::Cancelled();
    // The project must still be the one the download was for: same account, job and run.
    const std::optional<std::string>& signedIn = library_.owner();
    if (!signedIn || *signedIn != owner)
        co_return;
    const LocalProject* current = library_.project(id);
    if (!current || !holdsRun(*current, job))
        co_return;
    events::resultDownloaded(id, static_cast<std::int64_t>(result.segments.size()));
    library::SubtitleSourceRequest request;
    request.projectID = id;
    request.cues = result.segments;
    request.runGeneration = job.runGeneration;
    request.jobID = job.id;
    auto applying = library_.applySource(std::move(request));
    co_await std::move(applying);
}

} // namespace kivo::jobs
