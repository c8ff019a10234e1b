// Tags through TagLib's property maps, which speak one vocabulary for ID3v2,
// Vorbis comments, RIFF INFO and the others.
#include "Tags.h"

#include <sndfile.h>
#include <taglib/aifffile.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/infotag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>

#include <memory>

namespace vorni::cli {

namespace {

TagLib::PropertyMap ToProperties(const TagSet& tags) {
  TagLib::PropertyMap map;
  for (const auto& [name, values] : tags) {
    TagLib::StringList list;
    for (const auto& v : values) list.append(TagLib::String(v, TagLib::String::UTF8));
    map.insert(TagLib::String(name, TagLib::String::UTF8), list);
  }
  return map;
}

template <typename File>
bool Save(const std::string& path, const TagLib::PropertyMap& map) {
  File file(path.c_str(), false);
  if (!file.isValid()) return false;
  file.setProperties(map);
  return file.save();
}

}  // namespace

TagSet ReadTags(const std::string& path) {
  TagSet tags;
  const TagLib::FileRef file(path.c_str(), false);
  if (file.isNull() || !file.file()) return tags;
  const TagLib::PropertyMap map = file.file()->properties();
  for (const auto& [name, values] : map) {
    std::vector<std::string>& list = tags[name.to8Bit(true)];
    for (const auto& v : values) list.push_back(v.to8Bit(true));
  }
  return tags;
}

bool WriteTags(const std::string& path, int sndfileFormat, const TagSet& tags) {
  if (tags.empty()) return true;
  const TagLib::PropertyMap map = ToProperties(tags);
  switch (sndfileFormat & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX: {
      // WAV readers differ in which of its two tag chunks they read: write
      // both (TagLib's setProperties fills only the ID3v2 one).
      TagLib::RIFF::WAV::File file(path.c_str(), false);
      if (!file.isValid()) return false;
      file.setProperties(map);
      file.InfoTag()->setProperties(map);
      return file.save();
    }
    case SF_FORMAT_AIFF: return Save<TagLib::RIFF::AIFF::File>(path, map);
    case SF_FORMAT_FLAC: return Save<TagLib::FLAC::File>(path, map);
    case SF_FORMAT_MPEG: return Save<TagLib::MPEG::File>(path, map);
    case SF_FORMAT_OGG:
      if ((sndfileFormat & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS) return Save<TagLib::Ogg::Opus::File>(path, map);
      return Save<TagLib::Ogg::Vorbis::File>(path, map);
    default: return true;  // a container without tags: nothing to keep them in
  }
}

}  // namespace vorni::cli
