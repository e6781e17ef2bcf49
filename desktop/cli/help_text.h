// Text helpers of the console help.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velora::cli {

// Replaces each phrase of `phrases` (first match in list order at each position) in
// one left-to-right pass; replaced text is never scanned again.
std::string ReplacePhrases(const std::string& text, const std::vector<std::pair<std::string, std::string>>& phrases);

// The help phrases of the command at `path` ("corvel connect") and their texts in the
// chosen language.
std::vector<std::pair<std::string, std::string>> HelpPhrases(const std::string& path);

}  // namespace velora::cli
