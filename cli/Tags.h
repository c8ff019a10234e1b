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

/// The tags of the file at path (empty when it has none or TagLib cannot
/// read that kind of file). Never throws.
TagSet ReadTags(const std::string& path);

/// Writes tags into the finished audio file at path, whose container is the
/// libsndfile format's (the name need not have the container's extension).
/// Tags the container cannot hold are dropped. Returns false if the file
/// could not be saved.
bool WriteTags(const std::string& path, int sndfileFormat, const TagSet& tags);

}  // namespace vorni::cli
