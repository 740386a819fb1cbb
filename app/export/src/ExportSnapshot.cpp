/*
 * Converts a snapshot to the text that is stored and hashed, and back again.
 */
#include "app/export/ExportSnapshot.h"

namespace kivo::exports {

std::string encodeSnapshot(const ExportSnapshot& snapshot) {
    return records::dumpSorted(records::Json(records::write(snapshot)));
}

ExportSnapshot decodeSnapshot(std::string_view text) { return records::decode<ExportSnapshot>(text); }

} // namespace kivo::exports
