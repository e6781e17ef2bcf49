// The console language, chosen before anything is printed: the --lang flag, the
// "language" entry of the configuration file, the locale environment, the system UI
// languages, else English.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/cli/console.h"
#include "internal/configdocument/configdocument.h"
#include "internal/runtime/utf8_path.h"

namespace velora::cli {
namespace {

constexpr int64_t kMaxLanguageFileBytes = 2 * 1024 * 1024;

// The values of --lang and --config/-c; other flags are skipped and parse errors ignored.
void PreParse(const std::vector<std::string>& args, std::string* lang, std::string* config) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    auto value = [&](std::string_view name, std::string* out) {
      const std::string long_form = "--" + std::string(name);
      if (a == long_form) {
        if (i + 1 < args.size()) *out = args[++i];
        return true;
      }
      if (a.rfind(long_form + "=", 0) == 0) {
        *out = a.substr(long_form.size() + 1);
        return true;
      }
      return false;
    };
    if (value("lang", lang) || value("config", config)) continue;
    if (a == "-c") {
      if (i + 1 < args.size()) *config = args[++i];
    } else if (a.size() > 2 && a.rfind("-c", 0) == 0) {
      *config = a.substr(a[2] == '=' ? 3 : 2);
    }
  }
}

std::string LanguageOfFile(const std::string& path) {
  const std::filesystem::path file_path = PathFromUtf8(path);
  std::error_code ec;
  // Both follow links: only a regular file within the size limit is read.
  if (!std::filesystem::is_regular_file(file_path, ec)) return "";
  const uintmax_t size = std::filesystem::file_size(file_path, ec);
  if (ec || size > static_cast<uintmax_t>(kMaxLanguageFileBytes)) return "";
  std::ifstream file(file_path, std::ios::binary);
  if (!file) return "";
  std::stringstream bytes;
  bytes << file.rdbuf();
  Result<configdocument::ParsedDocument> parsed = configdocument::Parse(bytes.str());
  if (!parsed.ok()) return "";
  const auto& flat = parsed->flat;
  auto it = flat.find("language");
  if (it == flat.end() || !it->is_string()) return "";
  return normalizeClientLanguage(it->get<std::string>());
}

}  // namespace

std::string selectCLILanguage(const std::vector<std::string>& args) {
  std::string lang;
  std::string config = "config.yaml";
  PreParse(args, &lang, &config);
  if (std::string chosen = normalizeClientLanguage(lang); !chosen.empty()) return chosen;
  if (!config.empty()) {
    if (std::string chosen = LanguageOfFile(config); !chosen.empty()) return chosen;
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    // The first variable that is set decides this step alone.
    if (std::string chosen = normalizeClientLanguage(value); !chosen.empty()) return chosen;
    break;
  }
  for (const std::string& name : systemClientUILanguages()) {
    if (std::string chosen = normalizeClientLanguage(name); !chosen.empty()) return chosen;
  }
  return "en";
}

}  // namespace velora::cli
