// The default window icon, drawn from the embedded front end's logo: its vector image rendered
// at 256 x 256 when an SVG loader is installed, else the largest PNG logo.
#pragma once

#include "shell/assets.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace tarvo::shell {

// Sets the icon of every window that has none of its own; leaves GTK's default when the
// front end carries no image that loads.
void set_default_window_icon(const AssetTable& assets);

// The icon image (owned by the caller), or null.
GdkPixbuf* window_icon_image(const AssetTable& assets);

}  // namespace tarvo::shell
