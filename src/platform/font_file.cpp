/*
 * Asks fontconfig for the best match to a family name and returns that match's file path, using a
 * fresh configuration that is built and destroyed on each call.
 */
#include "platform/font_file.hpp"

#include <fontconfig/fontconfig.h>

#include <string>

namespace tarvo {

std::optional<std::filesystem::path> font_file_for_family(std::string_view family) {
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (config == nullptr) return std::nullopt;
    std::optional<std::filesystem::path> found;
    const std::string name(family);
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(name.c_str()));
    if (pattern != nullptr) {
        // Both substitutions must run before FcFontMatch so the pattern carries the defaults that
        // matching expects.
        FcConfigSubstitute(config, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        FcPattern* match = FcFontMatch(config, pattern, &result);
        if (match != nullptr) {
            FcChar8* file = nullptr;
            if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file != nullptr) {
                // The string belongs to match, so it is copied into a path before match is
                // destroyed.
                found = std::filesystem::path(reinterpret_cast<const char*>(file));
            }
            FcPatternDestroy(match);
        }
        FcPatternDestroy(pattern);
    }
    FcConfigDestroy(config);
    return found;
}

}  // namespace tarvo
