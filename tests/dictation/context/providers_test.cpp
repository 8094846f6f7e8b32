/*
 * Runs the default context providers against a fake chat window and checks their typed results and
 * the merged JSON context. The fixture passes no focused-text reader, so a selection can come only
 * from the copy shortcut. That copy runs in toggle mode and is skipped under push-to-talk.
 */
#include <gtest/gtest.h>

#include "dictation/context/providers.hpp"
#include "platform/fake/fake_platform.hpp"
#include "support/clocks.hpp"

namespace fenlo::dictation::context {
namespace {

struct Fixture {
  test::StepClock clock;
  platform::fake::FakePlatform platform{&clock};
  platform::Applications apps{platform};
  platform::SystemClipboard clipboard{platform, clock};
  platform::SystemKeystrokes keys{platform, clock};
  Fixture() {
    platform.foreground = 1;
    platform.windows[1] = {4, "#general - Chat", {}};
    platform.processes[4] = "C:\\Apps\\ms-teams.exe";
    // Any key event sent fills the clipboard, so "picked" in a result shows that a copy was sent.
    platform.on_send = [this](std::span<const platform::KeyEvent>) { platform.set_clipboard_text("picked"); };
  }
  ProviderContexts run(bool push_to_talk) {
    auto providers = default_context_providers({apps, nullptr, clipboard, keys, clock});
    return capture_provider_contexts(providers, capture_focused_app(apps, push_to_talk));
  }
};

TEST(ContextProviders, RunInOrderAndTheWindowWritesLast) {
  Fixture f;
  auto out = f.run(false);
  EXPECT_EQ(out.snapshot.app_category, AppCategory::kSlack);
  EXPECT_EQ(out.snapshot.request_category, RequestCategory::kChat);
  EXPECT_EQ(out.context["app_name"], "ms-teams");
  EXPECT_EQ(out.context["window_title"], "#general - Chat");
  // Counting the keys catches a provider that adds one of its own to the merged context.
  EXPECT_EQ(out.context.size(), 4u);
  EXPECT_EQ(std::get<RequestCategory>(out.results.at("app")), RequestCategory::kChat);
  EXPECT_EQ(std::get<WindowContext>(out.results.at("window")).window_title, "#general - Chat");
  EXPECT_EQ(std::get<std::optional<std::string>>(out.results.at("clipboard_selection")), "picked");
}

TEST(ContextProviders, PushToTalkSkipsTheCopy) {
  Fixture f;
  auto out = f.run(true);
  EXPECT_FALSE(out.results.contains("clipboard_selection"));
  EXPECT_TRUE(f.platform.sent.empty());
}

}  // namespace
}  // namespace fenlo::dictation::context
