// Numbers read and written while the process runs in a locale whose decimal point is not ".":
// the window's toolkit sets the user's locale, and any library may set it again later.
#include "model/classic_numbers.hpp"
#include "model/records.hpp"
#include "support/pashto_locale.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <clocale>
#include <cstdlib>
#include <locale.h>

namespace tarvo {
namespace {

class PashtoLocale : public ::testing::Test {
protected:
    void SetUp() override {
        const std::filesystem::path folder = testing::pashto_locale_folder();
        ASSERT_FALSE(folder.empty()) << "localedef could not make ps_AF.UTF-8";
        ::setenv("LOCPATH", folder.c_str(), 1);
        ASSERT_NE(std::setlocale(LC_ALL, "ps_AF.UTF-8"), nullptr);
        ASSERT_STREQ(std::localeconv()->decimal_point, "\u066B");
    }
    void TearDown() override {
        std::setlocale(LC_ALL, "C");
        ::unsetenv("LOCPATH");
    }
};

// A clip's editor state as the database holds it and the page sends it.
constexpr std::string_view kEdited =
    R"({"canvasPreset":"source","cropX":0.3,"cropY":0.7,"zoom":1.25,"rotation":0,"volume":1.5,"muted":false,)"
    R"("textLayers":[{"id":"t1","text":"Half time","x":0.25,"y":0.75,"fontSize":48,"color":"#ffffff",)"
    R"("backgroundColor":"#000000","backgroundOpacity":0.5,"startMs":0,"endMs":3000}]})";

TEST_F(PashtoLocale, EditorStateTextReadsAndWritesItsFractions) {
    auto state = json::read_json_text<ClipEditorState>(kEdited);
    ASSERT_TRUE(state.ok()) << state.error().display();
    EXPECT_EQ(state->crop_x, 0.3);
    EXPECT_EQ(state->crop_y, 0.7);
    EXPECT_EQ(state->zoom, 1.25);
    EXPECT_EQ(state->volume, 1.5);
    ASSERT_EQ(state->text_layers.size(), 1u);
    EXPECT_EQ(state->text_layers[0].x, 0.25);
    EXPECT_EQ(state->text_layers[0].y, 0.75);
    EXPECT_EQ(state->text_layers[0].background_opacity, 0.5);
    EXPECT_EQ(to_json(*state), kEdited);
}

// What the command dispatcher and the window's own calls do with their argument text.
TEST_F(PashtoLocale, ArgumentTextParsedInClassicNumbersKeepsItsFractions) {
    nlohmann::json parsed;
    {
        const ClassicNumbers classic;
        parsed = nlohmann::json::parse(R"({"volume":1.5,"zoom":1.25})");
    }
    EXPECT_EQ(parsed["volume"].get<double>(), 1.5);
    EXPECT_EQ(parsed["zoom"].get<double>(), 1.25);
    // The thread's locale is the user's again afterwards.
    EXPECT_STREQ(std::localeconv()->decimal_point, "\u066B");
}

}  // namespace
}  // namespace tarvo
