// Parser of in-memory dialog templates, both the DIALOGEX form (DLGTEMPLATEEX) and the
// older DIALOG form (DLGTEMPLATE), bounded by the template's size.
#pragma once

#include <vector>

#include "kvsim/user.h"

namespace kvsim::user::detail {

struct DialogItem {
    DWORD helpId = 0, style = 0, exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    DWORD id = 0;
    WORD classAtom = 0;     // 0x80 Button ... 0x85 ComboBox, 0 when named
    WString className;
    WString title;
    WORD titleId = 0;       // title given as an ordinal (an icon's resource ID)
};

struct DialogTemplate {
    bool extended = false;
    DWORD style = 0, exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    WString menu, className, title;
    WORD pointSize = 0, weight = 0;
    BYTE italic = 0, charset = 0;
    WString typeface;
    std::vector<DialogItem> items;
};

// False when the bytes are not a well-formed template.
bool ParseDialogTemplate(const BYTE* data, size_t size, DialogTemplate& out);

}  // namespace kvsim::user::detail
