// The markup and menu layout: text, then a NUL, then the typed input.
#include <string.h>

#include <string>

#include "inprocess.h"
#include "display/window.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    inprocess_server();
    if (size == 0) return 0;
    int full = data[0] & 1;
    std::string all((const char *)data + 1, size - 1);
    size_t nul = all.find('\0');
    std::string text = all.substr(0, nul);
    std::string input = nul == std::string::npos ? "" : all.substr(nul + 1);
    show_string(text.c_str(), input.c_str(), full);
    show_string(text.c_str(), nullptr, !full);
    show_menu(text.c_str(), input.c_str());
    return 0;
}
