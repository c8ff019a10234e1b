// JSON text the tool prints: any bytes a file name holds, never an error.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vorni::cli {

/// text as valid UTF-8: each byte that is not part of a UTF-8 sequence
/// becomes the four characters \xNN (a file name need not be UTF-8).
std::string Utf8Text(const std::string& text);

/// j on one line, every string in it made valid UTF-8 first.
std::string JsonLine(nlohmann::ordered_json j);

}  // namespace vorni::cli
