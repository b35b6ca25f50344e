/* The client library for applications of the phone's user-interface
 * server uisvr, in C (C99 and later, and C++).
 *
 * Frames go both ways as one code byte, four ASCII digits of payload
 * length and the payload: commands to the server, packets back ('K' a key
 * symbol, 'I' typed text, 'C' a menu choice). PROTOCOL.md describes them
 * all (docs/ in the source, /usr/share/doc/uisvr-dev/ installed), and
 * uiclient(3) this library. Texts are the display's bytes, code page 437
 * ("M\x81ller" draws the name with its u umlaut), not UTF-8.
 *
 *   struct uiclient *ui = uiclient_open(NULL);    // $UISVR_SOCKET or /tmp/uisvr.0
 *   struct uiclient_packet p;
 *   uiclient_text(ui, "disp\n<MHello\n");
 *   while (uiclient_read(ui, &p, -1) > 0)
 *       if (p.type == 'K') ...                    // p.payload[0], a key symbol
 *   uiclient_close(ui);
 *
 * An application with a poll loop of its own polls uiclient_fd() for
 * POLLIN, calls uiclient_pump() when it is readable, then uiclient_next()
 * until that gives 0.
 *
 * Every function that can fail returns -1 and sets errno; a connection
 * argument that is NULL gives EINVAL. A connection belongs to one thread
 * at a time; the library keeps no other state. Nothing on the read path
 * allocates memory once a connection is open.
 *
 * Sending waits until the whole frame is in the socket. The server reads
 * no commands from a client while packets wait for it, so an application
 * that sends a lot reads its packets in between. The descriptor is
 * blocking; leave it so (reads never wait on it).
 *
 * In C++ the same header also gives uiclient::Connection, a thin layer
 * over these functions with std::string payloads. The namespace uiclient
 * holds it, so there the connection's type is called uiclient::Handle;
 * uiclient_handle names it in both languages. */
#ifndef UICLIENT_H
#define UICLIENT_H

#include <stddef.h>
#include <sys/types.h>

#include "uisvr_wire.h"

