// A file's tags (title, artist, album and the rest), carried from the input
// to the output through TagLib, which knows every container's own way of
// storing them.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vorni::cli {

/// Tag names, upper case as TagLib unifies them ("TITLE", "ARTIST", ...),
/// each with its values.
using TagSet = std::map<std::string, std::vector<std::string>>;

/// The tags of the file at path (empty when it has none, when TagLib cannot
/// read that kind of file, or when path is no regular file: a pipe or a
/// device is read once, by the decoder). Opened read-only. Never throws.
TagSet ReadTags(const std::string& path);

/// The tags of the open regular file fd, read from its start; fd's offset
/// is where it was before. Never throws.
TagSet ReadTagsFromDescriptor(int fd);

/// The tags of a file held in memory (recognised by its content). Never throws.
TagSet ReadTagsFromBytes(const std::vector<unsigned char>& bytes);

/// Writes tags into the finished audio file at path, whose container is the
/// libsndfile format's (the name need not have the container's extension).
/// Tags the container cannot hold are dropped. Returns false if the file
/// could not be saved.
bool WriteTags(const std::string& path, int sndfileFormat, const TagSet& tags);

}  // namespace vorni::cli
