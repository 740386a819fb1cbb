/* Every libVLC function the program calls (the player, LibVLCPlaybackBackend.cpp), bound at its */
/* first call: see LazyTrampolines.h. A call to a function missing here fails the link, as every binary */
/* that calls libVLC is linked with --no-undefined: add it to the list. */
#include "LazyTrampolines.h"

KIVO_LAZY_LIBRARY(vlc, KIVO_SONAME_vlc, "media player library")

KIVO_LAZY_FUNCTION(vlc, libvlc_audio_get_track)
KIVO_LAZY_FUNCTION(vlc, libvlc_audio_get_track_description)
KIVO_LAZY_FUNCTION(vlc, libvlc_audio_get_volume)
KIVO_LAZY_FUNCTION(vlc, libvlc_audio_set_track)
KIVO_LAZY_FUNCTION(vlc, libvlc_audio_set_volume)
KIVO_LAZY_FUNCTION(vlc, libvlc_event_attach)
KIVO_LAZY_FUNCTION(vlc, libvlc_event_detach)
KIVO_LAZY_FUNCTION(vlc, libvlc_media_add_option)
KIVO_LAZY_FUNCTION(vlc, libvlc_media_get_parsed_status)
KIVO_LAZY_FUNCTION(vlc, libvlc_media_get_stats)
KIVO_LAZY_FUNCTION(vlc, libvlc_media_new_path)
KIVO_LAZY_FUNCTION(vlc, libvlc_media_parse_with_options)
KIVO_LAZY_FUNCTION(vlc, libvlc_media_player_add_slave)
KIVO_LAZY_FUNCTION(vlc, libvlc_media_player_event_manager)
KIVO_LAZY_FUNCTION(vlc, libvlc_media_player_get_state)
KIVO_LAZY_FUNCTION(vlc, libvlc_media_player_get_time)
KIVO_LAZY_FUNCTION(vlc, libvlc_media_player_has_vout)
KIVO_LAZY_FUNCTION(vlc, libvlc_media_player_is_playing)
KIVO_LAZY_FUNCTION(vlc, libvlc_media_player_new)
KIVO_LAZY_FUNCTION(vlc, libvlc_media_player_play)
KIVO_LAZY_FUNCTION(vlc, libvlc_media_player_release)
KIVO_LAZY_FUNCTION(vlc, libvlc_media_player_set_media)
KIVO_LAZY_FUNCTION(vlc, libvlc_media_player_set_pause)
KIVO_LAZY_FUNCTION(vlc, libvlc_media_player_set_time)
KIVO_LAZY_FUNCTION(vlc, libvlc_media_player_stop)
KIVO_LAZY_FUNCTION(vlc, libvlc_media_player_will_play)
KIVO_LAZY_FUNCTION(vlc, libvlc_media_release)
KIVO_LAZY_FUNCTION(vlc, libvlc_media_tracks_get)
KIVO_LAZY_FUNCTION(vlc, libvlc_media_tracks_release)
KIVO_LAZY_FUNCTION(vlc, libvlc_new)
KIVO_LAZY_FUNCTION(vlc, libvlc_release)
KIVO_LAZY_FUNCTION(vlc, libvlc_track_description_list_release)
KIVO_LAZY_FUNCTION(vlc, libvlc_video_get_spu_description)
KIVO_LAZY_FUNCTION(vlc, libvlc_video_set_callbacks)
KIVO_LAZY_FUNCTION(vlc, libvlc_video_set_format_callbacks)
KIVO_LAZY_FUNCTION(vlc, libvlc_video_set_spu)

/* Called by media/lazy/tests only: the one call that shows the list reaches the library. */
KIVO_LAZY_FUNCTION(vlc, libvlc_get_version)

KIVO_LAZY_END
