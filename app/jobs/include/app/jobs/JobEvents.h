#pragma once

// The job events of the subtitle task service, each with its fields in a fixed order. The field values are
// ids, numbers, flags and fixed labels only: a server's raw status text never reaches the log.

#include "app/api/SubtitleJob.h"

#include "base/Uuid.h"

#include <diagnostics/DiagnosticValue.h>

#include <cstdint>
#include <exception>

namespace kivo::jobs::events {

// The fields of "job.state_changed" in the order they are recorded.
diagnostics::DiagnosticFields stateChangedFields(const base::Uuid& project, const api::SubtitleJob& job);

void preparing(const base::Uuid& project);
void created(const base::Uuid& project, const api::SubtitleJob& job);
// `job` is the job a refresh just fetched.
void stateChanged(const base::Uuid& project, const api::SubtitleJob& job);
void retry(const base::Uuid& project);
void cancel(const base::Uuid& project);
void resultDownloaded(const base::Uuid& project, std::int64_t cues);
void failed(const base::Uuid& project, const std::exception_ptr& error);
void cancelFailed(const base::Uuid& project, const std::exception_ptr& error);

} // namespace kivo::jobs::events
