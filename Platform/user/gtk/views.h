// The GTK windows that stand for the desktop's modal windows, shared by the front end's parts.
// Everything here runs on the program's user-interface thread, which is also GTK's.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "kvsim/gtk_desktop.h"

namespace kvsim::user::gtk::detail {

// Hands the person's action to the modal loop's idle step; the first one of a step counts.
using Post = std::function<void(Action)>;

// The fonts the front end draws dialogs and message boxes with: the Windows typeface a
// template names is replaced by an installed one of the same kind, sized in pixels as at 96 dpi.
class Fonts {
public:
    Fonts();
    ~Fonts();
    Fonts(const Fonts&) = delete;
    Fonts& operator=(const Fonts&) = delete;

    // Dialog base units of `font` as Windows computes them: the average width of the 52
    // letters (rounded) and the height of a line (ascent plus descent).
    SIZE BaseUnits(const DialogFont& font);
    // A CSS class that draws a window's text in `font`.
    std::string CssClass(const DialogFont& font);
    // The font of message boxes (the system's message font).
    static DialogFont MessageFont();

private:
    PangoFontDescription* Describe(const DialogFont& font) const;
    GtkCssProvider* provider_;
    std::string css_;
    std::map<std::string, std::string> classes_;  // font key -> class
};

// A top-level GTK window for one window record.
class WindowView {
public:
    explicit WindowView(HWND hwnd);
    virtual ~WindowView();
    WindowView(const WindowView&) = delete;
    WindowView& operator=(const WindowView&) = delete;

    HWND Hwnd() const { return hwnd_; }
    GtkWindow* Window() const { return window_; }
    // Brings the window up to date with the record (texts, checks, enabled, focus).
    virtual void Sync() = 0;
    virtual ShownWindow Shown() const = 0;
    // A mouse click on control (or button) `id`.
    virtual void Click(int id) = 0;
    // A key the window's shortcuts turned into an action.
    virtual void OnKey(Key key) = 0;
    // The title bar's close button.
    virtual void OnClose() = 0;

    // Drawn since the last Sync.
    bool Settled() const;
    bool SavePng(const std::string& path) const;

protected:
    // Sets up the window: title bar (with the icon and, when asked, a close button), the keys
    // Enter, Escape, Tab, Shift+Tab and Space, and the close request.
    void Build(const std::string& cssClass, HICON icon, bool closeButton);
    void SetTitle(const std::string& title);
    std::string Title() const;
    void MarkSynced();

    HWND hwnd_;
    GtkWindow* window_ = nullptr;
    GtkWidget* titleLabel_ = nullptr;
    bool captionIcon_ = false;

private:
    static void OnMap(GtkWidget* widget, gpointer self);
    GdkFrameClock* clock_ = nullptr;
    gulong paintHandler_ = 0;
    unsigned paints_ = 0, paintsAtSync_ = 0;
};

std::unique_ptr<WindowView> NewDialogView(HWND hwnd, Fonts& fonts, Post post);
std::unique_ptr<WindowView> NewMessageView(HWND hwnd, const MessageBoxRecord& box, GtkWindow* owner, Fonts& fonts,
                                           Post post);

// An icon the program loaded (LoadIconW) as a texture; null for none or a predefined one.
GdkTexture* IconTexture(HICON icon);
// Draws a message box icon (MB_ICONWARNING ...) of `size` pixels.
void DrawBoxIcon(cairo_t* cr, UINT icon, int size);
std::string BoxIconName(UINT icon);

// Windows marks a mnemonic with '&' ("&&" for the character); GTK with '_'.
std::string MnemonicText(const WString& text);
// The text a widget shows: a label's, or that of the first label inside it.
std::string ShownText(GtkWidget* widget);

}  // namespace kvsim::user::gtk::detail
