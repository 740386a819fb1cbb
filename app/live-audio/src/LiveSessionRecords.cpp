/*
 * Matches the status text exactly, so unknown or differently cased values count as unfinished.
 */
#include "app/live-audio/LiveSessionRecords.h"

namespace kivo::live_audio {

bool Status::isTerminal() const { return status == "failed" || status == "cancelled" || status == "completed"; }

} // namespace kivo::live_audio
