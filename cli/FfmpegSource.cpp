// Decoding through FFmpeg's libraries: the file read through a small I/O
// layer of our own (positioned reads on the descriptor, no other file or
// URL ever opened), the best audio stream decoded frame by frame, and its
// samples interleaved by libswresample in the decoder's own sample format.
#include "FfmpegSource.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DescriptorIo.h"
#include "FfmpegLibraries.h"

namespace vorni::cli {

namespace {

// FFmpeg's own messages never reach the terminal: the last error it logged
// on this thread is kept for the tool's message instead.
thread_local std::string lastLogged;

void KeepLastError(void* /*object*/, int level, const char* format, va_list arguments) {
  if (level > AV_LOG_ERROR) return;
  char line[512];
  int prefix = 0;
  Ffmpeg().av_log_format_line2(nullptr, level, format, arguments, line, sizeof line, &prefix);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '.')) text.pop_back();
  if (!text.empty()) lastLogged = text;
}

void QuietFfmpeg() {
  static std::once_flag once;
  std::call_once(once, [] { Ffmpeg().av_log_set_callback(KeepLastError); });
}

std::string ErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  Ffmpeg().av_strerror(code, text, sizeof text);
  std::string reason(text);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

// The descriptor as FFmpeg's input: reads at an offset of its own (the
// descriptor may be shared with a tag reader), its size for seeks from the end.
struct FileInput {
  int fd = -1;
  std::int64_t offset = 0;
};

int ReadInput(void* opaque, std::uint8_t* buffer, int size) {
  auto* in = static_cast<FileInput*>(opaque);
  for (;;) {
    if (readsCancelled.load(std::memory_order_relaxed)) return AVERROR_EXIT;
    const ssize_t n = ::pread(in->fd, buffer, static_cast<std::size_t>(size), in->offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR_EOF;
    in->offset += n;
    return static_cast<int>(n);
  }
}

std::int64_t SeekInput(void* opaque, std::int64_t offset, int whence) {
  auto* in = static_cast<FileInput*>(opaque);
  struct stat status {};
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE || whence == SEEK_END) {
    if (::fstat(in->fd, &status) != 0) return AVERROR(errno);
    if (whence == AVSEEK_SIZE) return status.st_size;
    offset += status.st_size;
  } else if (whence == SEEK_CUR) {
    offset += in->offset;
  } else if (whence != SEEK_SET) {
    return AVERROR(EINVAL);
  }
  if (offset < 0) return AVERROR(EINVAL);
  in->offset = offset;
  return offset;
}

