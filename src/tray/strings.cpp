/*
 * Holds the compiled-in text tables and chooses one from the language setting. A tag is normalized
 * and mapped to a table index, and every text is then read by that index and its entry number. The
 * dialog functions resolve the language once and copy their texts, so one dialog never mixes two
 * languages even if the setting changes meanwhile.
 */
#include "tray/strings.hpp"

#include <string>

#include "settings/settings.hpp"

namespace fenlo::tray {
namespace {

// The include order is the language index. Moving a line shifts the tables under the indexes
// written out in the tag list below and in the header's constants.
constexpr std::array<LanguageTable, kTrayLanguageCount> kTrayStrings = {{
#include "tray/strings/sv.inc"
#include "tray/strings/en.inc"
#include "tray/strings/da.inc"
#include "tray/strings/no.inc"
#include "tray/strings/de.inc"
#include "tray/strings/es.inc"
#include "tray/strings/fr.inc"
#include "tray/strings/nl.inc"
#include "tray/strings/it.inc"
#include "tray/strings/pt-pt.inc"
#include "tray/strings/pt-br.inc"
#include "tray/strings/fi.inc"
#include "tray/strings/ja.inc"
#include "tray/strings/ru.inc"
#include "tray/strings/pl.inc"
#include "tray/strings/tr.inc"
#include "tray/strings/uk.inc"
#include "tray/strings/ko.inc"
#include "tray/strings/zh.inc"
}};

struct PrimaryTag {
  std::string_view tag;
  std::size_t index;
};
// Both written forms of Norwegian share table 3, and plain Portuguese means the European table.
// Swedish needs no row because it is the fallback.
constexpr PrimaryTag kPrimaryTags[] = {
    {"en", 1},  {"da", 2},  {"no", 3},  {"nb", 3},  {"nn", 3},  {"de", 4},  {"es", 5},
    {"fr", 6},  {"nl", 7},  {"it", 8},  {"pt", 9},  {"fi", 11}, {"ja", 12}, {"ru", 13},
    {"pl", 14}, {"tr", 15}, {"uk", 16}, {"ko", 17}, {"zh", 18},
};
constexpr std::size_t kBrazilianPortuguese = 10;

}  // namespace

const std::array<LanguageTable, kTrayLanguageCount>& tray_strings() { return kTrayStrings; }

// A language index out of range falls back to Swedish. The entry is not checked, so it must be a
// real enumerator.
std::string_view tray_text(std::size_t language, TrayText entry) {
  if (language >= kTrayLanguageCount) language = kSwedish;
  return kTrayStrings[language].texts[static_cast<std::size_t>(entry)];
}

// Underscores become dashes and ASCII capitals become lower case, whatever the C locale. So
// "pt_BR" becomes "pt-br" and gives 10, "pt-PT" is cut to "pt" and gives 9, and "en-US" gives 1.
// An empty setting gives Swedish.
std::size_t native_language_index(std::string_view language_setting) {
  std::string tag;
  tag.reserve(language_setting.size());
  for (char c : language_setting) {
    if (c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    tag.push_back(c);
  }
  // Tested on the whole tag, before the region is cut off, since "pt" alone would give the
  // European table. The dash in the prefix keeps a longer region such as "pt-brx" from matching.
  if (tag == "pt-br" || tag.starts_with("pt-br-")) return kBrazilianPortuguese;
  // Also has to come before the cut: the primary tag "zh" would lead to table 18.
  if (settings::is_traditional_chinese_locale(tag)) return kEnglish;
  std::string_view primary = tag;
  if (auto dash = primary.find('-'); dash != std::string_view::npos) primary = primary.substr(0, dash);
  // Every code is two ASCII letters, so a primary subtag of any other byte length (two
  // non-ASCII characters included) can only fall back, as an unknown pair would.
  if (primary.size() != 2) return kSwedish;
  for (const auto& known : kPrimaryTags) {
    if (known.tag == primary) return known.index;
  }
  return kSwedish;
}

std::size_t resolve_native_language(settings::SettingsStore& settings) {
  std::string language;
  {
    auto locked = settings.lock();
    language = locked->language;
  }
  return native_language_index(language);
}

app::QuitTexts quit_texts(settings::SettingsStore& settings) {
  const auto language = resolve_native_language(settings);
  auto text = [language](TrayText entry) { return std::string(tray_text(language, entry)); };
  return app::QuitTexts{
      .quit_title = text(TrayText::QuitTitle),
      .quit_message = text(TrayText::QuitMessage),
      .quit_button = text(TrayText::QuitButton),
      .cancel_button = text(TrayText::CancelButton),
      .quit_app_label = text(TrayText::QuitAppLabel),
      .quit_recording_slow = text(TrayText::QuitRecordingSlow),
      .quit_recording_failed = text(TrayText::QuitRecordingFailed),
      .quit_notes_unsaved = text(TrayText::QuitNotesUnsaved),
      .quit_not_responding = text(TrayText::QuitNotResponding),
      .quit_anyway_button = text(TrayText::QuitAnywayButton),
  };
}

// The cancel text is the same entry the quit dialog uses, so changing it alters both dialogs.
app::RestartTexts restart_texts(settings::SettingsStore& settings) {
  const auto language = resolve_native_language(settings);
  auto text = [language](TrayText entry) { return std::string(tray_text(language, entry)); };
  return app::RestartTexts{
      .blocked_message = text(TrayText::RestartBlockedMessage),
      .notes_unsaved = text(TrayText::RestartNotesUnsaved),
      .anyway_button = text(TrayText::RestartAnywayButton),
      .cancel_button = text(TrayText::CancelButton),
  };
}

}  // namespace fenlo::tray
