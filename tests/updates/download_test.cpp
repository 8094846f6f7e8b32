// `download_app_update` and `install_app_update` against the fake cloud's channels over HTTPS.
#include <gtest/gtest.h>

#include "update_fixture.hpp"

namespace fenlo::updates {
namespace {

using desktop::json;

// 1000 bytes make one percent 10 bytes, and the size limit test below counts on this length.
const std::string kPackage(1000, 'p');

json reply(std::optional<std::string> version, bool ready) {
  return to_json(AppUpdateDownload{std::move(version), ready});
}

TEST(ProgressMeter, OneEventPerWholePercentAndNoneWithoutASize) {
  ProgressMeter sized;
  int events = 0;
  std::optional<AppUpdateProgress> last;
  // Each step of 10 out of 1000 bytes completes another percent, so all 100 calls give an event
  // and the last carries the full size.
  for (int i = 0; i < 100; ++i) {
    if (auto p = sized.add(10, 1000)) {
      ++events;
      last = p;
    }
  }
  EXPECT_EQ(events, 100);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->received, 1000u);
  EXPECT_EQ(to_json(*last).dump(), R"({"received":1000,"total":1000})");

  ProgressMeter unsized;
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(unsized.add(10, std::nullopt).has_value());
}

using DownloadTest = UpdateFixture;

TEST_F(DownloadTest, NoUpdateWhenTheChannelIsEmptyOrNotNewer) {
  auto none = download(kStable);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(*none, reply(std::nullopt, false));

  publish(kStable, std::string(config::kVersionText), kPackage);
  auto same = download(kStable);
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_EQ(*same, reply(std::nullopt, false));
  publish(kStable, "0.8.25-rc.1", kPackage);
  // value_or(json()) turns a failed call into a null value, which does not equal the expected
  // reply, so a failure shows up in the comparison too.
  EXPECT_EQ(download(kStable).value_or(json()), reply(std::nullopt, false));
  EXPECT_EQ(package_requests(), 0u);
}

TEST_F(DownloadTest, DownloadsVerifiesAndStoresANewerPackage) {
  publish(kStable, "0.9.0", kPackage);
  auto got = download(kStable);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->dump(), R"({"version":"0.9.0","ready":true})");
  EXPECT_EQ(store().downloaded_version(), "0.9.0");

  auto events = progress_events();
  ASSERT_FALSE(events.empty());
  // How many events come depends on how the body is split up, so only the bounds are checked: one
  // per percent at most, strictly rising, and the last at the full size.
  EXPECT_LE(events.size(), 100u);
  EXPECT_EQ(events.back().dump(), R"({"received":1000,"total":1000})");
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_LT(events[i - 1]["received"].get<int>(), events[i]["received"].get<int>());
  }

  // The same version again: answered from the store, nothing downloaded.
  EXPECT_EQ(download(kStable).value_or(json()), reply("0.9.0", true));
  EXPECT_EQ(package_requests(), 1u);

  auto installed = store().install_app_update();
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(*installed, "0.9.0");
  ASSERT_EQ(fake->installer.calls().size(), 1u);
  EXPECT_EQ(fake->installer.calls()[0].package, kPackage);
  EXPECT_EQ(fake->installer.calls()[0].file_name, "0.9.0");
  // Installing empties the store, so the second call succeeds with nothing to install. An error
  // would become "stored" here and fail the comparison.
  EXPECT_EQ(store().install_app_update().value_or("stored"), std::nullopt);
}

TEST_F(DownloadTest, WithoutAnnouncedSizeThereIsNoProgress) {
  publish(kStable, "0.9.0", kPackage, /*announce_size=*/false);
  EXPECT_EQ(download(kStable).value_or(json()), reply("0.9.0", true));
  EXPECT_TRUE(progress_events().empty());
}

