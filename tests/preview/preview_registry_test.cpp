/*
 * Exercises the registry behind the preview server: register_hls_preview and
 * register_master_preview return addresses of the form base_url, token, file name, and the token
 * is keyed by the resolved target together with its kind. Registering the same target again, by
 * any spelling of its path, returns the same address. A target that does not exist fails with an
 * Io error and adds nothing. clear_preview_sessions drops every token, so the next registration of
 * the same target gets a new one. A concurrent run checks that registering and clearing together
 * neither fail nor deadlock.
 */
#include "runtime/signal.hpp"
#include "preview/support/preview_fixture.hpp"

#include <gmock/gmock.h>

#include <atomic>

namespace tarvo::testing {
namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Creates an HLS folder with live.m3u8 and a master file under exports for registration tests.
class PreviewRegistryTest : public PreviewServerFixture {
protected:
    void SetUp() override {
        PreviewServerFixture::SetUp();
        recording_ = root_ / "recording";
        write_file(recording_ / "live.m3u8", "#EXTM3U\n");
        write_file(root_ / "exports" / "full.mp4", "mp4");
    }
    fs::path recording_;
};

TEST_F(PreviewRegistryTest, AddressesCarryTheBaseAndAVersion4TokenInSimpleForm) {
    const std::string hls = register_hls(recording_);
    const std::string master = register_master(root_ / "exports" / "full.mp4");
    // token_of takes the segment between the last two slashes, so each address is rebuilt around
    // its own token.
    EXPECT_EQ(hls, server_->base_url + "/" + token_of(hls) + "/live.m3u8");
    EXPECT_EQ(master, server_->base_url + "/" + token_of(master) + "/master.mp4");
    for (const auto& token : {token_of(hls), token_of(master)}) {
        EXPECT_THAT(token, MatchesRegex("[0-9a-f]{32}"));
        EXPECT_EQ(token[12], '4');                                    // version 4
        EXPECT_NE(std::string("89ab").find(token[16]), std::string::npos);  // RFC 4122 variant
    }
}

TEST_F(PreviewRegistryTest, OneTargetKeepsOneAddressWhateverFormItsPathTakes) {
    const std::string first = register_hls(recording_);
    EXPECT_EQ(register_hls(recording_), first);
    // Dot segments, a symlink and a cwd-relative path all name the same folder and yield the same
    // address. Registration therefore resolves the path before looking it up, and session_count
    // stays 1.
    EXPECT_EQ(register_hls(recording_ / "." / ".." / "recording"), first);
    fs::create_directory_symlink(recording_, root_ / "link-to-recording");
    EXPECT_EQ(register_hls(root_ / "link-to-recording"), first);

    const fs::path before = fs::current_path();
    fs::current_path(root_);
    const std::string relative = register_hls("recording");
    // The previous working directory is restored right after the relative registration, so the
    // change does not outlive that one call.
    fs::current_path(before);
    EXPECT_EQ(relative, first);
    EXPECT_EQ(session_count(), 1u);
}

TEST_F(PreviewRegistryTest, OnePathAsPlaylistAndAsFullRecordingGetsTwoTokens) {
    const std::string hls = register_hls(recording_);
    // The same path registered as a playlist and as a full recording makes two sessions, so the
    // kind is part of the key.
    const std::string master = register_master(recording_);
    EXPECT_NE(token_of(hls), token_of(master));
    EXPECT_EQ(session_count(), 2u);
}

TEST_F(PreviewRegistryTest, AMissingTargetFailsWithIoAndLeavesTheRegistryAlone) {
    register_hls(recording_);
    // The earlier successful registration left one session. Both failures must leave the count at
    // 1.
    auto missing = block_on(runtime_.executor(), register_hls_preview(*server_, root_ / "no-such-folder"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
    EXPECT_THAT(missing.error().display(), StartsWith("I/O error: No such file or directory"));
    auto missing_file = block_on(runtime_.executor(), register_master_preview(*server_, root_ / "gone.mp4"));
    EXPECT_FALSE(missing_file.ok());
    EXPECT_EQ(session_count(), 1u);
}

TEST_F(PreviewRegistryTest, AClearDropsEveryTokenAndTheNextRegistrationGetsANewOne) {
    const std::string hls = register_hls(recording_);
    const std::string master = register_master(root_ / "exports" / "full.mp4");
    ASSERT_EQ(get(prefix_of(hls) + "live.m3u8").status, 200);

    // After the clear, both old addresses answer 404 "Unknown preview session". The next
    // registration of the same folder gets a different token that serves again.
    clear_sessions();
    EXPECT_EQ(session_count(), 0u);
    for (const auto& address : {hls, master}) {
        const auto response = get(address.substr(server_->base_url.size()));
        EXPECT_EQ(response.status, 404);
        EXPECT_EQ(response.body, "Unknown preview session");
    }
    const std::string again = register_hls(recording_);
    EXPECT_NE(token_of(again), token_of(hls));
    EXPECT_EQ(get(prefix_of(again) + "live.m3u8").status, 200);
}

TEST_F(PreviewRegistryTest, ConcurrentRegistrationsAndClearsStaySound) {
    // Many tasks register while one keeps clearing (run under AddressSanitizer): nothing fails,
    // nothing deadlocks, and the registry still serves afterwards.
    std::atomic<int> failures{0};
    std::vector<TaskHandle> tasks;
    // 16 tasks run 50 rounds each. Task 0 clears at rounds 0, 10, 20, 30 and 40, so there are 5
    // clears among 800 registrations.
    for (int i = 0; i < 16; ++i) {
        // The coroutine takes the server and folder by value, so it does not depend on the
        // caller's locals.
        auto worker = [](PreviewServer server, fs::path folder, int id, std::atomic<int>& failed) -> Task<void> {
            for (int round = 0; round < 50; ++round) {
                if (id == 0 && round % 10 == 0) co_await clear_preview_sessions(server);
                auto address = co_await register_hls_preview(server, folder);
                if (!address.ok()) ++failed;
            }
        };
        tasks.push_back(spawn_task(runtime_, worker(*server_, recording_, i, failures)));
    }
    for (auto& task : tasks) task.join_blocking();
    EXPECT_EQ(failures.load(), 0);
    // Every task ends with registrations after task 0's last clear, so at least one session must
    // remain.
    EXPECT_GE(session_count(), 1u);
    const std::string address = register_hls(recording_);
    EXPECT_EQ(get(prefix_of(address) + "live.m3u8").status, 200);
}

}  // namespace
}  // namespace tarvo::testing
