// uisvr-demo: a small call application on the client library. It shows an
// idle screen, a menu, a dialling prompt that ends in "Calling ...", a
// contact name typed letter by letter, volume and mute icons, and a masked
// PIN prompt. It connects again whenever the server restarts.
//
// usage: uisvr-demo [--socket PATH | --root DIR]  (default $UISVR_SOCKET, else /tmp/uisvr.0)

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "uiclient.h"

namespace {

enum class Screen { Idle, Dial, Calling, Menu, Name, Volume, Pin, Message };

const std::vector<std::string> MENU_ITEMS = {"Call", "Contact", "Volume", "Mute", "PIN", "Lock display"};

// What each screen's keys do, in its notify bar: lines of at most 26
// characters (the small font's width), "Key: what it does", the keys by
// the names printed on them.
constexpr int HINT_WIDTH = 26;
constexpr bool fits(const char *s, int n = 0) { return *s ? n < HINT_WIDTH && fits(s + 1, n + 1) : true; }
#define HINT(text) ([] { static_assert(fits(text), "a hint line is wider than the display"); return text; }())

std::string hint(std::initializer_list<const char *> lines) {
    std::string m = "\nnotify\n";
    for (const char *l : lines) m += std::string("<S") + l + "\n";
    return m;
}

long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

class Demo {
public:
    explicit Demo(std::string socket) : socket_(std::move(socket)) {}
    void run();

private:
    void start();
    void on_packet(const uiclient::Packet &p);
    void on_key(unsigned key);
    void on_tick();

    void idle();
    void dial(const std::string &first);
    void calling(const std::string &number);
    void menu();
    void choose(int item);
    void message(const std::string &line1, const std::string &line2, int ms);
    void set_volume(int level);
    // A text screen with the icons it covers drawn again.
    void show(const std::string &markup);

