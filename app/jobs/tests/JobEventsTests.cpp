/*
 * Tests the job events at two levels. The first test calls stateChangedFields() and checks keys,
 * order and typed values; the second fires the events and reads them back from the log as text.
 * Both use a random project id, which in the second also picks out this test's entries from a log
 * shared through JobLog::instance().
 */
#include "app/jobs/JobEvents.h"

#include "app/api/KivoFailure.h"

#include "JobLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using diagnostics::DiagnosticValue;
using kivo::api::SubtitleJob;
using kivo::jobs::testing::JobLog;
namespace events = kivo::jobs::events;

// Sets only what the events are tested with; the id is the same throughout and is not among the
// expected fields.
SubtitleJob job(std::string status, std::int64_t generation) {
    SubtitleJob value;
    value.id = "job-1";
    value.status = std::move(status);
    value.runGeneration = generation;
    return value;
}

TEST(JobEvents, StateChangedDescribesTheFetchedJobWithFixedLabelsInOrder) {
    struct Case {
        const char* status;
        const char* label;
        bool terminal;
        bool completed;
    };
    const auto project = base::Uuid::random();
    // Terminal and completed differ for a partly completed job. An unknown status and one with a
    // capital letter both become "other", so the label never repeats arbitrary text from the
    // server.
    for (const Case& c : std::vector<Case>{{"partially_completed", "partially_completed", true, false},
                                           {"completed", "completed", true, true},
                                           {"warming_up", "other", false, false},
                                           {"Completed", "other", false, false},
                                           {"queued", "queued", false, false}}) {
        const auto fields = events::stateChangedFields(project, job(c.status, 7));
        std::vector<std::string> names;
        for (const auto& field : fields)
            names.emplace_back(field.key);
        EXPECT_EQ(names, (std::vector<std::string>{"project", "phase", "terminal", "completed", "generation"}));
        const auto* begin = fields.begin();
        EXPECT_EQ(begin[0].value, DiagnosticValue::id(project));
        EXPECT_EQ(begin[1].value.asLabel().view(), std::string_view(c.label)) << c.status;
        EXPECT_EQ(begin[2].value, DiagnosticValue::flag(c.terminal)) << c.status;
        EXPECT_EQ(begin[3].value, DiagnosticValue::flag(c.completed)) << c.status;
        EXPECT_EQ(begin[4].value, DiagnosticValue::number(7));
    }
}

TEST(JobEvents, EachEventIsLoggedWithItsFieldsAndFailuresAtErrorLevel) {
    JobLog::instance(); // the log exists before the first event
    const auto project = base::Uuid::random();
    const auto failure = std::make_exception_ptr(kivo::api::KivoFailure("invalid_media"));
    events::preparing(project);
    events::created(project, job("uploading", 3));
    events::stateChanged(project, job("completed", 3));
    events::retry(project);
    events::cancel(project);
    // Zero cues must still be logged, as "0", and not dropped as an empty value.
    events::resultDownloaded(project, 0);
    events::failed(project, failure);
    events::cancelFailed(project, failure);

    const auto logged = JobLog::instance().eventsFor(project.toString());
    struct Expected {
        const char* event;
        const char* level;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    // In the order of the calls above, since entries are compared by index.
    const std::vector<Expected> expected{
        {"job.preparing", "info", {}},
        {"job.created", "info", {{"generation", "3"}}},
        {"job.state_changed", "info", {{"phase", "completed"}, {"terminal", "true"}, {"completed", "true"}}},
        {"job.retry", "info", {}},
        {"job.cancel", "info", {}},
        {"job.result_downloaded", "info", {{"cues", "0"}}},
        {"job.failed", "error", {}},
        {"job.cancel_failed", "error", {}}};
    // Stops the test on a wrong count, as the loop below would otherwise index past the end of the
    // log.
    ASSERT_EQ(logged.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(logged[i]["event"], expected[i].event);
        EXPECT_EQ(logged[i]["level"], expected[i].level) << expected[i].event;
        EXPECT_EQ(logged[i]["category"], "subtitles") << expected[i].event;
        EXPECT_EQ(logged[i]["source"], "Kivo/SubtitleTasks") << expected[i].event;
        // Checks only the listed fields, so further ones do not fail the test. A missing field
        // reads as an empty string, which equals none of the expected values.
        for (const auto& [key, value] : expected[i].fields)
            EXPECT_EQ(logged[i]["fields"].value(key, ""), value) << expected[i].event << " " << key;
    }
}

} // namespace
