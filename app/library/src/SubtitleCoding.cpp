/*
 * Turns exceptions from the subtitle JSON code into the errors of record coding, one function for
 * reading and one for writing.
 */
#include "app/library/SubtitleCoding.h"

#include "media/subtitles/SubtitleJsonError.h"

namespace kivo::library::record::detail {

void rethrowSubtitleDecoding(const std::exception& error) {
    // Only this type carries a detail.
    if (const auto* json = dynamic_cast<const media::SubtitleJsonError*>(&error))
        dataCorrupted(json->detail() + ": " + json->what());
    dataCorrupted(error.what());
}

void rethrowSubtitleEncoding(const std::exception& error) {
    throw RecordEncodingError(std::string("Unable to encode the subtitles: ") + error.what());
}

} // namespace kivo::library::record::detail
