/* The wire between the user-interface server uisvr and its clients: where
 * the server listens, the frames both ways with their codes and limits, the
 * screen modes, the key symbols and multi-tap cycles that packets carry, and
 * the pictures the server reads. The server, the client library and the
 * tools all take these from here; docs/PROTOCOL.md describes them, and a
 * test holds its tables to this file.
 *
 * C (C99 and later) and C++, macros only, so that it costs nothing to
 * include. Installed beside uiclient.h, which includes it. */
#ifndef UISVR_WIRE_H
#define UISVR_WIRE_H

/* --- connecting ---------------------------------------------------------- */

/* The local stream socket the server listens on. */
#define UISVR_SOCKET_PATH "/tmp/uisvr.0"
/* The environment variable in which clients and tools find another one. */
#define UISVR_SOCKET_ENV "UISVR_SOCKET"
/* Connections open at once; a newcomer beyond them takes the place of the
 * one idle longest. */
#define UISVR_CONN_MAX 64

/* --- frames -------------------------------------------------------------- */

/* Both ways: one code byte, the payload's length in ASCII decimal digits,
 * then the payload. */
#define UISVR_LENGTH_DIGITS 4
#define UISVR_HEADER_SIZE (1 + UISVR_LENGTH_DIGITS)
/* What four digits can say: the longest payload of a command. */
#define UISVR_PAYLOAD_MAX 9999
/* The longest payload of a packet from the server. */
#define UISVR_PACKET_PAYLOAD_MAX 4089
/* How long the server waits for the rest of a frame after its code byte
 * before it runs the command with what came. */
#define UISVR_FRAME_WAIT_MS 1000
/* Packets waiting for one connection; newer ones are dropped. */
#define UISVR_QUEUE_MAX 256

/* --- commands, client to server ------------------------------------------ */

#define UISVR_CMD_MENU 'M'               /* menu lines; mode 1 */
#define UISVR_CMD_TEXT 'T'               /* markup; mode 2 */
#define UISVR_CMD_FULL_TEXT 'w'          /* markup, no title bar; mode 8 */
#define UISVR_CMD_INPUT 'i'              /* a prompt; mode 4 */
#define UISVR_CMD_INPUT_MASKED 'p'       /* typed characters as X; mode 5 */
#define UISVR_CMD_FULL_INPUT 'I'         /* no title bar; mode 6 */
#define UISVR_CMD_FULL_INPUT_MASKED 'P'  /* both; mode 7 */
#define UISVR_CMD_INPUT_METHOD 'S'       /* UISVR_METHOD_DTMF or _ALPHABET */
#define UISVR_CMD_SET_INPUT 'm'          /* the typed text */
#define UISVR_CMD_TAKE_LAST 'L'          /* the prompt's last n characters typed */
#define UISVR_CMD_SUBMIT 'G'             /* the typed text back as 'I' */
#define UISVR_CMD_MENU_DOWN 't'          /* the menu selection n lines down, n in hex */
#define UISVR_CMD_ICON 'B'               /* two bytes: UISVR_ICON_*, value */
#define UISVR_CMD_WALLPAPER 'W'          /* UISVR_ICON_WALLPAPER_BMP as background */
#define UISVR_CMD_POWER 'o'              /* UISVR_POWER_* */

/* Every command, for those that walk them all: an initializer,
 * const char codes[] = UISVR_CMD_CODES (no NUL at its end). */
#define UISVR_CMD_CODES                                                                                 \
    {                                                                                                   \
        UISVR_CMD_MENU, UISVR_CMD_TEXT, UISVR_CMD_FULL_TEXT, UISVR_CMD_INPUT, UISVR_CMD_INPUT_MASKED,   \
            UISVR_CMD_FULL_INPUT, UISVR_CMD_FULL_INPUT_MASKED, UISVR_CMD_SET_INPUT, UISVR_CMD_TAKE_LAST, \
            UISVR_CMD_INPUT_METHOD, UISVR_CMD_SUBMIT, UISVR_CMD_MENU_DOWN, UISVR_CMD_POWER,             \
            UISVR_CMD_ICON, UISVR_CMD_WALLPAPER                                                         \
    }

/* The words of 'S' (exactly so) and of 'o' (any letter case). */
#define UISVR_METHOD_DTMF "DTMF"
#define UISVR_METHOD_ALPHABET "ALPHABET"
#define UISVR_POWER_LOCK "lock"
#define UISVR_POWER_UNLOCK "unlock"
#define UISVR_POWER_ON "dison"
#define UISVR_POWER_OFF "disoff"

