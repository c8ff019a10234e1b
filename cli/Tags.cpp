// Tags through TagLib's property maps, which speak one vocabulary for ID3v2,
// Vorbis comments, RIFF INFO and the others.
#include "Tags.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <taglib/aifffile.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/tfilestream.h>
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

TagSet FromStream(TagLib::IOStream* stream) {
  TagSet tags;
  if (!stream->isOpen()) return tags;
  const TagLib::FileRef file(stream, false);
  if (file.isNull() || !file.file()) return tags;
  const TagLib::PropertyMap map = file.file()->properties();
  for (const auto& [name, values] : map) {
    std::vector<std::string>& list = tags[name.to8Bit(true)];
    for (const auto& v : values) list.push_back(v.to8Bit(true));
  }
  return tags;
}

}  // namespace

TagSet ReadTags(const std::string& path) {
  // A FIFO opened here again would block, or (opened for writing, as
  // TagLib does by default) make the tool a writer on its own input.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  TagLib::FileStream stream(path.c_str(), true);
  return FromStream(&stream);
}

TagSet ReadTagsFromDescriptor(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return {};
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  // TagLib closes the descriptor it is given; the copy shares the offset,
  // which is put back afterwards.
  const int copy = ::dup(fd);
  if (copy < 0 || at < 0) {
    if (copy >= 0) ::close(copy);
    return {};
  }
  TagSet tags;
  {
    TagLib::FileStream stream(copy, true);
    if (!stream.isOpen()) ::close(copy);
    tags = FromStream(&stream);
  }
  ::lseek(fd, at, SEEK_SET);
  return tags;
}

TagSet ReadTagsFromBytes(const std::vector<unsigned char>& bytes) {
  TagLib::ByteVector data(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned int>(bytes.size()));
  TagLib::ByteVectorStream stream(data);
  return FromStream(&stream);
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
