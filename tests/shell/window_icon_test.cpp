#include "shell/window_icon.hpp"

#include <gtest/gtest.h>

namespace tarvo::shell {
const AssetTable& fixture_assets();
}

namespace {

using namespace tarvo::shell;

TEST(WindowIcon, IsTheVectorLogoRenderedAt256WithAlpha) {
    GdkPixbuf* icon = window_icon_image(fixture_assets());
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 256);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), 256);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
    g_object_unref(icon);
}

TEST(WindowIcon, NoImageInTheFrontEndGivesNoIcon) {
    AssetTable empty{{}, {"'a'", "'b'", "'c'"}};
    EXPECT_EQ(window_icon_image(empty), nullptr);
}

}  // namespace