    std::string socket_;
    uiclient::Connection ui_;
    Screen screen_ = Screen::Idle;
    int selected_ = 0;  // menu item, from 0
    int volume_ = 3;
    bool muted_ = false, locked_ = false;
    std::string number_;
    long deadline_ = 0;  // when the message or the call screen moves on
    long call_start_ = 0;
    int shown_minute_ = -1;
};

void Demo::start() {
    ui_.wallpaper();
    ui_.mute_icon(muted_);
    ui_.call_icon(false);
    idle();
}

void Demo::show(const std::string &markup) {
    ui_.text(markup);
    // A normal screen repaints the title bar, icons and all.
    if (muted_) ui_.mute_icon(true);
    if (screen_ == Screen::Calling) ui_.call_icon(true);
}

void Demo::idle() {
    screen_ = Screen::Idle;
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    char clock[16];
    strftime(clock, sizeof clock, "%H:%M", &tm);
    shown_minute_ = tm.tm_min;
    ui_.volume(-1);
    show(std::string("disp\n<LReady\n<M") + clock + "\n" +
         hint({HINT("0-9 or Call: dial"), HINT("Menu: options  Mute: mute"), HINT("Left/Right: volume")}));
}

void Demo::dial(const std::string &first) {
    screen_ = Screen::Dial;
    ui_.input("disp\n<MDial\n<i1\n<M\n" + hint({HINT("# or OK: call"), HINT("Clear: erase  Back: leave")}));
    if (!first.empty()) ui_.set_input(first);
}

void Demo::calling(const std::string &number) {
    screen_ = Screen::Calling;
    number_ = number;
    call_start_ = now_ms();
    deadline_ = call_start_ + 1000;
    show("disp\n<MCalling " + number + "\n" + hint({HINT("End or Back: hang up")}));
}

void Demo::menu() {
    screen_ = Screen::Menu;
    // A menu has no notify section: its hint goes first, as a screen of
    // its own, and the menu is drawn above it.
    ui_.text(hint({HINT("Left/Right: move  OK: pick"), HINT("1-6: pick  Back: leave")}));
    std::string m = "<ZMenu";
    for (size_t i = 0; i < MENU_ITEMS.size(); i++)
        m += std::string("\n<Z") + ((int)i == selected_ ? "<R" : "") + std::to_string(i + 1) + " " + MENU_ITEMS[i];
    ui_.menu(m);
    // The server's selection starts on the first item; keep it on ours, so
    // that OK reports the item shown inverse.
    if (selected_) ui_.menu_down((unsigned)selected_);
}

void Demo::message(const std::string &line1, const std::string &line2, int ms) {
    screen_ = Screen::Message;
    deadline_ = now_ms() + ms;
    show("disp\n<M" + line1 + "\n<S" + line2 + "\n" + hint({HINT("OK or Back: return")}));
}

void Demo::set_volume(int level) {
    volume_ = level < 0 ? 0 : level > 5 ? 5 : level;
    ui_.volume(volume_);
}

void Demo::choose(int item) {
    switch (item) {
    case 0:
        dial("");
        break;
    case 1:
        screen_ = Screen::Name;
        ui_.input("disp\n<MContact name\n<i1\n<S\n" +
                  hint({HINT("2-9: letters  OK: save"), HINT("Clear: erase  Back: leave")}));
        ui_.input_method_alphabet();
        break;
    case 2:
        screen_ = Screen::Volume;
        show("disp\n<MVolume\n" + hint({HINT("Left/Right: volume"), HINT("OK or Back: done")}));
        set_volume(volume_);
        break;
    case 3:
        muted_ = !muted_;
        ui_.mute_icon(muted_);
        message(muted_ ? "Muted" : "Sound on", "", 1200);
        break;
    case 4:
        screen_ = Screen::Pin;
        ui_.input("disp\n<MEnter PIN\n<i1\n<M\n" + hint({HINT("# or OK: check"), HINT("Clear: erase  Back: leave")}),
                  true);
        break;
    case 5:
        locked_ = !locked_;
        ui_.display_lock(locked_);
        message(locked_ ? "Display locked" : "Display unlocked", locked_ ? "stays lit, dimmed" : "", 1500);
        break;
    }
}

void Demo::on_key(unsigned key) {
    switch (screen_) {
    case Screen::Idle:
        if (key >= '0' && key <= '9') dial(std::string(1, (char)key));
        else if (key == 'Y') dial("");
        else if (key == 'W') menu();
        else if (key == 'w') choose(3);
        else if (key == 'r' || key == 'l') set_volume(volume_ + (key == 'r' ? 1 : -1));
        break;
    case Screen::Menu:
        if (key == 'r' || key == 'l') {
            int n = (int)MENU_ITEMS.size();
            selected_ = (selected_ + (key == 'r' ? 1 : n - 1)) % n;
            menu();
        } else if (key >= '1' && key <= '0' + MENU_ITEMS.size()) {
            selected_ = (int)(key - '1');
            choose(selected_);
        } else if (key == 'B' || key == 'W') {
            idle();
        }
        break;
    case Screen::Calling:
        if (key == 'V' || key == 'B') {
            ui_.call_icon(false);
            message("Call ended", number_, 1500);
        }
        break;
    case Screen::Volume:
        if (key == 'r' || key == 'l') set_volume(volume_ + (key == 'r' ? 1 : -1));
        else if (key == 'B' || key == 'S') idle();
        break;
    case Screen::Dial:
    case Screen::Name:
    case Screen::Pin:
        if (key == 'B') idle();
        break;
    case Screen::Message:
        if (key == 'B' || key == 'S') idle();
        break;
    }
}

void Demo::on_packet(const uiclient::Packet &p) {
    if (p.type == UISVR_PACKET_KEY) {
        on_key(p.key());
    } else if (p.type == UISVR_PACKET_CHOICE && screen_ == Screen::Menu) {
        // The title line is line 0, so choice 1 is the first item.
        int item = p.choice() - 1;
        if (item >= 0 && item < (int)MENU_ITEMS.size()) {
            selected_ = item;
            choose(item);
        }
    } else if (p.type == UISVR_PACKET_INPUT) {
        if (screen_ == Screen::Dial) calling(p.payload);
        else if (screen_ == Screen::Name) message("Saved", p.payload, 2000);
        else if (screen_ == Screen::Pin) message(p.payload == "1234" ? "PIN accepted" : "Wrong PIN", "", 1500);
    }
}

void Demo::on_tick() {
    long now = now_ms();
    if (screen_ == Screen::Message && now >= deadline_) {
        idle();
    } else if (screen_ == Screen::Calling && now >= deadline_) {
        long s = (now - call_start_) / 1000;
        char t[48];
        snprintf(t, sizeof t, "%02ld:%02ld", s / 60 % 100, s % 60);
        show("disp\n<MCalling " + number_ + "\n<M" + t + "\n" + hint({HINT("End or Back: hang up")}));
        deadline_ += 1000;
    } else if (screen_ == Screen::Idle) {
        time_t tt = time(nullptr);
        struct tm tm;
        localtime_r(&tt, &tm);
        if (tm.tm_min != shown_minute_) idle();
    }
}

void Demo::run() {
    bool said = false;
    for (;;) {
        if (!ui_.connected()) {
            if (ui_.connect(socket_) < 0) {
                if (!said) printf("uisvr-demo: waiting for the server on %s\n", socket_.c_str());
                said = true;
                usleep(500000);
                continue;
            }
            printf("uisvr-demo: connected\n");
            said = false;
            screen_ = Screen::Idle;
            start();
        }
        uiclient::Packet p;
        int r = ui_.read(&p, 250);
        if (r > 0) on_packet(p);
        if (r < 0) {
            printf("uisvr-demo: the server went away\n");
            ui_.close();
            continue;
        }
        on_tick();
    }
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The library's default: $UISVR_SOCKET (the emulator sets it), else /tmp/uisvr.0.
    const char *env = getenv(UISVR_SOCKET_ENV);
    std::string socket = env && *env ? env : uiclient::DEFAULT_SOCKET;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--socket" && i + 1 < argc) {
            socket = argv[++i];
        } else if (a == "--root" && i + 1 < argc) {
            socket = std::string(argv[++i]) + UISVR_SOCKET_PATH;
        } else {
            fprintf(stderr, "usage: %s [--socket PATH | --root DIR]\n", argv[0]);
            return a == "--help" ? 0 : 2;
        }
    }
    Demo(socket).run();
}
