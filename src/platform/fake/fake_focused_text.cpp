/*
 * Each step of a session appends its name to the fake's shared list and returns the scripted
 * answer, so a failing step is simply a scripted false or empty value. Sessions keep a reference
 * to the fake, which must outlive them, and no lock guards the state.
 */
#include "platform/fake/fake_focused_text.hpp"

namespace fenlo::platform::fake {
namespace {

class Session final : public FocusedTextSession {
 public:
  explicit Session(FakeFocusedText& owner) : o_(owner) { ++o_.sessions_open; }
  ~Session() override { --o_.sessions_open; }

  bool focus_element() override { return step("focus_element", o_.focused_element); }
  std::optional<bool> is_password() override { return step("is_password", o_.password); }
  bool open_text() override { return step("open_text", o_.text_pattern); }
  bool take_selection_range() override { return step("take_selection_range", o_.selection_range); }
  std::optional<std::string> range_text() override { return step("range_text", o_.selection); }
  std::optional<std::string> text_before_range(std::size_t max_chars) override {
    auto text = step("text_before_range", o_.before);
    if (!text) return text;
    std::size_t start = text->size();
    // Walks back over UTF-8 bytes and counts only those that start a code point. With "aé" (61 C3
    // A9) and a limit of 1, A9 is passed uncounted, C3 counts, and "é" comes back whole.
    for (std::size_t kept = 0; start > 0 && kept < max_chars;) {
      --start;
      if ((static_cast<unsigned char>((*text)[start]) & 0xC0) != 0x80) ++kept;
    }
    return text->substr(start);
  }

 private:
  template <class T>
  T step(const char* name, const T& answer) {
    o_.steps.emplace_back(name);
    return answer;
  }
  FakeFocusedText& o_;
};

}  // namespace

std::unique_ptr<FocusedTextSession> FakeFocusedText::open() {
  steps.emplace_back("open");
  if (!automation) return nullptr;
  return std::make_unique<Session>(*this);
}

}  // namespace fenlo::platform::fake
