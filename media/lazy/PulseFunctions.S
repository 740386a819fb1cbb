/* Every libpulse function the program calls (system-audio capture, PulseCaptureBackend.cpp), bound at */
/* its first call: see LazyTrampolines.h. A call to a function missing here fails the link, as every */
/* binary that calls libpulse is linked with --no-undefined: add it to the list. */
#include "LazyTrampolines.h"

KIVO_LAZY_LIBRARY(pulse, KIVO_SONAME_pulse, "audio capture library")

KIVO_LAZY_FUNCTION(pulse, pa_context_connect)
KIVO_LAZY_FUNCTION(pulse, pa_context_disconnect)
KIVO_LAZY_FUNCTION(pulse, pa_context_errno)
KIVO_LAZY_FUNCTION(pulse, pa_context_get_server_info)
KIVO_LAZY_FUNCTION(pulse, pa_context_get_sink_info_by_name)
KIVO_LAZY_FUNCTION(pulse, pa_context_get_state)
KIVO_LAZY_FUNCTION(pulse, pa_context_new_with_proplist)
KIVO_LAZY_FUNCTION(pulse, pa_context_set_state_callback)
KIVO_LAZY_FUNCTION(pulse, pa_context_unref)
KIVO_LAZY_FUNCTION(pulse, pa_operation_get_state)
KIVO_LAZY_FUNCTION(pulse, pa_operation_unref)
KIVO_LAZY_FUNCTION(pulse, pa_proplist_free)
KIVO_LAZY_FUNCTION(pulse, pa_proplist_new)
KIVO_LAZY_FUNCTION(pulse, pa_proplist_sets)
KIVO_LAZY_FUNCTION(pulse, pa_stream_connect_record)
KIVO_LAZY_FUNCTION(pulse, pa_stream_cork)
KIVO_LAZY_FUNCTION(pulse, pa_stream_disconnect)
KIVO_LAZY_FUNCTION(pulse, pa_stream_drop)
KIVO_LAZY_FUNCTION(pulse, pa_stream_get_context)
KIVO_LAZY_FUNCTION(pulse, pa_stream_get_sample_spec)
KIVO_LAZY_FUNCTION(pulse, pa_stream_get_state)
KIVO_LAZY_FUNCTION(pulse, pa_stream_new)
KIVO_LAZY_FUNCTION(pulse, pa_stream_peek)
KIVO_LAZY_FUNCTION(pulse, pa_stream_set_read_callback)
KIVO_LAZY_FUNCTION(pulse, pa_stream_set_state_callback)
KIVO_LAZY_FUNCTION(pulse, pa_stream_unref)
KIVO_LAZY_FUNCTION(pulse, pa_strerror)
KIVO_LAZY_FUNCTION(pulse, pa_threaded_mainloop_free)
KIVO_LAZY_FUNCTION(pulse, pa_threaded_mainloop_get_api)
KIVO_LAZY_FUNCTION(pulse, pa_threaded_mainloop_lock)
KIVO_LAZY_FUNCTION(pulse, pa_threaded_mainloop_new)
KIVO_LAZY_FUNCTION(pulse, pa_threaded_mainloop_signal)
KIVO_LAZY_FUNCTION(pulse, pa_threaded_mainloop_start)
KIVO_LAZY_FUNCTION(pulse, pa_threaded_mainloop_stop)
KIVO_LAZY_FUNCTION(pulse, pa_threaded_mainloop_unlock)
KIVO_LAZY_FUNCTION(pulse, pa_threaded_mainloop_wait)
KIVO_LAZY_FUNCTION(pulse, pa_usec_to_bytes)

/* Called by media/lazy/tests only: the one call that shows the list reaches the library. */
KIVO_LAZY_FUNCTION(pulse, pa_get_library_version)

KIVO_LAZY_END
