// Fonts of the front end. Windows dialogs name a logical typeface ("MS Shell Dlg") that the
// system maps to a real font of the user's language; here the same names map to installed
// fonts: DejaVu Sans Condensed, whose 8-point base units are those of the Windows dialog font
// (6 x 13 pixels, as the headless desktop assumes), and for Japanese IPA P Gothic, whose glyphs
// cover the kana and kanji. A point size becomes pixels as at 96 dpi, the size Windows asks
// for (the font's em height).
#include <algorithm>

#include "views.h"

namespace kvsim::user::gtk::detail {
namespace {

// The logical and Windows UI typefaces that stand for "the system's dialog font".
constexpr const char16_t* kSystemFaces[] = {u"",       u"MS Shell Dlg", u"MS Shell Dlg 2", u"MS Sans Serif",
                                            u"Microsoft Sans Serif", u"Tahoma", u"Segoe UI", u"MS UI Gothic"};

constexpr WORD kLangJapanese = 0x11;

std::string Family(const WString& typeface) {
    for (const char16_t* face : kSystemFaces)
        if (lstrcmpiW(P(typeface), reinterpret_cast<LPCWSTR>(face)) == 0)
            return (UiLanguage() & 0x3FF) == kLangJapanese ? "IPAPGothic" : "DejaVu Sans Condensed";
    return Narrow(typeface);
}

// The em height in pixels; a font without a size is the 8-point system font.
int PixelSize(const DialogFont& font) { return std::max(1, ((font.pointSize > 0 ? font.pointSize : 8) * 96 + 36) / 72); }

int Weight(int weight) { return weight > 0 ? std::clamp(weight, 100, 1000) : 400; }

// The 52 letters Windows averages the character width over.
constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

}  // namespace

Fonts::Fonts() : provider_(gtk_css_provider_new()) {
    // Controls as compact as their Windows counterparts: the template's rectangle is the whole
    // control, so the theme's padding and minimum sizes would not fit.
    css_ =
        ".kv-window headerbar { min-height: 30px; padding: 0 6px; }\n"
        ".kv-window headerbar .kv-title { font-size: 12px; }\n"
        ".kv-window .kv-client button { padding: 0 4px; min-height: 0; min-width: 0; }\n"
        ".kv-window .kv-client button.kv-default { box-shadow: inset 0 0 0 1px alpha(currentColor, 0.55); }\n"
        ".kv-window .kv-client checkbutton { padding: 0; min-height: 0; border-spacing: 4px; }\n"
        ".kv-window .kv-client checkbutton check, .kv-window .kv-client checkbutton radio "
        "{ min-width: 13px; min-height: 13px; margin: 0; padding: 0; -gtk-icon-size: 11px; }\n"
        ".kv-window .kv-client frame { padding: 0; }\n"
        ".kv-window .kv-client frame > label { margin: 0 3px; }\n"
        ".kv-window .kv-client label { padding: 0; }\n"
        ".kv-window .kv-message-buttons button { min-width: 75px; min-height: 23px; padding: 0 8px; }\n";
    gtk_css_provider_load_from_data(provider_, css_.c_str(), -1);
    gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(provider_),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

Fonts::~Fonts() {
    gtk_style_context_remove_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(provider_));
    g_object_unref(provider_);
}

PangoFontDescription* Fonts::Describe(const DialogFont& font) const {
    PangoFontDescription* description = pango_font_description_new();
    pango_font_description_set_family(description, Family(font.typeface).c_str());
    pango_font_description_set_absolute_size(description, PixelSize(font) * PANGO_SCALE);
    pango_font_description_set_weight(description, static_cast<PangoWeight>(Weight(font.weight)));
    pango_font_description_set_style(description, font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    return description;
}

SIZE Fonts::BaseUnits(const DialogFont& font) {
    // A label's context carries the display's font options (hinting, antialiasing), so the
    // measure matches what the labels draw.
    GtkWidget* probe = g_object_ref_sink(gtk_label_new(""));
    PangoContext* context = gtk_widget_create_pango_context(probe);
    PangoFontDescription* description = Describe(font);
    PangoLayout* layout = pango_layout_new(context);
    pango_layout_set_font_description(layout, description);
    pango_layout_set_text(layout, kLetters, -1);
    PangoRectangle logical;
    pango_layout_get_pixel_extents(layout, nullptr, &logical);
    PangoFontMetrics* metrics = pango_context_get_metrics(context, description, nullptr);
    int height = PANGO_PIXELS(pango_font_metrics_get_ascent(metrics)) +
                 PANGO_PIXELS(pango_font_metrics_get_descent(metrics));
    pango_font_metrics_unref(metrics);
    g_object_unref(layout);
    pango_font_description_free(description);
    g_object_unref(context);
    g_object_unref(probe);
    return SIZE{std::max(1, (logical.width / 26 + 1) / 2), std::max(1, height)};
}

std::string Fonts::CssClass(const DialogFont& font) {
    std::string family = Family(font.typeface);
    std::string key = family + "/" + std::to_string(PixelSize(font)) + "/" +
                      std::to_string(Weight(font.weight)) + (font.italic ? "/i" : "");
    auto known = classes_.find(key);
    if (known != classes_.end()) return known->second;
    std::string cls = "kv-font-" + std::to_string(classes_.size());
    css_ += "." + cls + " .kv-client, ." + cls + " .kv-client * { font-family: \"" + family +
            "\"; font-size: " + std::to_string(PixelSize(font)) +
            "px; font-weight: " + std::to_string(Weight(font.weight)) +
            "; font-style: " + (font.italic ? "italic" : "normal") + "; }\n";
    gtk_css_provider_load_from_data(provider_, css_.c_str(), -1);
    classes_[key] = cls;
    return cls;
}

DialogFont Fonts::MessageFont() { return DialogFont{u"Segoe UI", 9, 400, false}; }

}  // namespace kvsim::user::gtk::detail
