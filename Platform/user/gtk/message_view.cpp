// A message box as a GTK window: its icon, its text and its buttons in the order Windows shows
// them, the default one focused; a button, Enter, Escape or the close button answer it the way
// the headless user answers.
#include <vector>

#include "views.h"

namespace kvsim::user::gtk::detail {
namespace {

// Builds a message box window once from its record and turns each way of answering it into a
// posted action. Every button carries its answer id as object data under "kv-answer", which
// OnClicked and OnKey read back. A scripted Click activates the button and so takes the same path
// as the mouse. As the content is fixed after construction, Sync has nothing to copy, and keyboard
// focus lives in GTK alone.
const char* ButtonText(int id) {
    switch (id) {
    case IDOK: return "OK";
    case IDCANCEL: return "Cancel";
    case IDABORT: return "_Abort";
    case IDRETRY: return "_Retry";
    case IDIGNORE: return "_Ignore";
    case IDYES: return "_Yes";
    case IDNO: return "_No";
    case IDTRYAGAIN: return "_Try Again";
    case IDCONTINUE: return "_Continue";
    default: return "?";
    }
}

class MessageView : public WindowView {
public:
    // The record is read only during construction; of it, icon_ is kept for later drawing, and the
    // texts live on in the widgets.
    MessageView(HWND hwnd, const MessageBoxRecord& box, GtkWindow* owner, Fonts& fonts, Post post)
        : WindowView(hwnd), post_(std::move(post)), icon_(box.icon()) {
        Build(fonts.CssClass(Fonts::MessageFont()), nullptr, true);
        gtk_window_set_modal(window_, TRUE);
        // Being transient for its owner lets the window manager keep the box above the dialog; a
        // box without an owner stands alone.
        if (owner) gtk_window_set_transient_for(window_, owner);
        SetTitle(Narrow(box.caption));

        GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_widget_add_css_class(content, "kv-client");
        GtkWidget* body = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
        gtk_widget_set_margin_start(body, 16);
        gtk_widget_set_margin_end(body, 24);
        gtk_widget_set_margin_top(body, 20);
        gtk_widget_set_margin_bottom(body, 20);
        // Without a known icon no area is added, so the text starts right at the margin.
        if (!BoxIconName(icon_).empty()) {
            GtkWidget* area = gtk_drawing_area_new();
            gtk_drawing_area_set_content_width(GTK_DRAWING_AREA(area), 32);
            gtk_drawing_area_set_content_height(GTK_DRAWING_AREA(area), 32);
            // The view itself is the callback's data, so it must outlive the drawing area's last
            // draw.
            gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(area), OnDrawIcon, this, nullptr);
            gtk_widget_set_valign(area, GTK_ALIGN_START);
            gtk_box_append(GTK_BOX(body), area);
        }
        // Set as plain text: an underscore in the message is shown, not taken as a mnemonic.
        text_ = gtk_label_new(Narrow(box.text).c_str());
        gtk_label_set_wrap(GTK_LABEL(text_), TRUE);
        // Caps the natural width: a short message keeps the box narrow, a longer one wraps at
        // about 60 characters.
        gtk_label_set_max_width_chars(GTK_LABEL(text_), 60);
        gtk_label_set_xalign(GTK_LABEL(text_), 0.0f);
        // A single line is centred beside the 32-pixel icon, while beside a tall text the icon
        // stays at the top.
        gtk_widget_set_valign(text_, GTK_ALIGN_CENTER);
        gtk_box_append(GTK_BOX(body), text_);
        gtk_box_append(GTK_BOX(content), body);

        GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        gtk_widget_add_css_class(buttons, "kv-message-buttons");
        gtk_widget_set_halign(buttons, GTK_ALIGN_END);
        gtk_widget_set_margin_start(buttons, 12);
        gtk_widget_set_margin_end(buttons, 12);
        gtk_widget_set_margin_bottom(buttons, 12);
        int defaultId = DefaultMessageBoxButton(box.type);
        for (int id : MessageBoxButtons(box.type)) {
            GtkWidget* b = gtk_button_new_with_mnemonic(ButtonText(id));
            // The id is packed into the pointer itself, so nothing needs freeing. Answer ids start
            // at 1 (IDOK), which leaves 0 to mean "no answer here".
            g_object_set_data(G_OBJECT(b), "kv-answer", GINT_TO_POINTER(id));
            g_signal_connect(b, "clicked", G_CALLBACK(OnClicked), this);
            gtk_box_append(GTK_BOX(buttons), b);
            buttons_.emplace_back(id, b);
            if (id == defaultId) default_ = b;
        }
        gtk_box_append(GTK_BOX(content), buttons);
        gtk_window_set_child(window_, content);
        // Done after the content is set, when the button is already inside the window. If no
        // button matched the default id, the focus is left alone.
        if (default_) gtk_window_set_focus(window_, default_);
    }

    void Sync() override { MarkSynced(); }

    // Base units, controls and the enabled flag keep their defaults, as they describe dialogs.
    ShownWindow Shown() const override {
        ShownWindow shown;
        shown.messageBox = true;
        shown.title = Title();
        shown.text = gtk_label_get_text(GTK_LABEL(text_));
        shown.icon = BoxIconName(icon_);
        for (const auto& [id, b] : buttons_) shown.buttons.push_back(ShownText(b));
        GtkWidget* child = gtk_window_get_child(window_);
        shown.client = SIZE{gtk_widget_get_width(child), gtk_widget_get_height(child)};
        return shown;
    }

    // Posts nothing itself: activation emits "clicked" and OnClicked sends the answer. An id the
    // box does not offer does nothing.
    void Click(int id) override {
        for (const auto& [answer, b] : buttons_)
            if (answer == id) gtk_widget_activate(b);
    }

    void OnKey(Key key) override {
        GtkWidget* focus = gtk_window_get_focus(window_);
        // A focused widget without the data gives 0, the same as no focus. With the No button
        // focused this is IDNO, and Enter or Space posts that answer.
        int focused = focus ? GPOINTER_TO_INT(g_object_get_data(G_OBJECT(focus), "kv-answer")) : 0;
        switch (key) {
        case Key::Enter:
        case Key::Space:
            // The focused button answers; with none focused, Enter takes the default one.
            if (focused) post_(Answer(focused));
            else if (key == Key::Enter) post_(PressEnter());
            break;
        case Key::Escape: post_(PressEscape()); break;
        // Tab only moves GTK's focus and posts nothing, unlike in a dialog; the simulated side
        // learns of the choice when a button answers.
        case Key::Tab: gtk_widget_child_focus(GTK_WIDGET(window_), GTK_DIR_TAB_FORWARD); break;
        case Key::ShiftTab: gtk_widget_child_focus(GTK_WIDGET(window_), GTK_DIR_TAB_BACKWARD); break;
        }
    }

    // Closing counts as Escape, so both have the same outcome.
    void OnClose() override { post_(PressEscape()); }

private:
    static void OnDrawIcon(GtkDrawingArea*, cairo_t* cr, int width, int, gpointer self) {
        // The shape is drawn in a square, so the width alone gives its size.
        DrawBoxIcon(cr, static_cast<MessageView*>(self)->icon_, width);
    }

    static void OnClicked(GtkWidget* b, gpointer self) {
        static_cast<MessageView*>(self)->post_(Answer(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "kv-answer"))));
    }

    Post post_;
    UINT icon_;
    GtkWidget* text_ = nullptr;
    GtkWidget* default_ = nullptr;
    // In display order, which Shown reports. The pointers are borrowed: the window's widget tree
    // owns the buttons.
    std::vector<std::pair<int, GtkWidget*>> buttons_;
};

}  // namespace

std::unique_ptr<WindowView> NewMessageView(HWND hwnd, const MessageBoxRecord& box, GtkWindow* owner, Fonts& fonts,
                                           Post post) {
    return std::make_unique<MessageView>(hwnd, box, owner, fonts, std::move(post));
}

}  // namespace kvsim::user::gtk::detail