// Playlists and references inside a file would open other files or URLs:
// the input is this one file only.
int RefuseOtherInputs(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

int StopWhenCancelled(void*) { return readsCancelled.load(std::memory_order_relaxed) ? 1 : 0; }

// The speaker of an FFmpeg channel in libsndfile's terms; 0 for one it has no name for.
int SndfileChannel(AVChannel channel) {
  switch (channel) {
    case AV_CHAN_FRONT_LEFT: return SF_CHANNEL_MAP_FRONT_LEFT;
    case AV_CHAN_FRONT_RIGHT: return SF_CHANNEL_MAP_FRONT_RIGHT;
    case AV_CHAN_FRONT_CENTER: return SF_CHANNEL_MAP_FRONT_CENTER;
    case AV_CHAN_LOW_FREQUENCY: return SF_CHANNEL_MAP_LFE;
    case AV_CHAN_BACK_LEFT: return SF_CHANNEL_MAP_REAR_LEFT;
    case AV_CHAN_BACK_RIGHT: return SF_CHANNEL_MAP_REAR_RIGHT;
    case AV_CHAN_FRONT_LEFT_OF_CENTER: return SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER;
    case AV_CHAN_FRONT_RIGHT_OF_CENTER: return SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER;
    case AV_CHAN_BACK_CENTER: return SF_CHANNEL_MAP_REAR_CENTER;
    case AV_CHAN_SIDE_LEFT: return SF_CHANNEL_MAP_SIDE_LEFT;
    case AV_CHAN_SIDE_RIGHT: return SF_CHANNEL_MAP_SIDE_RIGHT;
    case AV_CHAN_TOP_CENTER: return SF_CHANNEL_MAP_TOP_CENTER;
    case AV_CHAN_TOP_FRONT_LEFT: return SF_CHANNEL_MAP_TOP_FRONT_LEFT;
    case AV_CHAN_TOP_FRONT_CENTER: return SF_CHANNEL_MAP_TOP_FRONT_CENTER;
    case AV_CHAN_TOP_FRONT_RIGHT: return SF_CHANNEL_MAP_TOP_FRONT_RIGHT;
    case AV_CHAN_TOP_BACK_LEFT: return SF_CHANNEL_MAP_TOP_REAR_LEFT;
    case AV_CHAN_TOP_BACK_CENTER: return SF_CHANNEL_MAP_TOP_REAR_CENTER;
    case AV_CHAN_TOP_BACK_RIGHT: return SF_CHANNEL_MAP_TOP_REAR_RIGHT;
    default: return 0;
  }
}

// FFmpeg's metadata keys as TagLib's property names, for files TagLib reads no tags from.
std::string PropertyName(const char* key) {
  std::string name(key);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (name == "TRACK") return "TRACKNUMBER";
  if (name == "DISC") return "DISCNUMBER";
  if (name == "ALBUM_ARTIST") return "ALBUMARTIST";
  return name;
}

bool IsTechnicalKey(const std::string& name) {
  return name == "ENCODER" || name == "MAJOR_BRAND" || name == "MINOR_VERSION" || name == "COMPATIBLE_BRANDS" ||
         name == "HANDLER_NAME" || name == "VENDOR_ID" || name == "LANGUAGE" || name == "DURATION" ||
         name == "CREATION_TIME" || name == "ITUNSMPB" || name == "ENCODER_OPTIONS";
}

void AddMetadata(const AVDictionary* dictionary, TagSet& tags) {
  const AVDictionaryEntry* entry = nullptr;
  while ((entry = Ffmpeg().av_dict_get(dictionary, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    const std::string name = PropertyName(entry->key);
    if (IsTechnicalKey(name) || *entry->value == '\0') continue;
    auto& values = tags[name];
    if (std::find(values.begin(), values.end(), entry->value) == values.end()) values.emplace_back(entry->value);
  }
}

// The frames of a stream's DURATION tag ("00:03:25.041000000", as
// Matroska writers keep each track's length), or none.
std::optional<std::uint64_t> TaggedFrames(const AVDictionary* dictionary, std::uint32_t rate) {
  const AVDictionaryEntry* entry = Ffmpeg().av_dict_get(dictionary, "DURATION", nullptr, 0);
  unsigned hours = 0, minutes = 0;
  double seconds = 0.0;
  if (entry == nullptr || std::sscanf(entry->value, "%u:%u:%lf", &hours, &minutes, &seconds) != 3 || minutes >= 60 ||
      !(seconds >= 0.0 && seconds < 60.0) || hours > 1000) {
    return std::nullopt;
  }
  const double total = (static_cast<double>(hours) * 60.0 + minutes) * 60.0 + seconds;
  return static_cast<std::uint64_t>(std::llround(total * rate));
}

// An iTunes gapless note (" 00000000 PRIMING PADDING TOTAL ..."): the
// encoder's priming frames and the frames of audio after them.
struct Gapless {
  std::uint64_t priming = 0, frames = 0;
};

Gapless GaplessNote(const AVDictionary* dictionary) {
  const AVDictionaryEntry* entry = Ffmpeg().av_dict_get(dictionary, "iTunSMPB", nullptr, 0);
  if (entry == nullptr) return {};
  unsigned priming = 0, padding = 0;
  unsigned long long total = 0;
  if (std::sscanf(entry->value, " %*x %x %x %llx", &priming, &padding, &total) != 3 || total == 0) return {};
  return {priming, total};
}

// What FFmpeg hands out, freed however the source's construction ends.
struct Handles {
  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    Ffmpeg().swr_free(&resampler);
    Ffmpeg().av_frame_free(&frame);
    Ffmpeg().av_packet_free(&packet);
    Ffmpeg().avcodec_free_context(&decoder);
    Ffmpeg().avformat_close_input(&format);
    if (io != nullptr) Ffmpeg().av_freep(&io->buffer);
    Ffmpeg().avio_context_free(&io);
    if (input.fd >= 0) ::close(input.fd);
  }
  FileInput input;
  AVFormatContext* format = nullptr;
  AVIOContext* io = nullptr;
  AVCodecContext* decoder = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwrContext* resampler = nullptr;
};

class FfmpegSource final : public Source {
 public:
  FfmpegSource(int fd, const std::string& name, const std::string& tried) {
    handles.input.fd = fd;
    auto fail = [&](const std::string& why) { return AudioError("cannot read: " + tried + "; FFmpeg: " + why); };
    QuietFfmpeg();
    lastLogged.clear();
    format = Ffmpeg().avformat_alloc_context();
    auto* buffer = static_cast<std::uint8_t*>(Ffmpeg().av_malloc(ioBufferBytes));
    if (format == nullptr || buffer == nullptr) {
      Ffmpeg().av_free(buffer);
      throw std::bad_alloc();
    }
    io = Ffmpeg().avio_alloc_context(buffer, ioBufferBytes, 0, &input, ReadInput, nullptr, SeekInput);
    if (io == nullptr) {
      Ffmpeg().av_free(buffer);
      throw std::bad_alloc();
    }
    format->pb = io;
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->io_open = RefuseOtherInputs;
    // Demuxers that open their entries themselves (concat lists) go through
    // protocols: none is allowed.
    format->protocol_whitelist = Ffmpeg().av_strdup("none");
    if (format->protocol_whitelist == nullptr) throw std::bad_alloc();
    format->interrupt_callback.callback = StopWhenCancelled;
    // The name helps the probe (by its extension) and nothing else.
    int result = Ffmpeg().avformat_open_input(&format, name.c_str(), nullptr, nullptr);
    if (result < 0) {
      format = nullptr;  // freed by avformat_open_input
      throw fail(Reason(result) +
                 " (not audio either of them reads, or cut short; `ffprobe` on it shows what it holds)");
    }
    if ((result = Ffmpeg().avformat_find_stream_info(format, nullptr)) < 0) throw fail(Reason(result));
    const AVCodec* codec = nullptr;
    result = Ffmpeg().av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (result == AVERROR_STREAM_NOT_FOUND) throw fail("the " + ContainerName() + " file holds no audio stream");
    if (result < 0 || codec == nullptr) {
      std::string codecName = "its codec";
      for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
          codecName = Ffmpeg().avcodec_get_name(format->streams[i]->codecpar->codec_id);
          break;
        }
      }
      throw fail("no decoder for " + codecName + " is installed");
    }
    streamIndex = result;
    stream = format->streams[streamIndex];
    for (unsigned i = 0; i < format->nb_streams; ++i) {
      if (static_cast<int>(i) != streamIndex) format->streams[i]->discard = AVDISCARD_ALL;
    }
    decoder = Ffmpeg().avcodec_alloc_context3(codec);
    packet = Ffmpeg().av_packet_alloc();
    frame = Ffmpeg().av_frame_alloc();
    if (decoder == nullptr || packet == nullptr || frame == nullptr) throw std::bad_alloc();
    if ((result = Ffmpeg().avcodec_parameters_to_context(decoder, stream->codecpar)) < 0) throw fail(Reason(result));
    decoder->pkt_timebase = stream->time_base;
    decoder->thread_count = 1;
    if ((result = Ffmpeg().avcodec_open2(decoder, codec, nullptr)) < 0)
      throw fail("cannot open its " + std::string(codec->name) + " decoder: " + Reason(result));

    // The first frame says what the decoder delivers (a stream header may
    // say otherwise: AAC with SBR decodes at twice its core rate).
    bool haveFrame = false;
    try {
      haveFrame = DecodeFrame();
    } catch (const AudioError& e) {
      throw fail(e.what());
    }
    // A file only FFmpeg reads that gives no audio at all is not taken
    // for an empty recording.
    if (!haveFrame) throw fail("no audio in it decodes (damaged or cut short)");
    const int rate = frame->sample_rate;
    const int channelCount = frame->ch_layout.nb_channels;
    const auto sampleFormat = static_cast<AVSampleFormat>(frame->format);
    if (rate <= 0 || channelCount <= 0) throw fail("its audio stream has no sample rate or no channels");
    info.sampleRate = static_cast<std::uint32_t>(rate);
    info.channels = static_cast<std::uint32_t>(channelCount);
    decodedFormat = sampleFormat;
    packedFormat = Ffmpeg().av_get_packed_sample_fmt(sampleFormat);
    switch (packedFormat) {
      case AV_SAMPLE_FMT_U8: info.layout = SampleLayout{false, 8}; break;
      case AV_SAMPLE_FMT_S16: info.layout = SampleLayout{false, 16}; break;
      case AV_SAMPLE_FMT_S32:
      case AV_SAMPLE_FMT_S64:
        // Left-justified 32 bits; a 24-bit source (ALAC, WavPack) keeps its 24.
        packedFormat = AV_SAMPLE_FMT_S32;
        info.layout =
            SampleLayout{false, decoder->bits_per_raw_sample > 0 && decoder->bits_per_raw_sample <= 24 ? 24u : 32u};
        break;
      case AV_SAMPLE_FMT_DBL: info.layout = SampleLayout{true, 64}; break;
      default:
        packedFormat = AV_SAMPLE_FMT_FLT;
        info.layout = SampleLayout{true, 32};
        break;
    }
    if (info.sampleRate > maxSampleRateHz || info.channels > maxChannels) return;  // refused by OpenSource
    const AVCodecDescriptor* descriptor = Ffmpeg().avcodec_descriptor_get(decoder->codec_id);
    // WavPack and the like are both: their integers are taken as lossless.
    info.lossy = descriptor == nullptr || (descriptor->props & AV_CODEC_PROP_LOSSLESS) == 0;
    info.decoder = "FFmpeg " + std::string(codec->name);
    info.description =
        ContainerName() + " " + codec->name + (info.layout.isFloat ? "" : " " + info.layout.Name()) + " (FFmpeg)";
    mp4 = std::strncmp(format->iformat->name, "mov", 3) == 0;
    exactTimeBase = stream->time_base.num == 1 && stream->time_base.den == rate;
    // The stream's own length, where its container states one (not an
    // estimate from the bitrate); a Matroska track's is a tag. The whole
    // file's may belong to a longer video.
    const bool estimated = format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
      info.frames = static_cast<std::uint64_t>(Ffmpeg().av_rescale_q(stream->duration, stream->time_base, AVRational{1, rate}));
      if (!estimated) statedFrames = info.frames;
    } else if (const auto tagged = TaggedFrames(stream->metadata, info.sampleRate)) {
      info.frames = statedFrames = tagged;
    } else if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
      info.frames = static_cast<std::uint64_t>(Ffmpeg().av_rescale(format->duration, rate, AV_TIME_BASE));
    }
    gapless = GaplessNote(format->metadata);
    if (gapless.frames == 0) gapless = GaplessNote(stream->metadata);
    if (gapless.frames > 0) info.frames = gapless.frames;
    primingLeft = gapless.priming;
    const AVChannelLayout& speakers = frame->ch_layout;
    if (info.channels > 2 && (speakers.order == AV_CHANNEL_ORDER_NATIVE || speakers.order == AV_CHANNEL_ORDER_CUSTOM)) {
      for (int c = 0; c < speakers.nb_channels; ++c) {
        const int speaker = SndfileChannel(Ffmpeg().av_channel_layout_channel_from_index(&speakers, static_cast<unsigned>(c)));
        if (speaker == 0) {
          info.channelMap.clear();
          break;
        }
        info.channelMap.push_back(speaker);
      }
    }
    AddMetadata(format->metadata, ffmpegTags);
    AddMetadata(stream->metadata, ffmpegTags);
    Convert();
  }

  /// The container's own tags where the caller's reader found none.
  [[nodiscard]] const TagSet& ContainerTags() const { return ffmpegTags; }
  void SetTags(TagSet t) { tags = std::move(t); }

  std::size_t Read(std::uint8_t* out, std::size_t frameCount) override {
    const std::size_t frameBytes = info.channels * info.layout.BytesPerSample();
    std::size_t done = 0;
    while (done < frameCount) {
      if (pendingAt == pendingFrames) {
        if (finished || !DecodeFrame()) {
          if (!finished) CheckLength();
          finished = true;
          break;
        }
        Convert();
        continue;
      }
      const std::size_t n = std::min(frameCount - done, pendingFrames - pendingAt);
      std::memcpy(out + done * frameBytes, pending.data() + pendingAt * frameBytes, n * frameBytes);
      pendingAt += n;
      done += n;
    }
    return done;
  }

 private:
  static constexpr int ioBufferBytes = 1 << 16;

  std::string Reason(int code) const {
    std::string reason = ErrorText(code);
    if (!lastLogged.empty() && lastLogged.find(reason) == std::string::npos) reason += " (" + lastLogged + ")";
    return reason;
  }

  // A read or decoding error: the tool takes no packet as missing, which
  // would move everything after it.
  AudioError Damaged(int code) const {
    return AudioError("damaged or cut short after " + std::to_string(delivered) + " frames: " + Reason(code));
  }

  // "MP4", "ASF", "MATROSKA", ...: the demuxer's first name.
  std::string ContainerName() const {
    std::string name(format->iformat->name);
    name = name.substr(0, name.find(','));
    if (name == "mov") name = "mp4";
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return name;
  }

  // The next decoded frame into frame; false at the end of the stream.
  bool DecodeFrame() {
    for (;;) {
      int result = Ffmpeg().avcodec_receive_frame(decoder, frame);
      if (result == 0) {
        if (info.sampleRate != 0 && static_cast<std::uint32_t>(frame->sample_rate) != info.sampleRate) {
          throw AudioError("its sample rate changes midway (" + std::to_string(frame->sample_rate) + " Hz)");
        }
        if (info.channels != 0 && (static_cast<std::uint32_t>(frame->ch_layout.nb_channels) != info.channels ||
                                   frame->format != decodedFormat)) {
          throw AudioError("its channels or sample format change midway");
        }
        return true;
      }
      if (result == AVERROR_EOF) return false;
      if (result != AVERROR(EAGAIN)) throw Damaged(result);
      if (draining) return false;
      // The decoder wants more: the next packet of the stream.
      for (;;) {
        result = Ffmpeg().av_read_frame(format, packet);
        if (result == AVERROR_EOF) {
          CheckComplete();
          draining = true;
          result = Ffmpeg().avcodec_send_packet(decoder, nullptr);
          break;
        }
        if (result == AVERROR_EXIT) throw AudioError("interrupted");
        if (result < 0) throw Damaged(result);
        if (packet->stream_index != streamIndex) {
          Ffmpeg().av_packet_unref(packet);
          continue;
        }
        ++packetsRead;
        // The container's own count of priming frames, which the decoder
        // drops; an iTunes note's is then not taken off again.
        std::size_t sideBytes = 0;
        const std::uint8_t* skip = Ffmpeg().av_packet_get_side_data(packet, AV_PKT_DATA_SKIP_SAMPLES, &sideBytes);
        if (skip != nullptr && sideBytes >= 4 && (skip[0] | skip[1] | skip[2] | skip[3]) != 0) containerSkips = true;
        if (packet->pts != AV_NOPTS_VALUE && packet->duration > 0)
          endPts = std::max(endPts, packet->pts + packet->duration);
        result = Ffmpeg().avcodec_send_packet(decoder, packet);
        Ffmpeg().av_packet_unref(packet);
        break;
      }
      if (result < 0 && result != AVERROR_EOF) throw Damaged(result);
    }
  }

  // An MP4 lists every packet it holds: a file that ends before them is cut short.
  void CheckComplete() const {
    if (!mp4) return;
    const int listed = Ffmpeg().avformat_index_get_entries_count(stream);
    if (packetsRead < static_cast<std::uint64_t>(std::max(listed, 0))) {
      throw AudioError("cut short: it ends after " + std::to_string(packetsRead) + " of the " + std::to_string(listed) +
                       " packets its index lists");
    }
  }

  // A container that states its length (not an estimate from its bitrate)
  // and ends well before it was cut short. The margin allows for codecs
  // whose last block a container counts and the decoder does not (WMA's
  // 2048 frames, 46 ms at 44.1 kHz).
  void CheckLength() const {
    if (!statedFrames) return;
    const std::uint64_t margin = info.sampleRate / 5;
    if (delivered + margin < *statedFrames) {
      throw AudioError("cut short: it ends after " + std::to_string(delivered) + " of the " +
                       std::to_string(*statedFrames) + " frames its header gives");
    }
  }

  // frame, interleaved into pending in info.layout, less the priming and
  // what lies beyond the stream's end.
  void Convert() {
    pendingAt = 0;
    pendingFrames = 0;
    std::size_t begin = 0;
    std::size_t end = static_cast<std::size_t>(std::max(frame->nb_samples, 0));
    if (!containerSkips && primingLeft > 0) {
      begin = static_cast<std::size_t>(std::min<std::uint64_t>(primingLeft, end));
      primingLeft -= begin;
    }
    // An MP4's sample table gives its last packet only the frames that
    // belong to the audio: the encoder's padding after them is dropped.
    if (mp4 && exactTimeBase && frame->pts != AV_NOPTS_VALUE && endPts > std::numeric_limits<std::int64_t>::min()) {
      end = static_cast<std::size_t>(std::clamp<std::int64_t>(endPts - frame->pts, static_cast<std::int64_t>(begin),
                                                              static_cast<std::int64_t>(end)));
    }
    std::size_t frames = end - begin;
    // iTunes' gapless note counts the frames outright.
    if (gapless.frames > 0) {
      frames = static_cast<std::size_t>(
          std::min<std::uint64_t>(frames, gapless.frames > delivered ? gapless.frames - delivered : 0));
    }
    if (frames == 0) return;
    if (resampler == nullptr) {
      int result = Ffmpeg().swr_alloc_set_opts2(&resampler, &frame->ch_layout, packedFormat, frame->sample_rate,
                                       &frame->ch_layout, decodedFormat, frame->sample_rate, 0, nullptr);
      if (result >= 0) result = Ffmpeg().swr_init(resampler);
      if (result < 0) throw AudioError("cannot interleave its samples: " + Reason(result));
    }
    const std::size_t wordBytes = static_cast<std::size_t>(Ffmpeg().av_get_bytes_per_sample(packedFormat));
    const std::size_t samples = frames * info.channels;
    words.resize(samples * wordBytes);
    std::uint8_t* outPlanes[1] = {words.data()};
    const bool planar = Ffmpeg().av_sample_fmt_is_planar(decodedFormat) != 0;
    const std::size_t inBytes = static_cast<std::size_t>(Ffmpeg().av_get_bytes_per_sample(decodedFormat));
    inPlanes.resize(planar ? info.channels : 1);
    for (std::size_t p = 0; p < inPlanes.size(); ++p) {
      inPlanes[p] = frame->extended_data[p] + begin * inBytes * (planar ? 1 : info.channels);
    }
    const int got =
        Ffmpeg().swr_convert(resampler, outPlanes, static_cast<int>(frames), inPlanes.data(), static_cast<int>(frames));
    if (got != static_cast<int>(frames)) throw AudioError("cannot interleave its samples");
    if (info.layout.BytesPerSample() == wordBytes) {
      pending.swap(words);
    } else {
      pending.resize(samples * info.layout.BytesPerSample());
      ConvertSamples(words.data(), SampleLayout{false, 32}, pending.data(), info.layout, samples);
    }
    pendingFrames = frames;
    delivered += frames;
  }

  Handles handles;
  FileInput& input = handles.input;
  AVFormatContext*& format = handles.format;
  AVIOContext*& io = handles.io;
  AVCodecContext*& decoder = handles.decoder;
  AVPacket*& packet = handles.packet;
  AVFrame*& frame = handles.frame;
  SwrContext*& resampler = handles.resampler;
  AVStream* stream = nullptr;
  int streamIndex = -1;
  AVSampleFormat decodedFormat = AV_SAMPLE_FMT_NONE, packedFormat = AV_SAMPLE_FMT_NONE;
  bool draining = false, finished = false;
  bool mp4 = false, exactTimeBase = false;
  std::uint64_t packetsRead = 0, delivered = 0, primingLeft = 0;
  Gapless gapless;
  bool containerSkips = false;
  std::vector<const std::uint8_t*> inPlanes;
  std::int64_t endPts = std::numeric_limits<std::int64_t>::min();
  std::optional<std::uint64_t> statedFrames;  ///< the length its header gives
  std::vector<std::uint8_t> words, pending;
  std::size_t pendingAt = 0, pendingFrames = 0;
  TagSet ffmpegTags;
};

}  // namespace

std::unique_ptr<Source> OpenFfmpegSource(int fd, const std::string& name, const std::string& tried) {
  std::string missing;
  if (!LoadFfmpeg(missing)) {
    ::close(fd);
    throw AudioError("cannot read: " + tried + "; " + missing);
  }
  auto source = std::make_unique<FfmpegSource>(fd, name, tried);
  // TagLib knows most of these containers' tags (MP4, ASF, APE, WavPack);
  // FFmpeg's reading of the others fills in where it found none.
  TagSet tags = ReadTagsFromDescriptor(fd);
  if (tags.empty()) tags = source->ContainerTags();
  source->SetTags(std::move(tags));
  return source;
}

}  // namespace vorni::cli
