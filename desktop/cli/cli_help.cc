// The help layout of the command tree and its localisation.
//
// Help reads: the description, "Usage:", "Available Commands:" (sorted by name), "Flags:"
// (the command's own), "Global Flags:" (those it inherits from the root) and a closing
// hint for commands with subcommands. Other languages replace those phrases in one
// left-to-right pass over the finished text, so "Global Flags:" never becomes
// "Global " plus a translated "Flags:".
#include <CLI/CLI.hpp>
#include <algorithm>
#include <sstream>

#include "desktop/cli/cli_root.h"
#include "desktop/cli/console.h"
#include "desktop/cli/help_text.h"

namespace velora::cli {
namespace {

// Type shown after a flag's names.
std::string TypeText(const CLI::Option* opt) {
  // An option that expects no items is a plain switch, so no type is shown for it.
  if (opt->get_items_expected_max() == 0) return "";
  std::string type = opt->get_type_name();
  if (type == "INT") return "int";
  // Everything that is not INT is shown as string, lists included.
  return "string";
}

// Leaves out defaults that tell the reader nothing: empty, 0 and false. Otherwise an INT of 30
// reads (default 30), and text is quoted, as in (default "windows").
std::string DefaultText(const CLI::Option* opt) {
  std::string value = opt->get_default_str();
  if (opt->get_items_expected_max() == 0 || value.empty() || value == "0" || value == "false") return "";
  if (opt->get_type_name() == "INT") return " (default " + value + ")";
  return " (default \"" + value + "\")";
}

// Builds all rows first, because the description column depends on the widest name. Each option
// must have a long name, which the callers ensure by filtering.
std::string FlagLines(const std::vector<const CLI::Option*>& options) {
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const CLI::Option* opt : options) {
    std::string names;
    // Four spaces take the place of a short form such as "-p, ", so the long names line up.
    names += opt->get_snames().empty() ? "    " : "-" + opt->get_snames().front() + ", ";
    names += "--" + opt->get_lnames().front();
    if (std::string type = TypeText(opt); !type.empty()) names += " " + type;
    width = std::max(width, names.size());
    rows.emplace_back(names, opt->get_description() + DefaultText(opt));
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    // Sorting starts at the long name, so "-p, --port" is ordered as "--port" and comes after
    // "--output". The dashes are always found, since each row has a long name.
    auto key = [](const std::string& names) { return names.substr(names.find("--")); };
    return key(a.first) < key(b.first);
  });
  std::string out;
  for (const auto& [names, text] : rows) {
    // Three spaces follow the widest name: with a width of 19, names of 14 and 19 characters get 8
    // and 3 spaces.
    out += "  " + names + std::string(width - names.size() + 3, ' ') + text + "\n";
  }
  return out;
}

std::vector<const CLI::App*> Children(const CLI::App* app) {
  // The filter that accepts everything matters: without a filter, CLI11 returns only the
  // subcommands that were parsed on this command line.
  std::vector<const CLI::App*> subs = app->get_subcommands([](const CLI::App*) { return true; });
  std::sort(subs.begin(), subs.end(), [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });
  return subs;
}

// Each command gets its own instance, because the phrases include a hint that contains that
// command's path.
class HelpFormatter : public CLI::Formatter {
 public:
  explicit HelpFormatter(std::vector<std::pair<std::string, std::string>> phrases) : phrases_(std::move(phrases)) {}

  // The usage (mode Sub, shown after an error) is the help without the description.
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode mode) const override {
    // The English text is completed first and translated afterwards, so HelpText needs no
    // knowledge of languages.
    return ReplacePhrases(HelpText(app, mode != CLI::AppFormatMode::Sub), phrases_);
  }

 private:
  static std::string HelpText(const CLI::App* app, bool with_description) {
    std::ostringstream out;
    const std::string path = CommandPathOf(*app);
    // A registered long description wins over the short one, which still appears in the parent's
    // command list.
    auto long_text = console().long_descriptions.find(app);
    std::string description = long_text != console().long_descriptions.end() ? long_text->second : app->get_description();
    if (with_description && !description.empty()) out << description << "\n\n";
    const std::vector<const CLI::App*> children = Children(app);
    out << "Usage:\n";
    // A command with both a callback and subcommands gets both usage lines. One with neither still
    // gets the [flags] line, so the section is never empty.
    const bool runnable = console().runs.count(app) > 0;
    if (runnable || children.empty()) out << "  " << path << " [flags]\n";
    if (!children.empty()) out << "  " << path << " [command]\n";
    if (auto example = console().examples.find(app); example != console().examples.end()) {
      out << "\nExamples:\n" << example->second << "\n";
    }
    if (!children.empty()) {
      out << "\nAvailable Commands:\n";
      size_t width = 0;
      for (const CLI::App* sub : children) width = std::max(width, sub->get_name().size());
      for (const CLI::App* sub : children) {
        out << "  " << sub->get_name() << std::string(width - sub->get_name().size() + 3, ' ')
            << sub->get_description() << "\n";
      }
    }
    // Options without a long name are positionals, such as the "args" catch-all of enroll. They
    // are left out, and FlagLines relies on that.
    std::vector<const CLI::Option*> own = app->get_options([](const CLI::Option* opt) { return !opt->get_lnames().empty(); });
    if (!own.empty()) out << "\nFlags:\n" << FlagLines(own);
    std::vector<const CLI::Option*> inherited;
    // Climbs through every ancestor, so options of an intermediate command are listed as well as
    // the root's.
    for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) {
      for (const CLI::Option* opt : p->get_options([](const CLI::Option* o) { return !o->get_lnames().empty(); })) {
        // The help flag and the root's local version flag are not inherited.
        if (opt == p->get_help_ptr() || opt->get_lnames().front() == "version") continue;
        // A local flag of the same name shadows the root's.
        if (std::any_of(own.begin(), own.end(), [&](const CLI::Option* mine) {
              return mine->get_lnames().front() == opt->get_lnames().front();
            })) {
          continue;
        }
        inherited.push_back(opt);
      }
    }
    if (!inherited.empty()) out << "\nGlobal Flags:\n" << FlagLines(inherited);
    if (!children.empty()) {
      // Must match the hint in HelpPhrases character for character, or it stays in English.
      out << "\nUse \"" << path << " [command] --help\" for more information about a command.\n";
    }
    return out.str();
  }

  const std::vector<std::pair<std::string, std::string>> phrases_;
};

}  // namespace