TEST_F(DownloadTest, RefusedPackagesAreNeverStored) {
  auto good = signer->sign(kPackage, trusted_comment_of({"0.9.0", kStable})).value_or("");
  auto older = signer->sign(kPackage, trusted_comment_of({"0.8.0", kStable})).value_or("");
  test::TempDir other_keys;
  auto other = fakes::ReleaseSigner::create(other_keys.path());
  ASSERT_TRUE(other.has_value());
  auto foreign = other->sign(kPackage, trusted_comment_of({"0.9.0", kStable})).value_or("");
  // Changes the signed comment after signing and leaves the package's signature as it was, so it
  // takes the check over the comment to refuse it. The replaced text is 13 characters long, as is
  // the new one.
  std::string bad_global = good;
  bad_global.replace(bad_global.find("version:0.9.0"), 13, "version:0.9.1");

  struct Case {
    const char* name;
    std::string package;
    std::string signature;
    std::string error;
  };
  // The corrupted package keeps its length and differs in the last byte. The older signature is
  // made with the right key over these very bytes, but its comment names 0.8.0, so a match of key
  // and package is not enough.
  const Case cases[] = {
      {"corrupted package", std::string(999, 'p') + "q", good, "Update signature does not match the package"},
      {"wrong key", kPackage, foreign, "Update signature was made with another key"},
      {"bad global signature", kPackage, bad_global, "Update signature's trusted comment does not verify"},
      {"older release's signature", kPackage, older,
       "Update signature is for another release (version:0.8.0 target:stable-windows)"},
      {"malformed signature", kPackage, "nope", "Update signature is malformed: not four lines"},
  };
  for (const auto& c : cases) {
    feed->publish(kStable, {"0.9.0", c.package, c.signature});
    auto got = download(kStable);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
    EXPECT_EQ(store().downloaded_version(), std::nullopt) << c.name;
    // A flag left set would make the next case look like a second call during a download, which
    // gets an answer instead of an error.
    EXPECT_FALSE(store().download_running()) << c.name;
  }

  feed->publish(kStable, {"0.9.0", kPackage, good});
  // From here the signature is good and the transfer fails, once by status and once by a dropped
  // connection; neither may leave anything to install.
  cloud.inject("GET", "/packages/*", fakes::Fault::with_status(404, "gone"), 1);
  auto missing = download(kStable);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Download request failed with status: 404 Not Found");
  EXPECT_EQ(store().downloaded_version(), std::nullopt);

  cloud.inject("GET", "/packages/*", fakes::Fault::drop(), 1);
  EXPECT_FALSE(download(kStable).has_value());
  EXPECT_EQ(store().install_app_update().value_or("stored"), std::nullopt);
  EXPECT_TRUE(fake->installer.calls().empty());
}

TEST_F(DownloadTest, APackagePastTheSizeLimitIsStoppedAndNeverStored) {
  // The old core is destroyed first; assigning alone would build the new one while the old still
  // lived.
  fake.reset();
  fake = std::make_unique<test::FakeCore>(test::FakeCoreOptions{
      .updates = {.endpoint_template = cloud.https_url() + "/channels/{{target}}/{{arch}}.json",
                  .pubkey = signer->configured_pubkey(),
                  .ca_file = cloud.ca_file(),
                  .max_package_bytes = kPackage.size() - 1}});
  // Announced: refused on the head; unannounced: stopped as the body passes the limit.
  for (bool announce : {true, false}) {
    publish(kStable, "0.9.0", kPackage, announce);
    auto got = download(kStable);
    ASSERT_FALSE(got.has_value()) << "announced " << announce;
    EXPECT_EQ(got.error(), "Download failed: the package is larger than 999 bytes") << "announced " << announce;
    EXPECT_EQ(store().downloaded_version(), std::nullopt);
    EXPECT_FALSE(store().download_running());
  }
  // A package of exactly the limit is whole.
  publish(kStable, "0.9.0", std::string(kPackage.size() - 1, 'p'));
  // The limit is inclusive: 999 bytes pass where 1000 were refused.
  EXPECT_EQ(download(kStable).value_or(json()), reply("0.9.0", true));
}

