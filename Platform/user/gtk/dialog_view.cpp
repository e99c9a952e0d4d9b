// A dialog as a GTK window. Each control record becomes a widget of its class and style (a
// group box a frame, a check box or radio button a check button, a push button a button, a
// static text a label; any other control a label with its text) at the rectangle the dialog
// manager computed from the template's dialog units, drawn in the dialog's font. The title
// bar shows the icon the program set (WM_SETICON). The widgets show the records' state; what the
// person does to them is posted as the headless user's action on the dialog.
#include <memory>
#include <vector>

#include "views.h"

namespace kvsim::user::gtk::detail {
namespace {

// Mirrors a dialog's window records in GTK widgets and sends what the person does back as posted
// actions. The constructor builds one widget per child window and ties it to its Control through
// object data. Sync then copies text, state and focus from the records into the widgets, and Shown
// reads the widgets back. Input runs the other way: widget signals end in Posted, while keys and
// the close button go straight to post_. No record is written here, so a click's lasting effect
// appears with the next Sync, whose own changes the syncing_ flag keeps from counting as clicks.
constexpr char kRectKey[] = "kv-rect";    // a control's RECT
constexpr char kSizeKey[] = "kv-size";    // the client area's SIZE

// The client area lays its children out at their records' rectangles, whatever the theme
// would like them to be; its own size is the dialog's client size.
GtkSizeRequestMode ConstantSize(GtkWidget*) { return GTK_SIZE_REQUEST_CONSTANT_SIZE; }

// Minimum and natural size are equal, so the children's own wishes never widen the client area and
// the window cannot shrink below the dialog's size.
void MeasureClient(GtkWidget* client, GtkOrientation orientation, int, int* minimum, int* natural, int*, int*) {
    const SIZE* size = static_cast<const SIZE*>(g_object_get_data(G_OBJECT(client), kSizeKey));
    *minimum = *natural = orientation == GTK_ORIENTATION_HORIZONTAL ? size->cx : size->cy;
}

void AllocateClient(GtkWidget* client, int, int, int) {
    for (GtkWidget* c = gtk_widget_get_first_child(client); c; c = gtk_widget_get_next_sibling(c)) {
        const RECT* r = static_cast<const RECT*>(g_object_get_data(G_OBJECT(c), kRectKey));
        // Hidden children are skipped, as GTK gives them no allocation.
        if (!r || !gtk_widget_should_layout(c)) continue;
        int minimum = 0, natural = 0;
        // The result is not used: GTK warns when a widget is allocated without having been
        // measured first.
        gtk_widget_measure(c, GTK_ORIENTATION_HORIZONTAL, -1, &minimum, &natural, nullptr, nullptr);
        // RECT holds edges and GtkAllocation a size: left 10 and right 60 become x 10, width 50.
        GtkAllocation a{r->left, r->top, r->right - r->left, r->bottom - r->top};
        gtk_widget_size_allocate(c, &a, -1);
    }
}

enum class Kind { Group, Check, Radio, Button, Text, Other };

const char* KindName(Kind kind, bool isDefault) {
    switch (kind) {
    case Kind::Group: return "group";
    case Kind::Check: return "check";
    case Kind::Radio: return "radio";
    case Kind::Button: return isDefault ? "default-button" : "button";
    case Kind::Text: return "text";
    default: return "other";
    }
}

// The low style bits mean different things for each window class, so the class is settled before
// they are read. Button types not listed, BS_DEFPUSHBUTTON among them, count as push buttons;
// whether one is the default is tracked by a CSS class instead, since that can change while the
// dialog is open.
Kind KindOf(HWND control) {
    DWORD style = static_cast<DWORD>(GetWindowLongPtrW(control, GWL_STYLE));
    WString cls = ClassName(control);
    if (cls == u"Button") {
        switch (style & BS_TYPEMASK) {
        case BS_GROUPBOX: return Kind::Group;
        case BS_CHECKBOX: case BS_AUTOCHECKBOX: case BS_3STATE: case BS_AUTO3STATE: return Kind::Check;
        case BS_RADIOBUTTON: case BS_AUTORADIOBUTTON: return Kind::Radio;
        default: return Kind::Button;
        }
    }
    if (cls == u"Static") return (style & SS_TYPEMASK) == SS_ICON ? Kind::Other : Kind::Text;
    return Kind::Other;
}

// Widgets and the layout keep raw pointers to this struct and to its rect, so a Control must stay
// at one address for as long as its widget is in use.
struct Control {
    HWND hwnd = nullptr;
    int id = 0;
    Kind kind = Kind::Other;
    GtkWidget* widget = nullptr;
    RECT rect{};
    std::string text;  // as last set, in GTK's mnemonic form
};

class DialogView : public WindowView {
public:
    DialogView(HWND hwnd, Fonts& fonts, Post post) : WindowView(hwnd), post_(std::move(post)) {
        DWORD style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE));
        Build(fonts.CssClass(WindowDialogFont(hwnd)), WindowIcon(hwnd, ICON_SMALL), (style & WS_SYSMENU) != 0);
        RECT client{};
        GetClientRect(hwnd, &client);
        // A client rectangle starts at 0,0, so its right and bottom are the width and height.
        size_ = SIZE{client.right, client.bottom};
        client_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        gtk_widget_add_css_class(client_, "kv-client");
        // Only the address is stored, so MeasureClient reads the view's own size_ at each measure.
        g_object_set_data(G_OBJECT(client_), kSizeKey, &size_);
        // Replaces the box's own layout; its orientation and spacing no longer matter.
        gtk_widget_set_layout_manager(client_, gtk_custom_layout_new(ConstantSize, MeasureClient, AllocateClient));
        gtk_window_set_child(window_, client_);
        // The client area decides the width; a long title is cut short, as in a Windows caption.
        gtk_window_set_default_size(window_, 1, -1);
        GtkCheckButton* radioGroup = nullptr;
        // The children are listed once. Kind, id and rectangle stay as read here, while Sync
        // refreshes text, enabling, visibility, check state and focus.
        for (HWND c : ChildWindows(hwnd)) {
            auto control = std::make_unique<Control>();
            control->hwnd = c;
            control->id = GetDlgCtrlID(c);
            control->kind = KindOf(c);
            control->rect = WindowRectInParent(c);
            // WS_GROUP on a control of whatever kind ends the running radio group. With radios A
            // (WS_GROUP), B, C (WS_GROUP) and D, A and B exclude each other, and so do C and D.
            if (GetWindowLongPtrW(c, GWL_STYLE) & WS_GROUP) radioGroup = nullptr;
            control->widget = MakeWidget(*control, radioGroup);
            g_object_set_data(G_OBJECT(control->widget), kRectKey, &control->rect);
            // Text too long for the rectangle is clipped instead of running over the neighbours.
            gtk_widget_set_overflow(control->widget, GTK_OVERFLOW_HIDDEN);
            gtk_box_append(GTK_BOX(client_), control->widget);
            controls_.push_back(std::move(control));
        }
    }

