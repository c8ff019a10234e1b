// libsndfile's formats as the tool sees them: names, extensions, and which
// codecs carry the engine's layouts unchanged.
#include "SndfileFormats.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace vorni::cli {

namespace fs = std::filesystem;

namespace {

std::string ContainerName(int container) {
  SF_FORMAT_INFO formatInfo{};
  formatInfo.format = container;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &formatInfo, sizeof formatInfo) == 0 && formatInfo.name) {
    return formatInfo.extension ? std::string(formatInfo.extension) : std::string(formatInfo.name);
  }
  return "audio";
}

std::string CodecName(int codec) {
  switch (codec) {
    case SF_FORMAT_VORBIS: return "vorbis";
    case SF_FORMAT_OPUS: return "opus";
    case SF_FORMAT_MPEG_LAYER_III: return "mp3";
    default: {
      const auto layout = SampleLayoutOfCodec(codec);
      return layout ? layout->Name() : "encoded";
    }
  }
}

}  // namespace

int Container(int format) { return format & SF_FORMAT_TYPEMASK; }
int Codec(int format) { return format & SF_FORMAT_SUBMASK; }

std::optional<SampleLayout> SampleLayoutOfCodec(int codec) {
  switch (codec) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return SampleLayout{false, 8};
    case SF_FORMAT_PCM_16: return SampleLayout{false, 16};
    case SF_FORMAT_PCM_24: return SampleLayout{false, 24};
    case SF_FORMAT_PCM_32: return SampleLayout{false, 32};
    case SF_FORMAT_FLOAT: return SampleLayout{true, 32};
    case SF_FORMAT_DOUBLE: return SampleLayout{true, 64};
    default: return std::nullopt;
  }
}

// FLAC stores PCM too, but compressed.
bool IsRawCapableContainer(int container) {
  switch (container) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_W64:
    case SF_FORMAT_RF64:
    case SF_FORMAT_AIFF:
    case SF_FORMAT_AU:
    case SF_FORMAT_CAF:
      return true;
    default:
      return false;
  }
}

bool IsLossyContainer(int container) { return container == SF_FORMAT_OGG || container == SF_FORMAT_MPEG; }

std::string Describe(int format) {
  std::string container = ContainerName(Container(format));
  std::transform(container.begin(), container.end(), container.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return container + " " + CodecName(Codec(format));
}

int ContainerFromExtension(const std::string& path, int& codec) {
  std::string ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  codec = 0;
  if (ext == ".wav") return SF_FORMAT_WAV;
  if (ext == ".aif" || ext == ".aiff" || ext == ".aifc") return SF_FORMAT_AIFF;
  if (ext == ".flac") return SF_FORMAT_FLAC;
  if (ext == ".ogg" || ext == ".oga") {
    codec = SF_FORMAT_VORBIS;
    return SF_FORMAT_OGG;
  }
  if (ext == ".opus") {
    codec = SF_FORMAT_OPUS;
    return SF_FORMAT_OGG;
  }
  if (ext == ".mp3") {
    codec = SF_FORMAT_MPEG_LAYER_III;
    return SF_FORMAT_MPEG;
  }
  if (ext == ".au" || ext == ".snd") return SF_FORMAT_AU;
  if (ext == ".caf") return SF_FORMAT_CAF;
  if (ext == ".w64") return SF_FORMAT_W64;
  if (ext == ".rf64") return SF_FORMAT_RF64;
  return 0;
}

int CodecForLayout(SampleLayout layout, int container) {
  if (layout.isFloat) return layout.bits == 64 ? SF_FORMAT_DOUBLE : SF_FORMAT_FLOAT;
  switch (layout.bits) {
    case 8:
      return (container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX || container == SF_FORMAT_W64 ||
              container == SF_FORMAT_RF64)
                 ? SF_FORMAT_PCM_U8
                 : SF_FORMAT_PCM_S8;
    case 16: return SF_FORMAT_PCM_16;
    case 24: return SF_FORMAT_PCM_24;
    default: return SF_FORMAT_PCM_32;
  }
}

std::vector<std::string> SupportedFormats() {
  std::vector<std::string> names;
  int count = 0;
  sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
  for (int i = 0; i < count; ++i) {
    SF_FORMAT_INFO formatInfo{};
    formatInfo.format = i;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &formatInfo, sizeof formatInfo);
    names.push_back(std::string(formatInfo.name) + " (." + formatInfo.extension + ")");
  }
  return names;
}

}  // namespace vorni::cli
