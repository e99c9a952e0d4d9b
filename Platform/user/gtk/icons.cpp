// Icons: the image the program's icon resource holds (an RT_ICON entry, PNG or DIB) as a GTK
// texture, and the four message box icons drawn as Windows draws their shapes.
#include <cmath>
#include <cstring>
#include <vector>

#include "views.h"

namespace kvsim::user::gtk::detail {

GdkTexture* IconTexture(HICON icon) {
    IconInfo info = DescribeIcon(icon);
    if (!info.valid || info.system || !info.module) return nullptr;
    HRSRC resource = FindResourceW(info.module, MAKEINTRESOURCEW(info.imageId), RT_ICON);
    if (!resource) return nullptr;
    const BYTE* image = static_cast<const BYTE*>(LockResource(LoadResource(info.module, resource)));
    DWORD size = SizeofResource(info.module, resource);
    if (!image || size < 8) return nullptr;
    // An RT_ICON entry is one image of an icon file without the file's directory: put one in
    // front, so the image loaders read it as an .ico (a PNG image loads as it is).
    std::vector<BYTE> file;
    if (std::memcmp(image, "\x89PNG", 4) != 0) {
        auto put16 = [&](unsigned v) { file.push_back(BYTE(v)), file.push_back(BYTE(v >> 8)); };
        auto put32 = [&](unsigned v) { put16(v & 0xFFFF), put16(v >> 16); };
        put16(0), put16(1), put16(1);  // reserved, type icon, one image
        file.push_back(BYTE(info.width >= 256 ? 0 : info.width));
        file.push_back(BYTE(info.height >= 256 ? 0 : info.height));
        file.push_back(0), file.push_back(0);
        put16(1), put16(static_cast<unsigned>(info.bitCount));
        put32(size), put32(6 + 16);
    }
    file.insert(file.end(), image, image + size);
    GBytes* bytes = g_bytes_new(file.data(), file.size());
    GdkTexture* texture = gdk_texture_new_from_bytes(bytes, nullptr);
    g_bytes_unref(bytes);
    return texture;
}

std::string BoxIconName(UINT icon) {
    switch (icon & MB_ICONMASK) {
    case MB_ICONWARNING: return "warning";
    case MB_ICONERROR: return "error";
    case MB_ICONINFORMATION: return "information";
    case MB_ICONQUESTION: return "question";
    default: return "";
    }
}

void DrawBoxIcon(cairo_t* cr, UINT icon, int size) {
    double s = size;
    const char* glyph = nullptr;
    switch (icon & MB_ICONMASK) {
    case MB_ICONWARNING:
        cairo_move_to(cr, s / 2, s * 0.06);
        cairo_line_to(cr, s * 0.97, s * 0.92);
        cairo_line_to(cr, s * 0.03, s * 0.92);
        cairo_close_path(cr);
        cairo_set_source_rgb(cr, 0.98, 0.78, 0.09);
        cairo_fill_preserve(cr);
        cairo_set_source_rgb(cr, 0.55, 0.42, 0.0);
        cairo_set_line_width(cr, 1.0);
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
        glyph = "!";
        break;
    case MB_ICONERROR:
    case MB_ICONINFORMATION:
    case MB_ICONQUESTION:
        cairo_arc(cr, s / 2, s / 2, s * 0.46, 0, 2 * M_PI);
        if ((icon & MB_ICONMASK) == MB_ICONERROR) cairo_set_source_rgb(cr, 0.8, 0.13, 0.13);
        else cairo_set_source_rgb(cr, 0.13, 0.4, 0.8);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 1, 1, 1);
        glyph = (icon & MB_ICONMASK) == MB_ICONERROR ? "\u00D7" : (icon & MB_ICONMASK) == MB_ICONQUESTION ? "?" : "i";
        break;
    default:
        return;
    }
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, s * 0.62);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, glyph, &extents);
    double baseline = (icon & MB_ICONMASK) == MB_ICONWARNING ? s * 0.84 : s / 2 + extents.height / 2;
    cairo_move_to(cr, s / 2 - extents.width / 2 - extents.x_bearing, baseline);
    cairo_show_text(cr, glyph);
}

}  // namespace kvsim::user::gtk::detail
