#pragma once

#include <filesystem>

namespace media::SubtitleFonts {

// One registration of `file` with the process's current fontconfig configuration, without the
// once-per-process sharing. Throws FontError::registrationFailed when fontconfig refuses the file.
void registerFontFile(const std::filesystem::path& file);

} // namespace media::SubtitleFonts
