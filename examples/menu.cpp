// menu: a menu whose selection follows Left and Right. The server leaves
// that to the application: it shows the selected line inverse ("<R") and
// moves the server's selection there ('t'), so that OK reports that line.
//
//   c++ -std=c++17 -o menu menu.cpp $(pkg-config --cflags --libs uiclient)
//   ./menu [SOCKET]          (default: $UISVR_SOCKET, else /tmp/uisvr.0)

#include <stdio.h>

#include <string>
#include <vector>

#include <uiclient.h>

namespace {

const std::vector<std::string> ITEMS = {"Call log", "Contacts", "Settings"};

void show(uiclient::Connection &ui, size_t selected) {
    std::string m = "<ZMain menu";  // line 0, the title
    for (size_t i = 0; i < ITEMS.size(); i++)
        m += "\n<Z" + std::string(i == selected ? "<R" : "") + std::to_string(i + 1) + " " + ITEMS[i];
    ui.menu(m);  // the server's selection starts on line 1
    if (selected) ui.menu_down((unsigned)selected);
}

}  // namespace

int main(int argc, char **argv) {
    uiclient::Connection ui;
    if (ui.connect(argc > 1 ? argv[1] : nullptr) < 0) {
        perror("menu: cannot connect to the server");
        return 1;
    }
    size_t selected = 0;
    show(ui, selected);
    printf("menu: shown\n");
    fflush(stdout);
    uiclient::Packet p;
    while (ui.read(&p, -1) > 0) {
        if (p.key() == UISVR_KEY_RIGHT || p.key() == UISVR_KEY_LEFT) {
            selected = (selected + (p.key() == UISVR_KEY_RIGHT ? 1 : ITEMS.size() - 1)) % ITEMS.size();
            show(ui, selected);
        } else if (p.key() == UISVR_KEY_BACK) {
            return 1;
        } else if (p.type == UISVR_PACKET_CHOICE) {
            size_t line = (size_t)p.choice();  // the title is line 0
            if (line >= 1 && line <= ITEMS.size()) {
                printf("chose %s\n", ITEMS[line - 1].c_str());
                return 0;
            }
        }
    }
    perror("menu: the server went away");
    return 1;
}
