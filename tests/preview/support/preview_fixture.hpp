// A real preview server on 127.0.0.1 with a project-like folder on disk to serve from.
#pragma once

#include "runtime/runtime.hpp"
#include "preview/preview_server.hpp"
#include "preview/support/raw_http.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace tarvo::testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, std::string_view content) {
    // Creates missing parent folders and truncates an existing file, so rewriting shortens it.
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Bytes that differ from position to position, so an offset mistake shows.
inline std::string patterned_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    // Position 0 holds 0, position 1 holds 7, and position 251 holds (1757+1)%256 = 222. The i/251
    // term shifts the pattern so it does not simply repeat every 256 bytes.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return bytes;
}

class PreviewServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = block_on(runtime_.executor(), start_preview_server(runtime_));
        // A failed start aborts SetUp. server_ is an optional because it can be filled only after
        // the start succeeds.
        ASSERT_TRUE(started.ok()) << started.error().display();
        server_.emplace(std::move(started).value());
        port_ = port_of(server_->base_url);
    }

    void TearDown() override {
        // Shuts the runtime down before the members are destroyed.
        runtime_.shutdown();
    }

    std::string register_hls(const fs::path& folder) {
        auto address = block_on(runtime_.executor(), register_hls_preview(*server_, folder));
        EXPECT_TRUE(address.ok()) << address.error().display();
        // On failure the EXPECT records the error and an empty string comes back, so the test
        // continues instead of throwing.
        return address.ok() ? address.value() : std::string();
    }
    std::string register_master(const fs::path& file) {
        auto address = block_on(runtime_.executor(), register_master_preview(*server_, file));
        EXPECT_TRUE(address.ok()) << address.error().display();
        return address.ok() ? address.value() : std::string();
    }
    void clear_sessions() { block_on(runtime_.executor(), clear_preview_sessions(*server_)); }

    std::size_t session_count() {
        // The registry is read inside a task on the runtime. The count is a snapshot taken at the
        // moment of the read.
        auto count = [](PreviewRegistry registry) -> Task<std::size_t> {
            auto sessions = co_await registry.read();
            co_return sessions->size();
        };
        return block_on(runtime_.executor(), count(server_->registry));
    }

    // "/{token}/" of an address, ready for a file name to be appended.
    std::string prefix_of(const std::string& address) const {
        const std::string rest = address.substr(server_->base_url.size());
        // For base_url + "/abc/live.m3u8", rest is "/abc/live.m3u8". The next '/' after position 0
        // is at 4, so the result is "/abc/".
        return rest.substr(0, rest.find('/', 1) + 1);
    }
    static std::string token_of(const std::string& address) {
        const auto end = address.rfind('/');
        // For ".../abc/live.m3u8", end is the last slash, start is just after the slash before it,
        // and the result is "abc".
        const auto start = address.rfind('/', end - 1) + 1;
        return address.substr(start, end - start);
    }

    RawResponse get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return http_request(port_, "GET", target, std::move(headers));
    }
    RawResponse head(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return http_request(port_, "HEAD", target, std::move(headers));
    }

    TempDir dir_{"tarvo-preview"};
    // Declared after dir_ because it is initialized from it. Member order decides initialization
    // order.
    const fs::path root_ = dir_.path();
    Runtime runtime_{4};
    std::optional<PreviewServer> server_;
    std::uint16_t port_ = 0;
};

}  // namespace tarvo::testing
