// The native label tables and the choice of table from the interface language.
#include <gtest/gtest.h>

#include <string>

#include "settings/settings_fakes.hpp"
#include "tray/strings.hpp"

namespace fenlo::tray {
namespace {

// Positions in TrayText, as numbers: inserting an entry before one of these moves it, and both
// lists must then follow.
constexpr int kWithDuration[] = {20, 21, 23, 24, 25};
constexpr int kWithProductName[] = {13, 18, 26, 27, 28, 29, 30, 32, 33, 38, 39};
// The placeholder an entry holds, besides {duration}.
std::string_view placeholder_of(int entry) {
  if (entry == static_cast<int>(TrayText::CannotSaveMessage)) return "{folder}";
  if (entry == static_cast<int>(TrayText::SettingsResetMessage)) return "{path}";
  return "";
}

// Counts matches that do not overlap, resuming after each one. part must not be empty, since the
// search would then find the same place for ever; the check of other below keeps an empty
// placeholder out.
std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}


TEST(TrayStrings, EveryTableKeepsTheRulesOfEveryLanguage) {
  const auto& tables = tray_strings();
  const auto& english = tables[kEnglish].texts;
  for (std::size_t lang = 0; lang < kTrayLanguageCount; ++lang) {
    const auto& table = tables[lang];
    for (int e = 0; e < static_cast<int>(kTrayTextCount); ++e) {
      std::string_view text = table.texts[e];
      auto where = testing::Message() << table.code << " entry " << e << " \"" << text << "\"";
      EXPECT_FALSE(text.empty()) << where;
      bool placeholder = std::ranges::find(kWithDuration, e) != std::end(kWithDuration);
      EXPECT_EQ(count_of(text, "{duration}"), placeholder ? 1u : 0u) << where;
      const auto other = placeholder_of(e);
      if (!other.empty()) EXPECT_EQ(count_of(text, other), 1u) << where;
      // An entry holds one placeholder at most. Counting bare opening braces also finds a misspelt
      // one such as {duraton} in an entry that should have none, which the exact searches above
      // would miss.
      EXPECT_EQ(count_of(text, "{"), placeholder || !other.empty() ? 1u : 0u) << where;
      bool named = std::ranges::find(kWithProductName, e) != std::end(kWithProductName) &&
                   !(table.code == "ja" && e == 27);
      if (named) EXPECT_NE(text.find("Fenlo"), std::string_view::npos) << where;
      if (lang != kEnglish) {
        // Bit e of the mask marks entry e as rightly equal to English, so a mask of 4 allows entry
        // 2 alone. The two checks work both ways: equal text needs its bit, and a bit left behind
        // after the text was translated fails too.
        bool allowed = (table.same_as_english >> e) & 1;
        EXPECT_TRUE(text != english[e] || allowed) << where << " is the English text (a missing translation?)";
        EXPECT_TRUE(!allowed || text == english[e]) << where << " is marked as English but is not";
      }
    }
  }
}

TEST(TrayStrings, CodesAndUnitsAreThoseOfTheTable) {
  const char* codes[] = {"sv", "en", "da", "no", "de", "es", "fr", "nl", "it", "pt-pt",
                         "pt-br", "fi", "ja", "ru", "pl", "tr", "uk", "ko", "zh"};
  // The order is a contract, as the tests name tables by index. The list above needs a code for
  // every table, because the loop runs to kTrayLanguageCount.
  for (std::size_t i = 0; i < kTrayLanguageCount; ++i) EXPECT_EQ(tray_strings()[i].code, codes[i]);
  struct Units {
    std::size_t lang;
    std::string_view minutes, hours;
  };
  const Units units[] = {{4, "Min.", "Std."}, {2, "min", "t"}, {3, "min", "t"},  {11, "min", "t"},
                         {7, "min", "u"},     {15, "dk", "sa"}, {12, "分", "時間"}, {18, "分钟", "小时"}};
  for (const auto& u : units) {
    EXPECT_EQ(tray_text(u.lang, TrayText::MinutesUnit), u.minutes) << u.lang;
    EXPECT_EQ(tray_text(u.lang, TrayText::HoursUnit), u.hours) << u.lang;
  }
  // Dutch "time left" reads like English "time past"; they stay separate entries.
  EXPECT_EQ(tray_text(7, TrayText::DurationLeftShort), "{duration} over");
  EXPECT_NE(tray_text(7, TrayText::DurationOverShort), "{duration} over");
  // These two labels end differently: three full stops here, the single ellipsis character in the
  // next.
  EXPECT_EQ(tray_text(kEnglish, TrayText::RecordingLabel), "Recording...");
  EXPECT_EQ(tray_text(kEnglish, TrayText::TranscribingLabel), "Transcribing\u2026");
  EXPECT_EQ(tray_text(kSwedish, TrayText::QuitNotResponding),
            "Fenlo svarar inte. Vill du avsluta ändå? Osparade ändringar i dina anteckningar kan gå förlorade. En "
            "pågående mötesinspelning sparas på datorn innan Fenlo avslutas.");
}

TEST(TrayStrings, ResolvesTheLanguageSetting) {
  struct Case {
    std::string_view setting;
    std::size_t index;
  };
  // Case and the choice of hyphen or underscore do not matter, but subtags are compared whole:
  // pt-BR gives 10 while pt-bra falls back to 9, the pt-pt table. An empty or unknown setting
  // gives 0, Swedish. Traditional Chinese and the regions TW, HK and MO give English, not the zh
  // table.
  constexpr Case kCases[] = {
      {"", 0},         {"english", 0},   {"xx", 0},         {"en-US", 1},       {"EN_us", 1},     {"en", 1},
      {"pt", 9},       {"pt-PT", 9},     {"pt_BR", 10},     {"PT-BR", 10},      {"pt-br-x-test", 10},
      {"pt-bra", 9},   {"nb-NO", 3},     {"nn", 3},         {"no", 3},          {"zh", 18},       {"zh-CN", 18},
      {"zh-Hans", 18}, {"zh-Hant", 1},   {"zh_TW", 1},      {"zh-HK", 1},       {"zh-MO", 1},     {"zh-Hant-TW", 1},
      {"sv", 0},       {"da", 2},        {"de-AT", 4},      {"es", 5},          {"fr-CA", 6},     {"nl", 7},
      {"it", 8},       {"fi", 11},       {"ja", 12},        {"ru", 13},         {"pl", 14},       {"tr", 15},
      {"uk", 16},      {"ko", 17},       {"é", 0},          {"-en", 0},
  };
  for (const auto& c : kCases) EXPECT_EQ(native_language_index(c.setting), c.index) << c.setting;
}

TEST(TrayStrings, ReadsTheSettingAtEveryUse) {
  settings::testing::StoreFixture f;
  {
    // Each change is made in its own scope so that the lock is gone before the language is
    // resolved. The second answer would stay 11 if the first had been cached.
    auto locked = f.store.lock();
    locked->language = "fi";
  }
  EXPECT_EQ(resolve_native_language(f.store), 11u);
  {
    auto locked = f.store.lock();
    locked->language = "ja-JP";
  }
  EXPECT_EQ(resolve_native_language(f.store), 12u);
}

}  // namespace
}  // namespace fenlo::tray
