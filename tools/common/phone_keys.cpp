#include "phone_keys.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "input/keycode.h"
#include "uisvr_wire.h"

namespace {

// The server's multi-tap cycles, from the wire's definition.
const char *const TAP_CYCLES[] = UISVR_TAP_CYCLES;

// The emulated keypad, in the page's order: the key codes, and how each key
// is shown and pressed from a keyboard.
struct KeyLook {
    uint8_t code;
    const char *label;
    const char *what;  // what a key that is no digit does, or ""
    const char *keyboard, *keyboard_label;
    const char *row;
    int column;
};
const KeyLook KEYPAD[] = {
    {0x61, "Menu", "", "m", "m", "soft", 0},
    {0x62, "Mute", "", "u", "u", "soft", 1},
    {0x13, "End", "end call", "v", "v", "soft", 2},
    {0x71, "Right", "vol +", "ArrowRight", "→", "soft", 4},
    {0x72, "Left", "vol −", "ArrowLeft", "←", "soft", 3},
    {0x01, "Back", "", "Escape", "Esc", "nav", 0},
    {0x11, "OK", "choose", "Enter", "Enter", "nav", 1},
    {0x02, "Call", "send", "y", "y", "nav", 2},
    {0x12, "Clear", "erase", "Backspace", "⌫", "nav", 3},
    {0x53, "1", "", "1", "1", "digits", 0},
    {0x52, "2", "", "2", "2", "digits", 1},
    {0x51, "3", "", "3", "3", "digits", 2},
    {0x43, "4", "", "4", "4", "digits", 3},
    {0x42, "5", "", "5", "5", "digits", 4},
    {0x41, "6", "", "6", "6", "digits", 5},
    {0x33, "7", "", "7", "7", "digits", 6},
    {0x32, "8", "", "8", "8", "digits", 7},
    {0x31, "9", "", "9", "9", "digits", 8},
    {0x23, "*", "", "*", "*", "digits", 9},
    {0x22, "0", "", "0", "0", "digits", 10},
    {0x21, "#", "", "#", "#", "digits", 11},
    {KEY_FUNCTION, "Fn", "function", "f", "f", "extra", 0},
    {KEY_HOLD, "Hold", "", "h", "h", "extra", 1},
};

// The multi-tap cycle of a key symbol, or null.
const char *tap_cycle(uint8_t sym) {
    for (const char *t : TAP_CYCLES)
        if ((uint8_t)t[0] == sym) return t;
    return nullptr;
}

std::vector<PhoneKey> make_phone_keys() {
    std::vector<PhoneKey> keys;
    for (const KeyLook &l : KEYPAD) {
        const key_entry *e = corvane_entry(l.code);
        PhoneKey k{l.code, "", l.label, "", "", l.keyboard, l.keyboard_label, l.row, l.column};
        if (e && e->with_modifier) k.with_fn = std::string(1, (char)e->with_modifier);
        if (l.code == KEY_FUNCTION || l.code == KEY_HOLD) {
            // Named by what they do; the server's symbols for them are no
            // keys an application acts on.
            k.name = l.code == KEY_FUNCTION ? "fn" : "hold";
            k.role = l.code == KEY_FUNCTION ? l.what : std::to_string(HOLD_RESET_MS / 1000) + " s: factory reset";
        } else if (const char *cycle = e ? tap_cycle(e->symbol) : nullptr) {
            k.name = std::string(1, cycle[0]);
            // Its letters and signs, as printed on the key: the capitals and
            // the blank come with further taps.
            for (const char *c = cycle + 1; *c; c++)
                if (!isupper((unsigned char)*c) && *c != ' ') k.role += *c;
        } else {
            k.name = e ? std::string(1, (char)e->symbol) : "";
            k.role = k.name + (*l.what ? std::string(" · ") + l.what : "");
        }
        keys.push_back(k);
    }
    return keys;
}

}  // namespace

const std::vector<PhoneKey> phone_keys = make_phone_keys();

// By name ("S"), label ("ok", any case) or code ("0x11", "17"); nullptr if
// it is none of those, exactly.
const PhoneKey *find_key(const std::string &k) {
    if (k.empty() || k.size() > 8) return nullptr;
    // Compared as C strings below, so a NUL or any other junk must not
    // get that far: "3\0" is no name of the 3 key.
    for (unsigned char c : k)
        if (c < 0x21 || c > 0x7e) return nullptr;
    for (auto &key : phone_keys)
        if (k == key.name || strcasecmp(k.c_str(), key.label) == 0) return &key;
    // A code: decimal or 0x and hex digits, nothing else (no blank, no NUL).
    bool hex = k.size() > 2 && k[0] == '0' && (k[1] == 'x' || k[1] == 'X');
    const char *digits = hex ? "0123456789abcdefABCDEF" : "0123456789";
    if (k.find_first_not_of(digits, hex ? 2 : 0) != std::string::npos) return nullptr;
    unsigned long code = strtoul(k.c_str() + (hex ? 2 : 0), nullptr, hex ? 16 : 10);
    for (auto &key : phone_keys)
        if (key.code == code) return &key;
    return nullptr;
}

namespace {

// The taps for text, or the reason it cannot be typed: each character is
// a key tapped as often as the server's letter entry cycles to it.
std::string plan_taps(const std::string &text, bool alphabet, std::vector<Tap> *taps) {
    for (unsigned char c : text) {
        const char *row = nullptr;
        int at = -1;
        for (const char *t : TAP_CYCLES) {
            const char *p = strchr(t, c);
            if (c && p && (alphabet || p == t)) {
                row = t;
                at = (int)(p - t);
                break;
            }
        }
        if (!row) {
            char b[8];
            snprintf(b, sizeof b, c >= 0x20 && c < 0x7f ? "'%c'" : "\\x%02x", c);
            return std::string("cannot type ") + b +
                   (alphabet ? ": letter entry has 0-9, a-z, A-Z, * # + - . , ! ? : @ % & and the blank"
                             : ": digit entry has 0-9, * and # (entry=alphabet types letters)");
        }
        taps->push_back({find_key(std::string(1, row[0])), at + 1});
    }
    return "";
}

}  // namespace

std::string plan_typing(const std::string &text, const std::string &entry, bool *alphabet, std::vector<Tap> *taps,
                        const char **error) {
    const char *ignored;
    if (!error) error = &ignored;
    *alphabet = entry == "alphabet" || (entry.empty() && text.find_first_not_of("0123456789*#") != std::string::npos);
    *error = "bad text";
    if (text.empty() || text.size() > 64) return "text must be 1 to 64 characters to type";
    *error = "bad entry";
    if (!entry.empty() && entry != "alphabet" && entry != "dtmf") return "entry is dtmf (digits) or alphabet (letters)";
    *error = "cannot type";
    return plan_taps(text, *alphabet, taps);
}

