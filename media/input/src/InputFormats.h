#pragma once

namespace media::detail {

// The demuxers of the containers the framework lists. Playlist and reference demuxers (hls, concat, image
// sequences, ...) are deliberately absent: a local file must never make FFmpeg read other files or URLs.
inline constexpr const char* inputFormatWhitelist =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,flv,mpegts,mpeg,mpegvideo,asf,rm,ogg,wav,mp3,aac,flac,ac3,eac3,"
    "dts,dtshd,amr,amrnb,amrwb,aiff,caf,mlp,truehd,wv,ape,tta";

inline constexpr const char* inputProtocolWhitelist = "file";

} // namespace media::detail
