/*
 * Turns a binary dialog template, classic or extended, into a DialogTemplate with its items. A
 * bounds-checked cursor reads the fields strictly in stored order, and its failure flag stays set
 * once a read runs short, so the parser can read on and test it later. When parsing fails, the
 * output may already be partly filled.
 */
#include "dialog_template.h"

#include <cstring>

namespace kvsim::user::detail {
namespace {

class Reader {
public:
    Reader(const BYTE* data, size_t size) : data_(data), size_(size) {}
    bool ok() const { return ok_; }
    template <typename T>
    T Get() {
        T v{};
        // Subtracting avoids the overflow that adding to pos_ could cause. Align4 can leave pos_
        // beyond size_, but it then clears ok_, which is tested first.
        if (!ok_ || size_ - pos_ < sizeof(T)) {
            ok_ = false;
            return v;
        }
        std::memcpy(&v, data_ + pos_, sizeof(T));
        pos_ += sizeof(T);
        return v;
    }
    void Align4() {
        // Rounds the offset from the start of the data, not the address: 18 becomes 20, and 20
        // stays.
        pos_ = (pos_ + 3) & ~size_t(3);
        if (pos_ > size_) ok_ = false;
    }
    void Skip(size_t n) {
        if (size_ - pos_ < n) ok_ = false;
        else pos_ += n;
    }
    WString String() {
        WString s;
        for (;;) {
            WORD c = Get<WORD>();
            // A failed read also ends the loop, so an unterminated string can't run on.
            if (!ok_ || c == 0) return s;
            s.push_back(static_cast<char16_t>(c));
        }
    }
    // A name that is either absent (0), an ordinal (0xFFFF, id) or a string.
    void NameOrOrdinal(WString& name, WORD& id) {
        WORD first = Get<WORD>();
        if (first == 0 || !ok_) return;
        if (first == 0xFFFF) {
            id = Get<WORD>();
            return;
        }
        // The word already read was the string's first character, so it is put back ahead of the
        // rest.
        name.push_back(static_cast<char16_t>(first));
        name += String();
    }

private:
    const BYTE* data_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace

bool ParseDialogTemplate(const BYTE* data, size_t size, DialogTemplate& out) {
    if (!data) return false;
    Reader r(data, size);
    WORD count;
    WORD head[2];
    std::memcpy(head, data, size >= 4 ? 4 : 0);
    // The size test comes first because head is left unset when fewer than 4 bytes exist.
    out.extended = size >= 4 && head[0] == 1 && head[1] == 0xFFFF;
    if (out.extended) {
        r.Get<WORD>();
        r.Get<WORD>();
        r.Get<DWORD>();  // help ID
        out.exStyle = r.Get<DWORD>();
        out.style = r.Get<DWORD>();
    } else {
        // The classic layout stores the two styles in the opposite order to the extended one.
        out.style = r.Get<DWORD>();
        out.exStyle = r.Get<DWORD>();
    }
    count = r.Get<WORD>();
    out.x = r.Get<short>();
    out.y = r.Get<short>();
    out.cx = r.Get<short>();
    out.cy = r.Get<short>();
    WORD ordinal = 0;
    r.NameOrOrdinal(out.menu, ordinal);
    r.NameOrOrdinal(out.className, ordinal);
    out.title = r.String();
    if (out.style & DS_SETFONT) {
        out.pointSize = r.Get<WORD>();
        if (out.extended) {
            out.weight = r.Get<WORD>();
            out.italic = r.Get<BYTE>();
            out.charset = r.Get<BYTE>();
        }
        out.typeface = r.String();
    }
    for (WORD i = 0; i < count && r.ok(); ++i) {
        r.Align4();
        DialogItem item;
        if (out.extended) {
            item.helpId = r.Get<DWORD>();
            item.exStyle = r.Get<DWORD>();
            item.style = r.Get<DWORD>();
        } else {
            item.style = r.Get<DWORD>();
            item.exStyle = r.Get<DWORD>();
        }
        item.x = r.Get<short>();
        item.y = r.Get<short>();
        item.cx = r.Get<short>();
        item.cy = r.Get<short>();
        // The ID is 32 bits wide in the extended layout and 16 in the classic; reading the wrong
        // width would shift every later field.
        item.id = out.extended ? r.Get<DWORD>() : r.Get<WORD>();
        r.NameOrOrdinal(item.className, item.classAtom);
        r.NameOrOrdinal(item.title, item.titleId);
        WORD extra = r.Get<WORD>();
        r.Skip(extra);
        // Without a class string, only ordinals 0x80 to 0x85 are accepted, and any other rejects
        // the whole template.
        if (item.className.empty() && (item.classAtom < 0x80 || item.classAtom > 0x85)) return false;
        out.items.push_back(std::move(item));
    }
    return r.ok();
}

}  // namespace kvsim::user::detail