#ifdef __cplusplus
namespace uiclient {
struct Handle;
}
typedef uiclient::Handle uiclient_handle;
extern "C" {
#else
/* Opaque. */
typedef struct uiclient uiclient_handle;
#endif

/* Where the server listens; UISVR_SOCKET in the environment names another
 * place. uisvr_wire.h has the codes, symbols and limits of the wire. */
#define UICLIENT_DEFAULT_SOCKET UISVR_SOCKET_PATH
/* A frame: the code, four digits of length, then at most 9999 bytes. */
#define UICLIENT_HEADER_SIZE UISVR_HEADER_SIZE
#define UICLIENT_PAYLOAD_MAX UISVR_PAYLOAD_MAX
#define UICLIENT_FRAME_MAX (UICLIENT_HEADER_SIZE + UICLIENT_PAYLOAD_MAX)

struct uiclient_packet {
    int type;            /* 'K', 'I' or 'C' (0-255) */
    size_t len;          /* payload bytes */
    const char *payload; /* from uiclient_next() and uiclient_read(): followed
                            by a NUL, valid until the next call on the
                            connection; from uiclient_frame_decode(): in the
                            buffer decoded, not terminated */
};

/* --- connecting ---------------------------------------------------------- */

/* Connects to the server at path: NULL means $UISVR_SOCKET when that is set
 * and not empty, otherwise UICLIENT_DEFAULT_SOCKET. NULL on failure, errno:
 * ENAMETOOLONG (path too long for a socket address), ENOMEM, or what
 * socket(2) and connect(2) give (ENOENT: no socket there; ECONNREFUSED:
 * no server listening on it; EACCES: not in the socket's group). */
uiclient_handle *uiclient_open(const char *path);
/* Closes the connection and frees it; NULL does nothing. The server then
 * shows the screen of the newest connection still open. */
void uiclient_close(uiclient_handle *c);
/* The socket, for poll(2): readable when packets (or the end) arrive. -1
 * for NULL. */
int uiclient_fd(const uiclient_handle *c);

/* --- commands: 0 once the frame is sent, -1 with errno ------------------ */

/* Any command: code (0-255) and len bytes of payload (payload may be NULL
 * when len is 0). EINVAL: NULL connection, code outside 0-255, or NULL
 * payload with len > 0. EMSGSIZE: len > UICLIENT_PAYLOAD_MAX; nothing is
 * sent. EPIPE: the server has closed the connection. Others as send(2);
 * after a failure part way through a frame the connection is out of step,
 * and every later send fails with EPIPE. */
int uiclient_send(uiclient_handle *c, int code, const void *payload, size_t len);

/* The commands below take NUL-terminated texts (EINVAL for NULL) and fail
 * as uiclient_send() does. */

/* A text screen ('T'), or the whole display without the title bar ('w'). */
int uiclient_text(uiclient_handle *c, const char *markup);
int uiclient_full_text(uiclient_handle *c, const char *markup);
/* A menu ('M'): lines separated by "\n", the first one the title. */
int uiclient_menu(uiclient_handle *c, const char *lines);
/* Moves the menu selection down that many lines ('t'). */
int uiclient_menu_down(uiclient_handle *c, unsigned lines);

/* An input prompt: 'i', with UICLIENT_MASKED 'p' (typed characters show as
 * X), with UICLIENT_FULL 'I' or 'P' (no title bar). EINVAL for other flag
 * bits. Every new prompt starts with DTMF entry. */
#define UICLIENT_MASKED 1
#define UICLIENT_FULL 2
int uiclient_input(uiclient_handle *c, const char *markup, int flags);
/* Digits ('S' "DTMF") or multi-tap letters ('S' "ALPHABET"), for the
 * prompt shown last; EINVAL for other methods. */
#define UICLIENT_DTMF 1
#define UICLIENT_ALPHABET 2
int uiclient_input_method(uiclient_handle *c, int method);
/* Typed text as if the user had typed it ('m'). */
int uiclient_set_input(uiclient_handle *c, const char *typed);
/* The last n characters of the prompt become the typed text ('L'; the
 * server takes 1 to 59). */
int uiclient_take_last_chars(uiclient_handle *c, int n);
/* Sends what has been typed back as an 'I' packet ('G'). */
int uiclient_submit_input(uiclient_handle *c);

/* Status icons ('B'): which and value 0-255 each, else EINVAL. */
int uiclient_icon(uiclient_handle *c, int which, int value);
/* The volume box at level 0-5 (above 5 as 5); negative removes it. */
int uiclient_volume(uiclient_handle *c, int level);
int uiclient_mute_icon(uiclient_handle *c, int on);
int uiclient_call_icon(uiclient_handle *c, int on);
/* Loads the wallpaper picture ('W'); it shows with the next screen. */
int uiclient_wallpaper(uiclient_handle *c);
/* Display power ('o'): a locked display stays lit (dimmed) when idle. */
int uiclient_display_lock(uiclient_handle *c, int lock);
int uiclient_display_on(uiclient_handle *c);
int uiclient_display_off(uiclient_handle *c);

/* --- packets ------------------------------------------------------------- */

/* Takes what has arrived without waiting. The number of bytes taken (0:
 * none were there, or the buffer is full of whole packets: take them with
 * uiclient_next()), or -1: ECONNRESET once the server has closed the
 * connection and every byte before the end has been taken, or what
 * recv(2) gave. Packets already taken stay available to uiclient_next(). */
int uiclient_pump(uiclient_handle *c);
/* The next whole packet taken by uiclient_pump(): 1 with *p filled in, 0
 * when there is none yet, -1 with EPROTO when the bytes from the server
 * are no packet (a length that is not four digits): nothing after them can
 * be read, and the connection should be closed. */
int uiclient_next(uiclient_handle *c, struct uiclient_packet *p);
/* Waits up to timeout_ms milliseconds (-1: without end) for a packet: 1
 * with *p filled in, 0 when the time has passed, -1 with errno as
 * uiclient_pump() and uiclient_next() give, or as poll(2) does. */
int uiclient_read(uiclient_handle *c, struct uiclient_packet *p, int timeout_ms);

/* The key symbol of a 'K' packet (0-255; 193 is the release of the Clear
 * key), or -1 for any other packet. */
int uiclient_key(const struct uiclient_packet *p);
/* The line number of a 'C' packet (the menu's title is line 0), or -1 for
 * any other packet. */
int uiclient_choice(const struct uiclient_packet *p);

/* --- the frame codec, for those who do their own I/O --------------------- */

/* Writes a frame's header: code and the length as four digits, no NUL.
 * UICLIENT_HEADER_SIZE, or -1: EINVAL (code outside 0-255), EMSGSIZE. */
int uiclient_frame_header(char out[UICLIENT_HEADER_SIZE], int code, size_t len);
/* Writes a whole frame into out (size bytes): its length, or -1: EINVAL,
 * EMSGSIZE, ENOBUFS (out is too small). */
ssize_t uiclient_frame_encode(void *out, size_t size, int code, const void *payload, size_t len);
/* Reads one frame from the n bytes at buf: its length once it is whole,
 * with *p pointing into buf; 0 while more bytes are needed; -1 with EPROTO
 * when the length field holds anything but digits. */
ssize_t uiclient_frame_decode(const void *buf, size_t n, struct uiclient_packet *p);

#ifdef __cplusplus
}  /* extern "C" */

