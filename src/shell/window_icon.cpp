/*
 * Picks the default window icon from the asset table. It takes the first SVG that loads, scaled to
 * 256 by 256, or else the widest PNG that loads. Each image is decoded through a GdkPixbufLoader,
 * and the result is a new reference owned by the caller.
 */
#include "shell/window_icon.hpp"

#include <gtk/gtk.h>

#include <string>

namespace tarvo::shell {

namespace {

constexpr int icon_size = 256;

GdkPixbuf* load_image(const std::string& bytes, bool scale_to_icon) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (scale_to_icon) gdk_pixbuf_loader_set_size(loader, icon_size, icon_size);
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
    // Close runs even after a failed write, so the loader is always finished before it is
    // released. A failure in either step gives null.
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    GdkPixbuf* image = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The pixbuf belongs to the loader, so it takes its own reference before the loader is
    // released.
    if (image) g_object_ref(image);
    g_object_unref(loader);
    return image;
}

}  // namespace

GdkPixbuf* window_icon_image(const AssetTable& assets) {
    GdkPixbuf* icon = nullptr;
    for (const auto& entry : assets.entries) {
        if (!entry.path.ends_with(".svg")) continue;
        if (auto bytes = asset_bytes(assets, entry.path)) icon = load_image(*bytes, true);
        if (icon) break;
    }
    if (!icon) {
        for (const auto& entry : assets.entries) {
            if (!entry.path.ends_with(".png")) continue;
            auto bytes = asset_bytes(assets, entry.path);
            GdkPixbuf* image = bytes ? load_image(*bytes, false) : nullptr;
            if (!image) continue;
            // Width alone decides, and of equal widths the first is kept. For example, PNGs 64 and
            // 128 pixels wide leave the 128 one, and the other is released.
            if (!icon || gdk_pixbuf_get_width(image) > gdk_pixbuf_get_width(icon)) {
                if (icon) g_object_unref(icon);
                icon = image;
            } else {
                g_object_unref(image);
            }
        }
    }
    return icon;
}

void set_default_window_icon(const AssetTable& assets) {
    GdkPixbuf* icon = window_icon_image(assets);
    if (!icon) return;
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
}

}  // namespace tarvo::shell
