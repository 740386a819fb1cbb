/* Every libopus function the program calls (Ogg Opus exports, live translation's audio), bound at its */
/* first call: see LazyTrampolines.h. A call to a function missing here fails the link, as every binary */
/* that calls libopus through this list is linked with --no-undefined: add it to the list. */
#include "LazyTrampolines.h"

KIVO_LAZY_LIBRARY(opus, KIVO_SONAME_opus, "audio library")

KIVO_LAZY_FUNCTION(opus, opus_decode)
KIVO_LAZY_FUNCTION(opus, opus_decoder_create)
KIVO_LAZY_FUNCTION(opus, opus_decoder_destroy)
KIVO_LAZY_FUNCTION(opus, opus_encode)
KIVO_LAZY_FUNCTION(opus, opus_encoder_create)
KIVO_LAZY_FUNCTION(opus, opus_encoder_ctl)
KIVO_LAZY_FUNCTION(opus, opus_encoder_destroy)

/* Called by media/lazy/tests only: the one call that shows the list reaches the library. */
KIVO_LAZY_FUNCTION(opus, opus_get_version_string)

KIVO_LAZY_END