/* The icon byte of 'B'. Mute and call: value 1 on, any other off; volume:
 * the level as a signed byte, negative for none. */
#define UISVR_ICON_MUTE 2
#define UISVR_ICON_VOLUME 3
#define UISVR_ICON_CALL 4

/* The counts of 'L' that it takes, and how much text 'm' keeps. */
#define UISVR_TAKE_LAST_MAX 59
#define UISVR_SET_INPUT_MAX 187

/* --- packets, server to client ------------------------------------------- */

#define UISVR_PACKET_KEY 'K'     /* one key symbol */
#define UISVR_PACKET_INPUT 'I'   /* the typed text, never empty */
#define UISVR_PACKET_CHOICE 'C'  /* the menu line chosen, in decimal; the title is 0 */

/* --- screen modes, set by the screen commands ---------------------------- */

#define UISVR_MODE_NONE 0
#define UISVR_MODE_MENU 1
#define UISVR_MODE_TEXT 2
#define UISVR_MODE_INPUT 4
#define UISVR_MODE_INPUT_MASKED 5
#define UISVR_MODE_FULL_INPUT 6
#define UISVR_MODE_FULL_INPUT_MASKED 7
#define UISVR_MODE_FULL_TEXT 8

/* --- key symbols, the payload of 'K' ------------------------------------- */

#define UISVR_KEY_OK 'S'
#define UISVR_KEY_OK_RELEASE 'A'
#define UISVR_KEY_BACK 'B'
#define UISVR_KEY_BACK_RELEASE 'b'
#define UISVR_KEY_CALL 'Y'
#define UISVR_KEY_CALL_RELEASE 'Z'
#define UISVR_KEY_CLEAR 'C'
#define UISVR_KEY_CLEAR_RELEASE 193
#define UISVR_KEY_END 'V'
#define UISVR_KEY_MENU 'W'
#define UISVR_KEY_MUTE 'w'
#define UISVR_KEY_LEFT 'l'
#define UISVR_KEY_RIGHT 'r'
#define UISVR_KEY_FN 'z'
#define UISVR_KEY_HOLD 'h'
/* The digits, '*' and '#' are their own symbols. With Fn, for 1 to 9 and
 * 0, they are these; '*' stays; '#' gives UISVR_KEY_FN_HASH, which goes to
 * the first connection rather than the foreground. */
#define UISVR_KEY_FN_1 'G'
#define UISVR_KEY_FN_2 'g'
#define UISVR_KEY_FN_3 's'
#define UISVR_KEY_FN_4 'M'
#define UISVR_KEY_FN_5 'L'
#define UISVR_KEY_FN_6 'E'
#define UISVR_KEY_FN_7 'q'
#define UISVR_KEY_FN_8 'a'
#define UISVR_KEY_FN_9 'p'
#define UISVR_KEY_FN_0 'y'
#define UISVR_KEY_FN_HASH 'R'

/* --- text entry ---------------------------------------------------------- */

/* Multi-tap letters: each key's cycle, its own symbol first; no character
 * stands in two. An initializer: const char *const t[] = UISVR_TAP_CYCLES. */
#define UISVR_TAP_CYCLE_COUNT 12
#define UISVR_TAP_CYCLES                                                                                \
    {                                                                                                   \
        "1", "0+-", "2abcABC", "3defDEF", "4ghiGHI", "5jklJKL", "6mnoMNO", "7pqrsPQRS", "8tuvTUV",      \
            "9wxyzWXYZ", "#@%&", "*.,!?: "                                                              \
    }
/* A letter stays pending this long after its last tap. */
#define UISVR_TAP_COMMIT_MS 1000
/* The longest entry: DTMF digits, multi-tap characters. */
#define UISVR_DTMF_MAX 32
#define UISVR_ALPHABET_MAX 49

/* --- pictures the server reads (24-bit BMP) ------------------------------ */

#define UISVR_ICON_DIR "/usr/etc/icon"
#define UISVR_ICON_STARTUP_BMP UISVR_ICON_DIR "/startup.bmp"      /* background at start-up */
#define UISVR_ICON_WALLPAPER_BMP UISVR_ICON_DIR "/wallpaper.bmp"  /* background after 'W' */
#define UISVR_ICON_TITLE_BMP UISVR_ICON_DIR "/title.bmp"          /* the title bar */
#define UISVR_ICON_MUTE_BMP UISVR_ICON_DIR "/mute.bmp"            /* UISVR_ICON_MUTE on */
#define UISVR_ICON_CALL_BMP UISVR_ICON_DIR "/call.bmp"            /* UISVR_ICON_CALL on */

#endif /* UISVR_WIRE_H */
