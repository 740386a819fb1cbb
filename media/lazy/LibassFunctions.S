/* Every libass function the program calls (subtitle pictures, media/native/src/qmx_renderer.cpp), bound at */
/* its first call: see LazyTrampolines.h. A call to a function missing here fails the link, as every binary */
/* that calls libass through this list is linked with --no-undefined: add it to the list. */
#include "LazyTrampolines.h"

KIVO_LAZY_LIBRARY(ass, KIVO_SONAME_ass, "subtitle library")

KIVO_LAZY_FUNCTION(ass, ass_free_track)
KIVO_LAZY_FUNCTION(ass, ass_library_done)
KIVO_LAZY_FUNCTION(ass, ass_library_init)
KIVO_LAZY_FUNCTION(ass, ass_read_memory)
KIVO_LAZY_FUNCTION(ass, ass_render_frame)
KIVO_LAZY_FUNCTION(ass, ass_renderer_done)
KIVO_LAZY_FUNCTION(ass, ass_renderer_init)
KIVO_LAZY_FUNCTION(ass, ass_set_cache_limits)
KIVO_LAZY_FUNCTION(ass, ass_set_fonts)
KIVO_LAZY_FUNCTION(ass, ass_set_fonts_dir)
KIVO_LAZY_FUNCTION(ass, ass_set_frame_size)
KIVO_LAZY_FUNCTION(ass, ass_set_message_cb)
KIVO_LAZY_FUNCTION(ass, ass_track_set_feature)

/* Called by media/lazy/tests only: the one call that shows the list reaches the library. */
KIVO_LAZY_FUNCTION(ass, ass_library_version)

KIVO_LAZY_END
