// What every window of the front end shares: the title bar it draws itself (so the title shows
// under any window manager, and in a saved picture), the keys that become the headless user's
// key presses, the close button, knowing when it was last drawn, and saving it as a PNG.
#include "views.h"

namespace kvsim::user::gtk::detail {
namespace {

// Ties a GTK window to a WindowView's virtual methods. Build creates the window, caption,
// shortcuts and signal handlers, so it has to run before the title, sync, Settled and SavePng
// methods, which use what it made. A bound key activates a named action that ends in OnKey, and a
// close request ends in OnClose. From the first map on, the window's frame clock counts paints;
// MarkSynced notes the count and Settled waits for it to grow. Two helpers turn Windows text into
// GTK mnemonics and read text back from widgets.
struct KeyBinding {
    const char* action;
    const char* triggers;
    Key key;
};
// Bound in the capture phase, so the focused widget never sees them first: the dialog manager
// decides what Enter, Escape, Tab and Space do, as on Windows.
constexpr KeyBinding kKeys[] = {
    {"enter", "Return|KP_Enter", Key::Enter},
    {"escape", "Escape", Key::Escape},
    {"tab", "Tab|KP_Tab", Key::Tab},
    {"shift-tab", "<Shift>Tab|<Shift>ISO_Left_Tab|<Shift>KP_Tab", Key::ShiftTab},
    {"space", "space", Key::Space},
};

void OnKeyAction(GSimpleAction* action, GVariant*, gpointer self) {
    const char* name = g_action_get_name(G_ACTION(action));
    for (const KeyBinding& k : kKeys)
        if (g_strcmp0(name, k.action) == 0) static_cast<WindowView*>(self)->OnKey(k.key);
}

// GTK's default handler would destroy the window here; TRUE stops it, so window_ stays valid until
// the destructor.
gboolean OnCloseRequest(GtkWindow*, gpointer self) {
    static_cast<WindowView*>(self)->OnClose();
    return TRUE;  // the program decides whether the window goes
}

void OnAfterPaint(GdkFrameClock*, gpointer counter) { ++*static_cast<unsigned*>(counter); }

}  // namespace

WindowView::WindowView(HWND hwnd) : hwnd_(hwnd) {}

// The frame clock is held by a reference of its own and may outlive the window, and its handler
// writes to paints_ in this object, so it is disconnected first. clock_ is null when the window
// was never mapped.
WindowView::~WindowView() {
    if (clock_) {
        g_signal_handler_disconnect(clock_, paintHandler_);
        g_object_unref(clock_);
    }
    if (window_) gtk_window_destroy(window_);
}

void WindowView::Build(const std::string& cssClass, HICON icon, bool closeButton) {
    window_ = GTK_WINDOW(gtk_window_new());
    gtk_window_set_resizable(window_, FALSE);
    gtk_widget_add_css_class(GTK_WIDGET(window_), "kv-window");
    gtk_widget_add_css_class(GTK_WIDGET(window_), cssClass.c_str());

    // A caption as on Windows: the icon, then the title from the left, cut short when long.
    GtkWidget* header = gtk_header_bar_new();
    GtkWidget* caption = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    // The image takes its own reference to the texture, so the one from IconTexture is dropped at
    // once. With a null texture the caption holds just the title and captionIcon_ stays false.
    if (GdkTexture* texture = IconTexture(icon)) {
        GtkWidget* image = gtk_image_new_from_paintable(GDK_PAINTABLE(texture));
        g_object_unref(texture);
        gtk_image_set_pixel_size(GTK_IMAGE(image), 16);
        gtk_box_append(GTK_BOX(caption), image);
        captionIcon_ = true;
    }
    titleLabel_ = gtk_label_new("");
    gtk_widget_add_css_class(titleLabel_, "kv-title");
    gtk_label_set_ellipsize(GTK_LABEL(titleLabel_), PANGO_ELLIPSIZE_END);
    gtk_label_set_xalign(GTK_LABEL(titleLabel_), 0.0f);
    gtk_widget_set_hexpand(titleLabel_, TRUE);
    gtk_box_append(GTK_BOX(caption), titleLabel_);
    // Label and box both expand so the caption fills the bar; a header bar would otherwise centre
    // its title widget.
    gtk_widget_set_hexpand(caption, TRUE);
    gtk_header_bar_set_title_widget(GTK_HEADER_BAR(header), caption);
    // Button names after the colon go on the right; a bare colon shows none, whatever the
    // desktop's own setting is.
    gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(header), closeButton ? ":close" : ":");
    gtk_window_set_titlebar(window_, header);

