// libsndfile's formats as the tool sees them: names, extensions, and which
// codecs carry the engine's layouts unchanged.
#include "SndfileFormats.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace vorni::cli {

namespace fs = std::filesystem;

namespace {

// Interprets libsndfile format numbers by splitting them into container and codec and looking each
// up in a switch or in the table of extensions. For an output, ContainerFromExtension turns the
// file name into a container, and CodecForLayout can supply the PCM codec where the extension
// names none. Table rows count only if the installed library can write them, so the lookup and the
// printed lists agree. Nothing is cached between calls.
std::string ContainerName(int container) {
  // libsndfile's own short names are extensions, some of them odd ones
  // (OGA for Ogg, M1A for MP3).
  switch (container) {
    case SF_FORMAT_OGG: return "ogg";
    case SF_FORMAT_MPEG: return "mp3";
    case SF_FORMAT_WAVEX: return "wav";
    default: break;
  }
  SF_FORMAT_INFO formatInfo{};
  formatInfo.format = container;
  // This query needs no open file, hence the null handle, and returns 0 on success. A container
  // the library does not know ends up as "audio".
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
    // Named here because SampleLayoutOfCodec gives signed and unsigned 8-bit the same layout,
    // whose name could not tell them apart.
    case SF_FORMAT_PCM_S8: return "s8";
    default: {
      const auto layout = SampleLayoutOfCodec(codec);
      return layout ? layout->Name() : "encoded";
    }
  }
}

}  // namespace

// Masking also drops the byte-order bits, so the result compares equal to a plain SF_FORMAT
// constant.
int Container(int format) { return format & SF_FORMAT_TYPEMASK; }
int Codec(int format) { return format & SF_FORMAT_SUBMASK; }

std::optional<SampleLayout> SampleLayoutOfCodec(int codec) {
  switch (codec) {
    // Both 8-bit codecs map to one layout, so code that handles raw bytes must still check the
    // codec for the sign, as SndfileSink does.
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
    // A container not listed is merely written through libsndfile's sample conversions in
    // SndfileSink, so leaving one out costs the byte-for-byte path, not the output.
    default:
      return false;
  }
}

// Judged by container alone. FLAC is compressed but lossless, so it gives false.
bool IsLossyContainer(int container) { return container == SF_FORMAT_OGG || container == SF_FORMAT_MPEG; }

std::string Describe(int format) {
  std::string container = ContainerName(Container(format));
  // toupper is undefined for negative values other than EOF, so the lambda takes each character as
  // unsigned char.
  std::transform(container.begin(), container.end(), container.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::string codec = CodecName(Codec(format));
  std::string upperCodec = codec;
  std::transform(upperCodec.begin(), upperCodec.end(), upperCodec.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upperCodec == container ? container : container + " " + codec;  // "MP3", not "MP3 mp3"
}

namespace {

// The output extensions the tool knows, with the container and (for the
// lossy ones) the codec each names.
struct Extension {
  // Lower case with the leading dot, the form ContainerFromExtension compares against.
  const char* name;
  int container;
  // 0 means the extension leaves the codec open, and any PCM layout the container takes will do.
  int codec;
};
constexpr Extension extensions[] = {
    {".wav", SF_FORMAT_WAV, 0},         {".aif", SF_FORMAT_AIFF, 0},
    {".aiff", SF_FORMAT_AIFF, 0},       {".aifc", SF_FORMAT_AIFF, 0},
    {".flac", SF_FORMAT_FLAC, 0},       {".ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS},
    {".oga", SF_FORMAT_OGG, SF_FORMAT_VORBIS}, {".opus", SF_FORMAT_OGG, SF_FORMAT_OPUS},
    {".mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III}, {".au", SF_FORMAT_AU, 0},
    {".snd", SF_FORMAT_AU, 0},          {".caf", SF_FORMAT_CAF, 0},
    {".w64", SF_FORMAT_W64, 0},         {".rf64", SF_FORMAT_RF64, 0},
};

// Whether the installed libsndfile can write the container at all (a
// build without the lossy codecs cannot).
bool CanWrite(const Extension& e) {
  SF_INFO check{};
  check.samplerate = 48000;
  check.channels = 2;
  // A container alone is not a complete format to check, so 16-bit PCM stands in where the row
  // names no codec.
  check.format = e.container | (e.codec != 0 ? e.codec : SF_FORMAT_PCM_16);
  return sf_format_check(&check) != 0;
}

}  // namespace

// Case is ignored: "take.WAV" gives ".wav". A name without an extension matches no row and returns
// 0.
int ContainerFromExtension(const std::string& path, int& codec) {
  std::string ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Reset first, so a failed lookup does not leave the caller's earlier value in place.
  codec = 0;
  for (const auto& e : extensions) {
    if (ext == e.name && CanWrite(e)) {
      codec = e.codec;
      return e.container;
    }
  }
  return 0;
}

std::string WritableExtensions() {
  std::string names;
  for (const auto& e : extensions) {
    if (CanWrite(e)) names += (names.empty() ? "" : " ") + std::string(e.name);
  }
  return names;
}

int CodecForLayout(SampleLayout layout, int container) {
  // Any float width other than 64 is stored as 32-bit float.
  if (layout.isFloat) return layout.bits == 64 ? SF_FORMAT_DOUBLE : SF_FORMAT_FLOAT;
  switch (layout.bits) {
    case 8:
      // The WAV family stores 8-bit samples unsigned; AIFF, AU, CAF and FLAC take the signed
      // codec.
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
  for (const auto& e : extensions) {
    if (!CanWrite(e)) continue;
    std::string name = Describe(e.container | (e.codec != 0 ? e.codec : SF_FORMAT_PCM_16));
    // Cuts "WAV s16" down to "WAV". This relies on Describe leaving a space, which it does because
    // no container here shares its name with the 16-bit codec.
    if (e.codec == 0) name.resize(name.find(' '));  // the container alone: any PCM layout
    names.push_back(std::string(e.name) + "  " + name);
  }
  return names;
}

}  // namespace vorni::cli
