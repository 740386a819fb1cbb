#ifndef KIVO_MEDIA_LAZY_FFMPEG_FUNCTIONS_H
#define KIVO_MEDIA_LAZY_FFMPEG_FUNCTIONS_H

// Every FFmpeg function the program calls, with the library that defines it. The program does not link
// FFmpeg: each of these names is a small trampoline (FFmpegTrampolines.S) that loads the library on its
// first call (FFmpegLoader.cpp). A call to a function missing here fails the link, as every binary that
// calls FFmpeg is linked with --no-undefined: add it to the list.
// Kept free of C++ so the assembler's preprocessor can read it too.

// The libraries, in the order FFmpegLoader.cpp names them.
#define KIVO_FFMPEG_FORMAT 0
#define KIVO_FFMPEG_CODEC 1
#define KIVO_FFMPEG_UTIL 2
#define KIVO_FFMPEG_RESAMPLE 3
#define KIVO_FFMPEG_SCALE 4
#define KIVO_FFMPEG_LIBRARIES 5

#define KIVO_FFMPEG_FUNCTIONS(X) \
    X(FORMAT, av_demuxer_iterate) \
    X(FORMAT, av_find_best_stream) \
    X(FORMAT, av_guess_format) \
    X(FORMAT, av_guess_frame_rate) \
    X(FORMAT, av_guess_sample_aspect_ratio) \
    X(FORMAT, av_interleaved_write_frame) \
    X(FORMAT, av_read_frame) \
    X(FORMAT, av_seek_frame) \
    X(FORMAT, av_stream_get_side_data) \
    X(FORMAT, av_stream_new_side_data) \
    X(FORMAT, av_write_trailer) \
    X(FORMAT, avformat_alloc_context) \
    X(FORMAT, avformat_alloc_output_context2) \
    X(FORMAT, avformat_close_input) \
    X(FORMAT, avformat_find_stream_info) \
    X(FORMAT, avformat_free_context) \
    X(FORMAT, avformat_new_stream) \
    X(FORMAT, avformat_open_input) \
    X(FORMAT, avformat_query_codec) \
    X(FORMAT, avformat_seek_file) \
    X(FORMAT, avformat_version) \
    X(FORMAT, avformat_write_header) \
    X(FORMAT, avio_alloc_context) \
    X(FORMAT, avio_closep) \
    X(FORMAT, avio_context_free) \
    X(FORMAT, avio_feof) \
    X(FORMAT, avio_flush) \
    X(FORMAT, avio_open2) \
    X(FORMAT, avio_r8) \
    X(FORMAT, avio_rb32) \
    X(FORMAT, avio_rb64) \
    X(FORMAT, avio_seek) \
    X(FORMAT, avio_size) \
    X(FORMAT, avio_w8) \
    X(FORMAT, avio_write) \
    X(CODEC, av_codec_is_decoder) \
    X(CODEC, av_codec_iterate) \
    X(CODEC, av_new_packet) \
    X(CODEC, av_packet_alloc) \
    X(CODEC, av_packet_free) \
    X(CODEC, av_packet_rescale_ts) \
    X(CODEC, av_packet_unref) \
    X(CODEC, av_shrink_packet) \
    X(CODEC, avcodec_alloc_context3) \
    X(CODEC, avcodec_descriptor_get) \
    X(CODEC, avcodec_encode_subtitle) \
    X(CODEC, avcodec_find_decoder) \
    X(CODEC, avcodec_find_encoder) \
    X(CODEC, avcodec_find_encoder_by_name) \
    X(CODEC, avcodec_flush_buffers) \
    X(CODEC, avcodec_free_context) \
    X(CODEC, avcodec_open2) \
    X(CODEC, avcodec_parameters_copy) \
    X(CODEC, avcodec_parameters_from_context) \
    X(CODEC, avcodec_parameters_to_context) \
    X(CODEC, avcodec_receive_frame) \
    X(CODEC, avcodec_receive_packet) \
    X(CODEC, avcodec_send_frame) \
    X(CODEC, avcodec_send_packet) \
    X(CODEC, avcodec_version) \
    X(UTIL, av_buffer_pool_get) \
    X(UTIL, av_buffer_pool_init) \
    X(UTIL, av_buffer_pool_uninit) \
    X(UTIL, av_buffer_ref) \
    X(UTIL, av_calloc) \
    X(UTIL, av_channel_layout_copy) \
    X(UTIL, av_channel_layout_default) \
    X(UTIL, av_channel_layout_describe) \
    X(UTIL, av_channel_layout_uninit) \
    X(UTIL, av_dict_copy) \
    X(UTIL, av_dict_free) \
    X(UTIL, av_dict_get) \
    X(UTIL, av_dict_set) \
    X(UTIL, av_display_rotation_get) \
    X(UTIL, av_display_rotation_set) \
    X(UTIL, av_frame_alloc) \
    X(UTIL, av_frame_free) \
    X(UTIL, av_frame_get_buffer) \
    X(UTIL, av_frame_make_writable) \
    X(UTIL, av_frame_unref) \
    X(UTIL, av_free) \
    X(UTIL, av_freep) \
    X(UTIL, av_get_pix_fmt_name) \
    X(UTIL, av_get_sample_fmt_name) \
    X(UTIL, av_image_copy) \
    X(UTIL, av_image_fill_arrays) \
    X(UTIL, av_image_get_buffer_size) \
    X(UTIL, av_log_set_level) \
    X(UTIL, av_malloc) \
    X(UTIL, av_malloc_array) \
    X(UTIL, av_mallocz) \
    X(UTIL, av_rescale_q) \
    X(UTIL, av_strdup) \
    X(UTIL, av_strerror) \
    X(UTIL, av_version_info) \
    X(UTIL, avutil_version) \
    X(RESAMPLE, swr_alloc_set_opts2) \
    X(RESAMPLE, swr_convert) \
    X(RESAMPLE, swr_free) \
    X(RESAMPLE, swr_get_delay) \
    X(RESAMPLE, swr_get_out_samples) \
    X(RESAMPLE, swr_init) \
    X(RESAMPLE, swresample_version) \
    X(SCALE, sws_freeContext) \
    X(SCALE, sws_getCachedContext) \
    X(SCALE, sws_getCoefficients) \
    X(SCALE, sws_getContext) \
    X(SCALE, sws_scale) \
    X(SCALE, sws_setColorspaceDetails)

#endif
