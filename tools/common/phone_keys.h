// The emulated phone's keys, as the emulator's API, its page and the
// scenario runner know them: what the server makes of each key (from the
// server's own key map and the wire's multi-tap cycles), how the page shows
// it, and the taps that type a text.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// A key of the keypad the server translates for: what the server makes of
// it comes from the server's key map and the wire's multi-tap cycles, the
// rest is how the emulated phone shows it.
struct PhoneKey {
    uint8_t code;          // press code; the release is code | KEY_RELEASE
    std::string name;      // the symbol the server makes of it, or "fn", "hold"
    const char *label;     // what is printed on it; in lower case also a name for the API
    std::string role;      // what it does, or its letters
    std::string with_fn;   // the symbol with the function key, or ""
    const char *keyboard;  // the keyboard key (KeyboardEvent.key) that presses it
    const char *keyboard_label;
    const char *row;       // where the page shows it: the row, and its place in it
    int column;
};
extern const std::vector<PhoneKey> phone_keys;

// One character typed: the key and how often it is tapped.
struct Tap {
    const PhoneKey *key;
    int times;
};

// By name ("S"), label ("ok", any case) or code ("0x11", "17"); nullptr if
// it is none of those, exactly.
const PhoneKey *find_key(const std::string &k);

// The taps that type text with the entry given ("dtmf", "alphabet", or ""
// for digits when the text has only those): "" when it can be typed, else
// the reason, with the API's name for the error in *error.
std::string plan_typing(const std::string &text, const std::string &entry, bool *alphabet, std::vector<Tap> *taps,
                        const char **error = nullptr);

