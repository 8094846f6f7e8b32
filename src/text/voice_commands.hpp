// Voice commands: spoken punctuation and editing words in a dictated transcript become text
// ("hello comma world period" -> "hello, world."). Pure functions over fixed phrase tables.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace fenlo::text {

enum class VoiceCommandKind { Symbol, SentenceEnd, DeleteWord, Backspace };

struct VoiceCommand {
  VoiceCommandKind kind = VoiceCommandKind::Symbol;
  std::string text;       // Symbol and SentenceEnd
  std::size_t count = 0;  // Backspace
  bool operator==(const VoiceCommand&) const = default;
};

// Lower-case phrases of one to three words joined by single spaces.
using PhraseTable = std::map<std::string, VoiceCommand, std::less<>>;

PhraseTable english_voice_commands();
PhraseTable swedish_voice_commands();

// English only for the exact code "en"; every other code (also "EN", "en-US", "") is Swedish.
std::string apply_voice_commands(std::string_view text, std::string_view language);

}  // namespace fenlo::text