// At each position the first matching phrase wins, and replaced text is not scanned again: with a
// to b and b to c, "aab" becomes "bbc", not "ccc".
std::string ReplacePhrases(const std::string& text, const std::vector<std::pair<std::string, std::string>>& phrases) {
  if (phrases.empty()) return text;
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    for (const auto& [from, to] : phrases) {
      // An empty phrase would match everywhere without moving `i`, and the loop would not end.
      // Near the end of the text, compare uses just the characters that are left.
      if (!from.empty() && text.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    // Copies a single byte; multi-byte UTF-8 characters come through whole because their bytes are
    // copied in turn.
    if (!replaced) out += text[i++];
  }
  return out;
}

// `path` must be the same CommandPathOf value that HelpText prints, since it is part of the phrase
// to find.
std::vector<std::pair<std::string, std::string>> HelpPhrases(const std::string& path) {
  // The search side holds the real path, while the translation carries a {{.CommandPath}} marker
  // that a nested ReplacePhrases call fills in with the same path.
  const std::string hint = "Use \"" + path + " [command] --help\" for more information about a command.";
  return {
      {"Usage:", Pair("Usage:", "用法：")},
      {"Available Commands:", Pair("Available Commands:", "可用命令：")},
      {"Additional Commands:", Pair("Additional Commands:", "其他命令：")},
      {"Global Flags:", Pair("Global Flags:", "全局选项：")},
      {"Flags:", Pair("Flags:", "选项：")},
      {"Aliases:", Pair("Aliases:", "别名：")},
      {"Examples:", Pair("Examples:", "示例：")},
      {"Additional help topics:", Pair("Additional help topics:", "其他帮助主题：")},
      {hint, ReplacePhrases(Pair("Use \"{{.CommandPath}} [command] --help\" for more information about a command.",
                                 "使用 \"{{.CommandPath}} [command] --help\" 查看命令帮助。"),
                            {{"{{.CommandPath}}", path}})},
  };
}

// Call this once the language is chosen and all commands are added. CLI11 subcommands copy their
// parent's formatter when created, so one added later would carry phrases built for the parent's
// path.
void localizeCommandHelp(CLI::App& root) {
  // The headings and the hint of every command, in the chosen language; English needs
  // no replacement at all.
  std::function<void(CLI::App*)> walk = [&](CLI::App* app) {
    std::vector<std::pair<std::string, std::string>> phrases;
    // Left empty for English, in which case ReplacePhrases returns the text unchanged.
    if (console().language != "en") phrases = HelpPhrases(CommandPathOf(*app));
    app->formatter(std::make_shared<HelpFormatter>(std::move(phrases)));
    // The help command is recognised by its English description, so it must be registered with
    // exactly this text.
    if (app->get_description() == "Help about any command") {
      app->description(Pair("Help about any command", "显示命令帮助"));
    }
    // A command may have no help flag, in which case the pointer is null.
    if (CLI::Option* help = app->get_help_ptr()) {
      const std::string text = console().language == "en" ? "help for %s" : Pair("Show help for %s", "显示 %s 的帮助");
      help->description(Sprintf(text, app->get_name()));
    }
    // Visits the whole tree, parsed or not. The lambda reaches itself through the reference to
    // `walk`, which lives until this function returns.
    for (CLI::App* sub : app->get_subcommands([](CLI::App*) { return true; })) walk(sub);
  };
  walk(&root);
}

}  // namespace velora::cli
