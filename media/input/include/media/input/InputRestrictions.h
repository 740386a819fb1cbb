#pragma once

struct AVFormatContext;

namespace media {

// Limits an FFmpeg input, before avformat_open_input, to the file protocol and to the demuxers of the
// containers the framework lists, so a crafted file cannot make FFmpeg read URLs, playlists or other files.
// Every code path that opens an input sets this. Returns false when the settings cannot be allocated.
bool restrictToLocalMediaFiles(AVFormatContext* context);

} // namespace media