    // Setting a check button emits "toggled" at once, inside this call, so syncing_ must be raised
    // before the first change and dropped after the last; otherwise each refresh would post clicks
    // back to the program.
    void Sync() override {
        syncing_ = true;
        SetTitle(Narrow(WindowText(hwnd_)));
        gtk_widget_set_sensitive(client_, IsWindowEnabled(hwnd_));
        HWND focus = GetFocus();
        GtkWidget* focusWidget = nullptr;
        for (auto& c : controls_) {
            DWORD style = static_cast<DWORD>(GetWindowLongPtrW(c->hwnd, GWL_STYLE));
            // SS_NOPREFIX has its meaning only for static texts; on a button the same bit is
            // another style, hence the test of the kind.
            SetText(*c, WindowText(c->hwnd), !(style & SS_NOPREFIX) || c->kind != Kind::Text);
            gtk_widget_set_sensitive(c->widget, IsWindowEnabled(c->hwnd));
            gtk_widget_set_visible(c->widget, (style & WS_VISIBLE) != 0);
            if (c->kind == Kind::Check || c->kind == Kind::Radio) {
                UINT state = IsDlgButtonChecked(hwnd_, c->id);
                // Overwrites whatever the widget did by itself when clicked: the record has the
                // last word. An indeterminate box is inactive and inconsistent at once, so the two
                // calls together cover all three states.
                gtk_check_button_set_active(GTK_CHECK_BUTTON(c->widget), state == BST_CHECKED);
                gtk_check_button_set_inconsistent(GTK_CHECK_BUTTON(c->widget), state == BST_INDETERMINATE);
            } else if (c->kind == Kind::Button) {
                // The style is read anew each time, so the mark follows when another button
                // becomes the default. KindName later reports it from this class.
                if ((style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) gtk_widget_add_css_class(c->widget, "kv-default");
                else gtk_widget_remove_css_class(c->widget, "kv-default");
            }
            if (c->hwnd == focus) focusWidget = c->widget;
        }
        // Focus comes last because GTK does not give it to an insensitive or hidden widget, and
        // the loop has just updated both. Without a focusable match, the old focus is cleared so
        // that no stale one is shown.
        if (focusWidget && gtk_widget_get_focusable(focusWidget)) gtk_widget_grab_focus(focusWidget);
        else gtk_window_set_focus(window_, nullptr);
        syncing_ = false;
        MarkSynced();
    }

    // Reads the widgets, so that a watcher sees what is really on screen; only the base units and
    // the dialog-unit rectangles come from the records.
    ShownWindow Shown() const override {
        ShownWindow shown;
        shown.title = Title();
        shown.client = SIZE{gtk_widget_get_width(client_), gtk_widget_get_height(client_)};
        shown.baseUnits = DialogBaseUnits(hwnd_);
        shown.enabled = gtk_widget_get_sensitive(client_);
        shown.captionIcon = captionIcon_;
        GtkWidget* focus = gtk_window_get_focus(window_);
        for (const auto& c : controls_) {
            ShownControl s;
            s.id = c->id;
            s.kind = KindName(c->kind, gtk_widget_has_css_class(c->widget, "kv-default"));
            s.text = ShownText(c->widget);
            graphene_rect_t bounds;
            // If GTK cannot relate the two widgets, the rectangle stays all zero.
            if (gtk_widget_compute_bounds(c->widget, client_, &bounds))
                s.rect = RECT{LONG(bounds.origin.x), LONG(bounds.origin.y), LONG(bounds.origin.x + bounds.size.width),
                              LONG(bounds.origin.y + bounds.size.height)};
            s.dialogUnits = WindowRectInDialogUnits(c->hwnd);
            if (GTK_IS_CHECK_BUTTON(c->widget)) s.checked = gtk_check_button_get_active(GTK_CHECK_BUTTON(c->widget));
            // This is the control's own flag. In a disabled dialog a control can still report
            // enabled here, while shown.enabled is false.
            s.enabled = gtk_widget_get_sensitive(c->widget);
            s.visible = gtk_widget_get_visible(c->widget);
            s.focused = focus && focus == c->widget;
            shown.controls.push_back(std::move(s));
        }
        return shown;
    }

    // Visibility and sensitivity are tested including the parents, so a disabled dialog ignores
    // clicks on all its controls. Only the first control with the id is considered, and an unknown
    // id does nothing.
    void Click(int id) override {
        for (auto& c : controls_) {
            if (c->id != id) continue;
            // As a mouse: nothing happens on a hidden or disabled control.
            if (!gtk_widget_is_visible(c->widget) || !gtk_widget_is_sensitive(c->widget)) return;
            // Activating emits the widget's signal, and its handler does the posting; posting here
            // as well would click twice. Labels have no such signal and are posted directly.
            if (GTK_IS_BUTTON(c->widget) || GTK_IS_CHECK_BUTTON(c->widget)) gtk_widget_activate(c->widget);
            else Posted(id);
            return;
        }
    }

    // Keys go to the simulated screen and not to GTK's own focus handling; a focus change it makes
    // comes back through Sync.
    void OnKey(Key key) override {
        switch (key) {
        case Key::Enter: post_(PressEnter()); break;
        case Key::Escape: post_(PressEscape()); break;
        case Key::Tab: post_([](Screen& s) { s.PressTab(); }); break;
        case Key::ShiftTab: post_([](Screen& s) { s.PressShiftTab(); }); break;
        case Key::Space: post_([](Screen& s) { s.PressSpace(); }); break;
        }
    }

    void OnClose() override {
        // Without a system menu there is no close command to send, and the request is dropped.
        if (GetWindowLongPtrW(hwnd_, GWL_STYLE) & WS_SYSMENU) post_([](Screen& s) { s.SysCommand(SC_CLOSE); });
    }

private:
    // Makes the widget without its text, which the first Sync fills in. radioGroup is both input
    // and output: the first radio button of a group is stored there and later ones join it.
    GtkWidget* MakeWidget(Control& c, GtkCheckButton*& radioGroup) {
        GtkWidget* w = nullptr;
        switch (c.kind) {
        case Kind::Group:
            w = gtk_frame_new(nullptr);
            // The frame gets a label of its own making because SetText needs a GtkLabel to set
            // mnemonics on and to hide.
            gtk_frame_set_label_widget(GTK_FRAME(w), gtk_label_new(""));
            break;
        case Kind::Check:
        case Kind::Radio:
            w = gtk_check_button_new();
            gtk_check_button_set_use_underline(GTK_CHECK_BUTTON(w), TRUE);
            if (c.kind == Kind::Radio) {
                if (radioGroup) gtk_check_button_set_group(GTK_CHECK_BUTTON(w), radioGroup);
                else radioGroup = GTK_CHECK_BUTTON(w);
            }
            g_signal_connect(w, "toggled", G_CALLBACK(OnToggled), this);
            break;
        case Kind::Button:
            w = gtk_button_new();
            gtk_button_set_use_underline(GTK_BUTTON(w), TRUE);
            g_signal_connect(w, "clicked", G_CALLBACK(OnClicked), this);
            break;
        case Kind::Text:
        case Kind::Other: {
            w = gtk_label_new("");
            // The alignment is a value within the type bits, not a flag of its own. A type such as
            // SS_LEFTNOWORDWRAP matches none of the three and gives left-aligned text that does
            // not wrap.
            DWORD align = static_cast<DWORD>(GetWindowLongPtrW(c.hwnd, GWL_STYLE)) & SS_TYPEMASK;
            float x = align == SS_CENTER ? 0.5f : align == SS_RIGHT ? 1.0f : 0.0f;
            gtk_label_set_xalign(GTK_LABEL(w), x);
            gtk_label_set_yalign(GTK_LABEL(w), 0.0f);
            gtk_label_set_justify(GTK_LABEL(w), align == SS_CENTER  ? GTK_JUSTIFY_CENTER
                                                : align == SS_RIGHT ? GTK_JUSTIFY_RIGHT
                                                                    : GTK_JUSTIFY_LEFT);
            // Static texts break between words to fit their rectangle, as on Windows.
            bool wraps = align == SS_LEFT || align == SS_CENTER || align == SS_RIGHT;
            gtk_label_set_wrap(GTK_LABEL(w), wraps);
            gtk_label_set_wrap_mode(GTK_LABEL(w), PANGO_WRAP_WORD_CHAR);
            if (wraps) gtk_label_set_max_width_chars(GTK_LABEL(w), 1);  // the rectangle decides
            break;
        }
        }
        // A borrowed pointer, which the signal handlers use to get from the widget to its id and
        // kind.
        g_object_set_data(G_OBJECT(w), "kv-control", &c);
        return w;
    }

    void SetText(Control& c, const WString& text, bool mnemonic) {
        std::string shown = mnemonic ? MnemonicText(text) : Narrow(text);
        // Unchanged text is left alone, but empty text always goes through: on the first Sync both
        // strings are empty, and a group box without a caption must still reach the line that
        // hides its label.
        if (shown == c.text && !c.text.empty()) return;
        c.text = shown;
        switch (c.kind) {
        case Kind::Group: {
            GtkLabel* label = GTK_LABEL(gtk_frame_get_label_widget(GTK_FRAME(c.widget)));
            gtk_label_set_text_with_mnemonic(label, shown.c_str());
            // An empty label would still take up its line height and margins in the frame.
            gtk_widget_set_visible(GTK_WIDGET(label), !shown.empty());
            break;
        }
        case Kind::Check:
        case Kind::Radio: gtk_check_button_set_label(GTK_CHECK_BUTTON(c.widget), shown.c_str()); break;
        case Kind::Button: gtk_button_set_label(GTK_BUTTON(c.widget), shown.c_str()); break;
        default:
            // The plain setter keeps an underscore as a character; the mnemonic one would turn it
            // into an underlined letter.
            if (mnemonic) gtk_label_set_text_with_mnemonic(GTK_LABEL(c.widget), shown.c_str());
            else gtk_label_set_text(GTK_LABEL(c.widget), shown.c_str());
            break;
        }
    }

    // The id is captured by value, so the posted action depends on neither the widget nor the
    // Control.
    void Posted(int id) {
        if (!syncing_) post_([id](Screen& s) { s.Click(id); });
    }

    static void OnClicked(GtkWidget* w, gpointer self) {
        static_cast<DialogView*>(self)->Posted(static_cast<Control*>(g_object_get_data(G_OBJECT(w), "kv-control"))->id);
    }

    // Moving from radio 101 to 102 emits two signals: 101 is now inactive and returns, 102 posts
    // one click. A check box posts whether it goes on or off.
    static void OnToggled(GtkWidget* w, gpointer self) {
        auto* view = static_cast<DialogView*>(self);
        // A radio group turns the previous button off on its own; only the one turned on was clicked.
        auto* c = static_cast<Control*>(g_object_get_data(G_OBJECT(w), "kv-control"));
        if (c->kind == Kind::Radio && !gtk_check_button_get_active(GTK_CHECK_BUTTON(w))) return;
        view->Posted(c->id);
    }

    Post post_;
    SIZE size_{};
    GtkWidget* client_ = nullptr;
    // Held by pointer so that growth of the vector does not move the Controls the widgets point
    // to.
    std::vector<std::unique_ptr<Control>> controls_;
    bool syncing_ = false;
};

}  // namespace

// The class is local to this file, so this is how other files create it. The fonts are used only
// during construction.
std::unique_ptr<WindowView> NewDialogView(HWND hwnd, Fonts& fonts, Post post) {
    return std::make_unique<DialogView>(hwnd, fonts, std::move(post));
}

}  // namespace kvsim::user::gtk::detail
