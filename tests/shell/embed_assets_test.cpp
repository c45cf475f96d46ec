// The build step that embeds the front end refuses a build that the window could not serve
// under its content security policy.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Exit status from pclose and the merged stdout and stderr of one generator run.
struct Run {
    int status;
    std::string output;
};

Run run_generator(const fs::path& dist, const fs::path& out) {
    // Passes the dist folder, the output file and the function name some_assets; the paths are
    // single-quoted for the shell, and 2>&1 merges stderr into the captured text.
    std::string command = std::string(TARVO_BINARY_DIR) + "/embed_assets '" + dist.string() + "' '" + out.string() +
                          "' some_assets 2>&1";
    Run run{0, {}};
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, n);
    // pclose gives the wait status, so any non-zero value counts as the refusal the tests look
    // for.
    run.status = pclose(pipe);
    return run;
}

void write(const fs::path& path, const std::string& text) {
    // Parent folders are created first, so nested paths such as dist/assets/app-1.js can be
    // written into an empty root.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class EmbedAssets : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name make the folder unique per test and per process, and
        // remove_all clears anything left under that name.
        root_ = fs::temp_directory_path() / ("tarvo-embed-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        // app-1.js imports vendor-2.js, and hls-3.js is the single script besides those the page
        // names; each test writes the page itself.
        write(root_ / "dist/assets/app-1.js", "import './vendor-2.js';\n");
        write(root_ / "dist/assets/vendor-2.js", "export {};\n");
        write(root_ / "dist/assets/hls-3.js", "export {};\n");
    }
    void TearDown() override { fs::remove_all(root_); }

    void page(const std::string& head) {
        write(root_ / "dist/index.html", "<!doctype html><html><head>" + head + "</head><body></body></html>");
    }

    fs::path root_;
};

// A page that loads app-1.js as a module script and preloads vendor-2.js, the shape the generator
// accepts.
const std::string good_head =
    "<script type=\"module\" crossorigin src=\"/assets/app-1.js\"></script>"
    "<link rel=\"modulepreload\" crossorigin href=\"/assets/vendor-2.js\">";

TEST_F(EmbedAssets, WritesTheTableForAWellFormedBuild) {
    page(good_head);
    auto run = run_generator(root_ / "dist", root_ / "out.cpp");
    EXPECT_EQ(run.status, 0) << run.output;
    std::ifstream in(root_ / "out.cpp");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("const AssetTable& some_assets()"), std::string::npos);
    // The output must define the named function and include every file, hls-3.js included, though
    // the page never names it.
    EXPECT_NE(text.find("\"/assets/hls-3.js\""), std::string::npos);
}

TEST_F(EmbedAssets, RefusesBuildsTheWindowCouldNotServe) {
    struct Case {
        std::string name;
        std::string head;
        std::string extra_script;  // another .js file, if any
        std::string message;
    };
    const Case cases[] = {
        {"inline script", good_head + "<script>alert(1)</script>", "", "index.html holds an inline script"},
        {"no module script", "<link rel=\"modulepreload\" href=\"/assets/vendor-2.js\">", "", "loads no module script"},
        {"no preload", "<script type=\"module\" src=\"/assets/app-1.js\"></script>", "", "preloads no module script"},
        {"missing script", "<script type=\"module\" src=\"/assets/gone.js\"></script><link rel=\"modulepreload\" href=\"/assets/vendor-2.js\">", "", "/assets/gone.js named by index.html is missing"},
        {"two other scripts", good_head, "assets/extra-4.js", "expected exactly one script besides"},
    };
    for (const auto& c : cases) {
        page(c.head);
        // The extra file makes two scripts besides the page's own, which the generator refuses; it
        // is removed again so the following runs see only the three base scripts.
        if (!c.extra_script.empty()) write(root_ / "dist" / c.extra_script, "export {};\n");
        auto run = run_generator(root_ / "dist", root_ / "out.cpp");
        EXPECT_NE(run.status, 0) << c.name;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.name << ": " << run.output;
        if (!c.extra_script.empty()) fs::remove(root_ / "dist" / c.extra_script);
    }
    // Last, a build with no index.html at all must be reported as missing.
    fs::remove(root_ / "dist/index.html");
    auto run = run_generator(root_ / "dist", root_ / "out.cpp");
    EXPECT_NE(run.output.find("index.html is missing"), std::string::npos) << run.output;
}

}  // namespace
