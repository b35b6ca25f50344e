// A small client library for applications of the phone's user-interface
// server. Frames in both directions are one type byte, four ASCII digits of
// payload length and the payload.
//
//   uiclient::Connection ui;
//   if (ui.connect() < 0) ...                 // $UISVR_SOCKET or "/tmp/uisvr.0"
//   ui.text("disp\n<MHello\n");
//   uiclient::Packet p;
//   while (ui.read(&p, -1) > 0)
//       if (p.type == 'K') ...                // a key symbol
//
// For an application with its own poll loop: poll fd(), call pump() when it
// is readable, then take packets with next().
#pragma once

#include <stddef.h>

#include <string>

namespace uiclient {

const char *const DEFAULT_SOCKET = "/tmp/uisvr.0";
// The socket to connect to: $UISVR_SOCKET when it is set and not empty
// (the emulator sets it for the application it starts), else DEFAULT_SOCKET.
const char *default_socket();

struct Packet {
    char type = 0;        // 'K' key symbol, 'I' typed input, 'C' menu choice
    std::string payload;  // 'K': one character; 'C': the choice number in decimal

    // The key symbol of a 'K' packet as an unsigned value (193 is the
    // release of the backspace key), or 0.
    unsigned key() const { return type == 'K' && !payload.empty() ? (unsigned char)payload[0] : 0; }
    int choice() const;  // the number of a 'C' packet, or -1
};

// Builds one frame.
std::string frame(char command, const std::string &payload);

// Reads "\n", "\t", "\\", "\xHH" and "\0" in a command-line payload.
std::string unescape(const std::string &text);

class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // 0 on success, -1 with errno set.
    int connect(const std::string &socket_path = default_socket());
    void close();
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Sends one command frame; 0 on success, -1 on failure (the connection
    // is then closed).
    int send(char command, const std::string &payload = "");

    // Screens.
    int text(const std::string &markup) { return send('T', markup); }
    int full_text(const std::string &markup) { return send('w', markup); }
    int menu(const std::string &lines) { return send('M', lines); }
    // An input prompt: masked shows typed characters as X, full hides the title bar.
    int input(const std::string &markup, bool masked = false, bool full = false);
    int input_method_alphabet() { return send('S', "ALPHABET"); }
    int input_method_dtmf() { return send('S', "DTMF"); }
    int set_input(const std::string &typed) { return send('m', typed); }
    int take_last_chars(int n) { return send('L', std::to_string(n)); }
    int submit_input() { return send('G'); }
    int menu_down(unsigned lines);

    // Icons and the whole display.
    int volume(int level);  // negative: no volume box
    int mute_icon(bool on) { return icon(2, on ? 1 : 0); }
    int call_icon(bool on) { return icon(4, on ? 1 : 0); }
    int icon(int which, int value);
    int wallpaper() { return send('W'); }
    int display_lock(bool lock) { return send('o', lock ? "lock" : "unlock"); }
    int display_on() { return send('o', "dison"); }
    int display_off() { return send('o', "disoff"); }

    // Reads what has arrived without blocking; -1 when the server closed
    // the connection or the read failed, else the number of bytes taken.
    int pump();
    // The next complete packet already read, if any.
    bool next(Packet *packet);
    // Waits up to timeout_ms (-1: as long as it takes) for a packet:
    // 1 with a packet, 0 on time-out, -1 when the connection is gone.
    int read(Packet *packet, int timeout_ms);

private:
    int fd_ = -1;
    std::string in_;
};

}  // namespace uiclient