/* ------------------------------------------------------------------------
 * C++: the same library with std::string payloads.
 *
 *   uiclient::Connection ui;
 *   if (ui.connect() < 0) ...                 // as uiclient_open(NULL)
 *   ui.text("disp\n<MHello\n");
 *   uiclient::Packet p;
 *   while (ui.read(&p, -1) > 0)
 *       if (p.type == 'K') ...                // a key symbol
 */
#include <ctype.h>
#include <errno.h>

#include <string>

namespace uiclient {

const char *const DEFAULT_SOCKET = UICLIENT_DEFAULT_SOCKET;

struct Packet {
    char type = 0;        // 'K' key symbol, 'I' typed input, 'C' menu choice
    std::string payload;  // 'K': one character; 'C': the choice number in decimal

    // The key symbol of a 'K' packet as an unsigned value, or 0.
    unsigned key() const { return type == UISVR_PACKET_KEY && !payload.empty() ? (unsigned char)payload[0] : 0; }
    // The number of a 'C' packet, or -1.
    int choice() const {
        uiclient_packet p = {(unsigned char)type, payload.size(), payload.c_str()};
        return uiclient_choice(&p);
    }
};

// One frame; empty when the payload is longer than a frame carries.
inline std::string frame(char command, const std::string &payload) {
    char head[UICLIENT_HEADER_SIZE];
    if (uiclient_frame_header(head, (unsigned char)command, payload.size()) < 0) return std::string();
    return std::string(head, sizeof head) + payload;
}

// Reads "\n", "\t", "\r", "\\", "\xHH" and "\0" in a command-line payload.
inline std::string unescape(const std::string &t) {
    std::string out;
    for (size_t i = 0; i < t.size(); i++) {
        if (t[i] != '\\' || i + 1 == t.size()) {
            out += t[i];
            continue;
        }
        char c = t[++i];
        switch (c) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '0': out += '\0'; break;
        case 'x': {
            int v = 0, digits = 0;
            while (digits < 2 && i + 1 < t.size() && isxdigit((unsigned char)t[i + 1])) {
                char h = t[++i];
                v = v * 16 + (isdigit((unsigned char)h) ? h - '0' : (tolower(h) - 'a' + 10));
                digits++;
            }
            if (digits) out += (char)v;
            else out += "\\x";
            break;
        }
        default: out += c; break;
        }
    }
    return out;
}

