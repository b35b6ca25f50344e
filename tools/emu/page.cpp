// The emulated phone's page: the display as the panel shows it, painted
// from the frames the emulator streams, and a keypad whose keys (and the
// keyboard keys printed on them) send a key's press and release.
//
// It is written as page.html, page.css and page.js, which the program
// carries (cmake/embed.cmake), and served as one document: the style sheet
// and the script stand in place of the tags that name them, so the browser
// asks once, and front-end tools see three ordinary files.

#include <algorithm>
#include <string>

#include "api.h"
#include "input/keycode.h"

extern const char embedded_page_html[], embedded_page_css[], embedded_page_js[];

namespace {

// "@NAME@" in the page becomes what.
void fill(std::string *page, const std::string &name, const std::string &what) {
    // The @ signs are part of the search because the bare name can occur in the script as well: in
    // "const HOLD_RESET_MS = @HOLD_RESET_MS@;" a search without them would stop at the constant's
    // own name and leave the placeholder standing.
    size_t at = page->find("@" + name + "@");
    // The 2 covers both @ signs: for KEY_ROWS, 8 + 2 = 10 characters are replaced. Only the first
    // placeholder of a name is filled, so the page may use each name once. A name the page lacks
    // changes nothing; without the test, replace() would throw out_of_range for npos.
    if (at != std::string::npos) page->replace(at, name.size() + 2, what);
}

// The line that is tag in the page becomes open, the text and close.
void put_in_place(std::string *page, const std::string &tag, const std::string &open, const std::string &text,
                  const std::string &close) {
    size_t at = page->find(tag + "\n");
    if (at != std::string::npos) page->replace(at, tag.size() + 1, open + "\n" + text + close + "\n");
}

// The style sheet's lines, indented as the page's head holds them.
std::string indented(const std::string &text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        if (end - at > 1) out += "  ";
        out.append(text, at, end - at);
        at = end;
    }
    return out;
}

}  // namespace

const std::string &page_html() {
    static const std::string page = [] {
        // Rows in the order of the keys' table, each key at its column.
        Json rows = Json::object();
        std::vector<const PhoneKey *> keys;
        for (auto &k : phone_keys) keys.push_back(&k);
        std::stable_sort(keys.begin(), keys.end(), [](auto *a, auto *b) { return a->column < b->column; });
        for (auto &k : phone_keys)
            if (!rows.contains(k.row)) rows[k.row] = Json::array();
        for (auto *k : keys) rows[k->row].push_back(k->name);
        std::string script = embedded_page_js;
        fill(&script, "KEY_ROWS", json_text(rows));
        fill(&script, "HOLD_RESET_MS", std::to_string(HOLD_RESET_MS));
        std::string p = embedded_page_html;
        put_in_place(&p, "<link rel=\"stylesheet\" href=\"page.css\">", "<style>", indented(embedded_page_css),
                     "</style>");
        put_in_place(&p, "<script src=\"page.js\"></script>", "<script>", script, "</script>");
        return p;
    }();
    return page;
}
