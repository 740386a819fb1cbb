#pragma once

// The command transaction: one editor command (and optionally one metadata write) applied to an open
// store in a single "BEGIN IMMEDIATE" transaction, with a receipt kept per command id so a command sent
// again is answered instead of applied twice. Nothing is left behind by a call that fails.

#include "editor_core/command/Command.h"
#include "editor_core/store/ProjectStore.h"
#include "editor_core/store/Records.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

namespace editor_core::store {

// Bounds of what the receipts of one store may take; receipts are never deleted.
inline constexpr std::int64_t max_command_receipts = 100'000;
inline constexpr std::int64_t max_receipt_bytes = 67'108'864;
// Revision rows kept: the newest this many sequences.
inline constexpr std::int64_t kept_revisions = 512;

// Runs the command. `valid` is the session's flag and `permit` the carried permit's flag, if any; both
// are read at the start and again just before COMMIT, so clearing either from another thread cancels a
// command that has not committed. The caller holds the session's lock for the whole call. Throws Error.
Applied execute(ProjectStore& store, const command::Command& command, const std::optional<MetadataWrite>& metadata,
                const std::atomic<bool>& valid, const std::atomic<bool>* permit = nullptr);

namespace testing {

// Where a test can step into a running command, once all its writes are done: just before the final session check
// and just after it (before COMMIT). Process-wide; a test installs a hook and removes it with an empty one.
enum class ExecutePoint { before_final_check, after_final_check };
void set_execute_hook(ExecutePoint point, std::function<void()> hook);

} // namespace testing

} // namespace editor_core::store