// A connection; every call returns what the C function of the same name
// does, and -1 with ENOTCONN while it is not connected.
class Connection {
public:
    Connection() = default;
    ~Connection() { close(); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // 0, or -1 with errno; nullptr as uiclient_open(NULL).
    int connect(const char *socket_path = nullptr) {
        close();
        c_ = uiclient_open(socket_path);
        return c_ ? 0 : -1;
    }
    int connect(const std::string &socket_path) { return connect(socket_path.c_str()); }
    void close() {
        uiclient_close(c_);
        c_ = nullptr;
    }
    bool connected() const { return c_ != nullptr; }
    int fd() const { return uiclient_fd(c_); }

    int send(char command, const std::string &payload = std::string()) {
        return c_ ? uiclient_send(c_, (unsigned char)command, payload.data(), payload.size()) : not_connected();
    }

    // Screens.
    int text(const std::string &markup) { return send(UISVR_CMD_TEXT, markup); }
    int full_text(const std::string &markup) { return send(UISVR_CMD_FULL_TEXT, markup); }
    int menu(const std::string &lines) { return send(UISVR_CMD_MENU, lines); }
    int menu_down(unsigned lines) { return c_ ? uiclient_menu_down(c_, lines) : not_connected(); }
    // An input prompt: masked shows typed characters as X, full hides the title bar.
    int input(const std::string &markup, bool masked = false, bool full = false) {
        return send(full ? (masked ? UISVR_CMD_FULL_INPUT_MASKED : UISVR_CMD_FULL_INPUT)
                         : (masked ? UISVR_CMD_INPUT_MASKED : UISVR_CMD_INPUT),
                    markup);
    }
    int input_method_alphabet() { return send(UISVR_CMD_INPUT_METHOD, UISVR_METHOD_ALPHABET); }
    int input_method_dtmf() { return send(UISVR_CMD_INPUT_METHOD, UISVR_METHOD_DTMF); }
    int set_input(const std::string &typed) { return send(UISVR_CMD_SET_INPUT, typed); }
    int take_last_chars(int n) { return c_ ? uiclient_take_last_chars(c_, n) : not_connected(); }
    int submit_input() { return send(UISVR_CMD_SUBMIT); }

    // Icons and the whole display.
    int volume(int level) { return c_ ? uiclient_volume(c_, level) : not_connected(); }  // negative: no box
    int mute_icon(bool on) { return c_ ? uiclient_mute_icon(c_, on) : not_connected(); }
    int call_icon(bool on) { return c_ ? uiclient_call_icon(c_, on) : not_connected(); }
    int icon(int which, int value) { return c_ ? uiclient_icon(c_, which, value) : not_connected(); }
    int wallpaper() { return send(UISVR_CMD_WALLPAPER); }
    int display_lock(bool lock) { return c_ ? uiclient_display_lock(c_, lock) : not_connected(); }
    int display_on() { return c_ ? uiclient_display_on(c_) : not_connected(); }
    int display_off() { return c_ ? uiclient_display_off(c_) : not_connected(); }

    // What has arrived, without waiting: bytes taken, or -1 once the
    // server has closed the connection or a read failed.
    int pump() { return c_ ? uiclient_pump(c_) : not_connected(); }
    // The next whole packet already taken, if any.
    bool next(Packet *packet) {
        uiclient_packet p;
        if (!c_ || uiclient_next(c_, &p) != 1) return false;
        take(p, packet);
        return true;
    }
    // Waits up to timeout_ms (-1: as long as it takes) for a packet: 1
    // with a packet, 0 on time-out, -1 when the connection is gone.
    int read(Packet *packet, int timeout_ms) {
        uiclient_packet p;
        int r = c_ ? uiclient_read(c_, &p, timeout_ms) : not_connected();
        if (r == 1) take(p, packet);
        return r;
    }

private:
    static int not_connected() {
        errno = ENOTCONN;
        return -1;
    }
    static void take(const uiclient_packet &p, Packet *packet) {
        packet->type = (char)p.type;
        packet->payload.assign(p.payload, p.len);
    }
    Handle *c_ = nullptr;
};

}  // namespace uiclient
#endif /* __cplusplus */

#endif /* UICLIENT_H */
