/*
 * Probes an opened input with decoding held to one thread for each stream already known at the
 * call, through one options dictionary per stream; the dictionaries are freed afterwards whether
 * or not the probe succeeded.
 */
#include "media/native/kivo_input.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

extern "C" int kivo_find_stream_info(AVFormatContext* context) {
    const unsigned count = context->nb_streams;
    if (count == 0)
        return avformat_find_stream_info(context, nullptr);
    auto** options = static_cast<AVDictionary**>(av_calloc(count, sizeof(AVDictionary*)));
    if (!options)
        return AVERROR(ENOMEM);
    for (unsigned i = 0; i < count; ++i)
        av_dict_set(&options[i], "threads", "1", 0);
    const int result = avformat_find_stream_info(context, options);
    for (unsigned i = 0; i < count; ++i)
        av_dict_free(&options[i]);
    av_free(options);
    return result;
}