    GSimpleActionGroup* actions = g_simple_action_group_new();
    GtkEventController* shortcuts = gtk_shortcut_controller_new();
    gtk_event_controller_set_propagation_phase(shortcuts, GTK_PHASE_CAPTURE);
    for (const KeyBinding& k : kKeys) {
        GSimpleAction* action = g_simple_action_new(k.action, nullptr);
        g_signal_connect(action, "activate", G_CALLBACK(OnKeyAction), this);
        g_action_map_add_action(G_ACTION_MAP(actions), G_ACTION(action));
        g_object_unref(action);
        // The prefix has to match the group name given to gtk_widget_insert_action_group below, or
        // the shortcut finds no action: "kv." and "enter" make "kv.enter".
        std::string name = std::string("kv.") + k.action;
        gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(shortcuts),
                                             gtk_shortcut_new(gtk_shortcut_trigger_parse_string(k.triggers),
                                                              gtk_named_action_new(name.c_str())));
    }
    gtk_widget_insert_action_group(GTK_WIDGET(window_), "kv", G_ACTION_GROUP(actions));
    g_object_unref(actions);
    gtk_widget_add_controller(GTK_WIDGET(window_), shortcuts);

    g_signal_connect(window_, "close-request", G_CALLBACK(OnCloseRequest), this);
    g_signal_connect(window_, "map", G_CALLBACK(OnMap), this);
}

void WindowView::OnMap(GtkWidget* widget, gpointer self) {
    auto* view = static_cast<WindowView*>(self);
    // A window can be mapped again after being hidden; connecting twice would count each paint
    // double.
    if (view->clock_) return;
    view->clock_ = gtk_widget_get_frame_clock(widget);
    if (!view->clock_) return;
    g_object_ref(view->clock_);
    view->paintHandler_ = g_signal_connect(view->clock_, "after-paint", G_CALLBACK(OnAfterPaint), &view->paints_);
}

void WindowView::SetTitle(const std::string& title) {
    gtk_window_set_title(window_, title.c_str());
    gtk_label_set_text(GTK_LABEL(titleLabel_), title.c_str());
}

std::string WindowView::Title() const { return gtk_label_get_text(GTK_LABEL(titleLabel_)); }

// If the count is 7 here, Settled stays false until an after-paint makes it 8. The queued draw
// asks for such a paint even when the sync changed nothing.
void WindowView::MarkSynced() {
    paintsAtSync_ = paints_;
    gtk_widget_queue_draw(GTK_WIDGET(window_));
}

bool WindowView::Settled() const { return gtk_widget_get_mapped(GTK_WIDGET(window_)) && paints_ > paintsAtSync_; }

bool WindowView::SavePng(const std::string& path) const {
    GtkWidget* widget = GTK_WIDGET(window_);
    int width = gtk_widget_get_width(widget), height = gtk_widget_get_height(widget);
    GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(window_));
    if (width <= 0 || height <= 0 || !renderer) return false;
    GdkPaintable* paintable = gtk_widget_paintable_new(widget);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), width, height);
    // Frees the snapshot as well, so only the paintable is left to release; the node is null when
    // nothing was drawn.
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    g_object_unref(paintable);
    if (!node) return false;
    graphene_rect_t bounds;
    graphene_rect_init(&bounds, 0, 0, static_cast<float>(width), static_cast<float>(height));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
    gsk_render_node_unref(node);
    bool saved = texture && gdk_texture_save_to_png(texture, path.c_str());
    if (texture) g_object_unref(texture);
    return saved;
}

// Turns "A_b && E&xit" into "A__b & E_xit". Going byte by byte works on UTF-8 because '_' and '&'
// never occur inside a multi-byte character.
std::string MnemonicText(const WString& text) {
    std::string utf8 = Narrow(text), out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        char c = utf8[i];
        if (c == '_') {
            out += "__";
        } else if (c == '&') {
            if (i + 1 < utf8.size() && utf8[i + 1] == '&') {
                out += '&';
                ++i;
            } else {
                out += '_';
            }
        } else {
            out += c;
        }
    }
    return out;
}

// Searches depth first. A label that is a direct child ends the search even when it is empty,
// while an empty result from a nested container lets it go on to the next sibling.
std::string ShownText(GtkWidget* widget) {
    if (GTK_IS_LABEL(widget)) return gtk_label_get_text(GTK_LABEL(widget));
    for (GtkWidget* c = gtk_widget_get_first_child(widget); c; c = gtk_widget_get_next_sibling(c)) {
        if (GTK_IS_LABEL(c)) return gtk_label_get_text(GTK_LABEL(c));
        if (gtk_widget_get_first_child(c)) {
            std::string inner = ShownText(c);
            if (!inner.empty()) return inner;
        }
    }
    return {};
}

}  // namespace kvsim::user::gtk::detail