TEST_F(DownloadTest, RefusesBeforeAnyRequest) {
  struct Case {
    std::string window;
    std::string target;
    std::string error;
  };
  // The first case has a valid target and fails on its window alone. The others come from the main
  // window and are refused for the target's own text: slashes and dots, capitals, nothing at all.
  const Case cases[] = {
      {"tray-popup", kStable, "Only the main window can download an update"},
      {"main", "stable-windows/../../x", "Invalid update target"},
      {"main", "Stable-Windows", "Invalid update target"},
      {"main", "", "Invalid update target"},
  };
  for (const auto& c : cases) {
    auto got = call_from(c.window, "download_app_update", {{"target", c.target}});
    ASSERT_FALSE(got.has_value()) << c.target;
    EXPECT_EQ(got.error(), c.error) << c.target;
  }
  // A core with default options has no key to verify with. The target is valid, so the missing key
  // is what refuses the call.
  test::FakeCore keyless;
  auto no_key = keyless.call("download_app_update", {{"target", kStable}});
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error(), "No update verification key in this build");
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(DownloadTest, OneDownloadAtATimeAndALaterTargetWins) {
  publish(kStable, "0.9.0", kPackage);
  feed->hold_packages();
  auto first = download_async(kStable);
  // Waiting for the held request makes sure the first download is in its transfer when the next
  // call arrives; without it the calls could race.
  ASSERT_TRUE(feed->wait_for_held_request(std::chrono::seconds(10)));
  // A second call while the first downloads.
  EXPECT_EQ(download(kStable).value_or(json()), reply("0.9.0", false));
  // The interface asks for another channel meanwhile (it has nothing): the first is discarded.
  EXPECT_EQ(download(kInternal).value_or(json()), reply(std::nullopt, false));
  feed->release_packages();
  // The first transfer may finish now, but a later call named another target, so its package is
  // dropped and its answer has no version and is not ready.
  auto answered = first.get();
  ASSERT_TRUE(answered.has_value()) << answered.error();
  EXPECT_EQ(*answered, reply(std::nullopt, false));
  EXPECT_EQ(store().downloaded_version(), std::nullopt);
}

TEST_F(DownloadTest, QuitEndsADownloadUnderWay) {
  publish(kStable, "0.9.0", kPackage);
  feed->hold_packages();
  auto first = download_async(kStable);
  ASSERT_TRUE(feed->wait_for_held_request(std::chrono::seconds(10)));
  // The package is still held at the channel: the stop ends the transfer, not the channel.
  fake->core.stop();
  // Waits with a limit before get(), which would block for ever if the stop did not end the
  // transfer.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the download outlived the stop";
  auto answered = first.get();
  EXPECT_FALSE(answered.has_value());
  EXPECT_EQ(store().downloaded_version(), std::nullopt);
  EXPECT_FALSE(store().download_running());
}

TEST_F(DownloadTest, BusyAppDoesNotDownloadAndAFailedInstallKeepsThePackage) {
  publish(kStable, "0.9.0", kPackage);
  // Holding the recording slot's operation lock makes the app count as busy. The download then
  // answers with the version but not ready, and fetches no package until the permit is released.
  auto permit = fake->core.recording().slot().operation_lock().try_acquire();
  ASSERT_TRUE(permit.has_value());
  EXPECT_EQ(fake->call("is_app_update_safe").value_or(json()), false);
  EXPECT_EQ(download(kStable).value_or(json()), reply("0.9.0", false));
  EXPECT_EQ(package_requests(), 0u);
  permit.reset();
  EXPECT_EQ(fake->call("is_app_update_safe").value_or(json()), true);

  EXPECT_EQ(download(kStable).value_or(json()), reply("0.9.0", true));
  fake->installer.fail_with("disk full");
  auto failed = store().install_app_update();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "disk full");
  // A failed install leaves the package in the store, so it can be tried again without another
  // download, unlike a successful one, which empties the store.
  EXPECT_EQ(store().downloaded_version(), "0.9.0");
  // Another channel's request empties the store.
  EXPECT_EQ(download(kInternal).value_or(json()), reply(std::nullopt, false));
  EXPECT_EQ(store().downloaded_version(), std::nullopt);
}

}  // namespace
}  // namespace fenlo::updates
