// FFmpeg's libraries, loaded the first time an input needs them rather
// than with the program: they bring some 120 shared libraries of codecs
// with them, whose loading would cost every run of the tool (a
// `vorni --version`, a WAV batch) about 20 ms.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include <string>

namespace vorni::cli {

// Every FFmpeg function the tool calls.
#define VORNI_FFMPEG_FUNCTIONS(X)                                                                                \
  X(av_channel_layout_channel_from_index) X(av_dict_get) X(av_find_best_stream) X(av_frame_alloc)              \
  X(av_frame_free) X(av_free) X(av_freep) X(av_get_bytes_per_sample) X(av_get_packed_sample_fmt)                \
  X(av_log_format_line2) X(av_log_set_callback) X(av_malloc) X(av_packet_alloc) X(av_packet_free)               \
  X(av_packet_get_side_data) X(av_packet_unref) X(av_read_frame) X(av_rescale) X(av_rescale_q)                  \
  X(av_sample_fmt_is_planar) X(av_strdup) X(av_strerror) X(avcodec_alloc_context3) X(avcodec_descriptor_get)    \
  X(avcodec_free_context) X(avcodec_get_name) X(avcodec_open2) X(avcodec_parameters_to_context)                \
  X(avcodec_receive_frame) X(avcodec_send_packet) X(avformat_alloc_context) X(avformat_close_input)            \
  X(avformat_find_stream_info) X(avformat_index_get_entries_count) X(avformat_open_input) X(avio_alloc_context) \
  X(avio_context_free) X(swr_alloc_set_opts2) X(swr_convert) X(swr_free) X(swr_init)

struct FfmpegLibraries {
#define VORNI_FFMPEG_POINTER(name) decltype(&::name) name = nullptr;
  VORNI_FFMPEG_FUNCTIONS(VORNI_FFMPEG_POINTER)
#undef VORNI_FFMPEG_POINTER
};

/// The libraries of the major versions the tool was built with, loaded and
/// resolved once for the process; nullptr, with why saying what is
/// missing, when they cannot be.
const FfmpegLibraries* LoadFfmpeg(std::string& why);

/// The loaded libraries: only after LoadFfmpeg has returned them.
const FfmpegLibraries& Ffmpeg();

}  // namespace vorni::cli
