// uictl: talk to the user-interface server from the command line.
//
// A screen (text, menu, input) is shown only while its connection is open:
// the server shows the previous client's screen again when it closes. So
// these commands stay and print what comes back (keys, the typed text, the
// chosen line) until Ctrl-C, or until the answer an input or a menu waits
// for; --no-wait leaves at once.
//
// uictl scenario runs scenario files against the emulated phone's HTTP API.

#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <fstream>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cp437.h"
#include "icons.h"
#include "phone.h"
#include "picture.h"
#include "scenario.h"
#include "uiclient.h"

namespace {

// Empty when --root was not given. Only the scenario command reads it, to find a running emulator
// or to place the roots of phones it starts; the other commands get the root through the socket
// path main builds from it.
std::string g_root;  // --root DIR

// Shared between the handler and a scenario run, which gets its address as o.cancel. It is a plain
// flag so that the handler does nothing but assignments and signal(), both allowed in a signal
// handler.
std::atomic<bool> g_interrupted{false};
volatile sig_atomic_t g_signal = 0;
// The first Ctrl-C asks the run to stop; a second one ends it at once.
void on_interrupt(int sig) {
    // The number is stored before the flag is raised, so code that sees the flag finds the signal
    // it needs for the exit status.
    g_signal = sig;
    g_interrupted = true;
    // Only the signal that came goes back to its default action: after a SIGINT, a first SIGTERM
    // still ends up in this handler.
    signal(sig, SIG_DFL);
}

// A command's words after its name: its options, wherever they stand, and
// the rest in order.
struct Words {
    // A command may take words out of this list as it understands them, as scenario does, and then
    // judge what is left.
    std::vector<std::string> rest;
    // Keyed by the name without its dashes. A flag has an empty value, and an option given twice
    // keeps the last one.
    std::map<std::string, std::string> given;  // an option given, and its value

    // Needed beside value(), which returns an empty string both for an option not given and for
    // one given as empty: --preset '' is a real, empty preset.
    bool has(const char *name) const { return given.count(name) != 0; }
    std::string value(const char *name) const {
        auto v = given.find(name);
        return v == given.end() ? "" : v->second;
    }
};

// Reads a command's words with getopt_long. options names the command's
// own, "NAME" a flag and "NAME=" one with a value; --help and -h are every
// command's. A word that is none of them (an unknown --word, a negative
// number, an option without its value) is one of the rest, for the
// command's own check of its words.
Words read_words(const std::vector<std::string> &args, const std::vector<std::string> &options) {
    // Filled completely before longs is built: longs keeps pointers into these strings, and a
    // push_back that made the vector grow would leave them dangling.
    std::vector<std::string> names;
    std::vector<option> longs;
    for (auto &o : options) names.push_back(o.back() == '=' ? o.substr(0, o.size() - 1) : o);
    names.push_back("help");
    // The last name, help, has no entry in options, so the index is checked against options.size()
    // before options[i] is looked at.
    for (size_t i = 0; i < names.size(); i++)
        longs.push_back({names[i].c_str(), i < options.size() && options[i].back() == '=' ? required_argument
                                                                                         : no_argument,
                         nullptr, 0});
    // getopt_long finds the end of the table by this all-zero entry.
    longs.push_back({nullptr, 0, nullptr, 0});
    // getopt starts at index 1, so a program name has to stand at index 0 for the command's first
    // word to be read.
    std::vector<std::string> words = {"uictl"};
    words.insert(words.end(), args.begin(), args.end());
    // Points into words, which must not change from here on. The loop below relies on argv keeping
    // its order, which the '-' mode guarantees because it does not permute.
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    int argc = (int)words.size();
    Words w;
    // No messages from getopt itself: a word it does not know is no error here but goes to rest.
    opterr = 0;
    // main has already run getopt_long with another option string. In glibc, 0 rather than 1 makes
    // it start afresh, dropping its place in the old argv and reading the leading '-' of the new
    // string.
    optind = 0;
    // In order ('-'): a word that is no option comes back as option 1.
    for (int last = -1;;) {
        // The index of the word about to be read, kept because getopt moves optind past it. Before
        // the first call optind is still 0, which stands for word 1.
        int at = optind ? optind : 1, index = -1;
        // The ':' after the '-' makes a missing value come back as ':' instead of '?'. Both end in
        // the last branch below.
        int o = getopt_long(argc, argv.data(), "-:h", longs.data(), &index);
        if (o == -1) break;
        if (o == 1) {
            w.rest.push_back(optarg);
        } else if (o == 'h') {
            w.given["help"] = "";
        } else if (o == 0) {
            // The name comes from the table, not from the word typed, so an abbreviation
            // getopt_long accepts, such as --mask for --masked, is still found under its full
            // name.
            w.given[longs[index].name] = optarg ? optarg : "";
        } else if (at != last) {  // once for the word, however many letters it has
            // For -12, getopt reports '1' and then '2' while optind stays on the word until its
            // last letter; comparing at with last adds -12 once. Scenario names no options of its
            // own, so its flags come through here in their order among the files, ready for
            // take_scenario_flags().
            w.rest.push_back(argv[at]);
            last = at;
        }
    }
    for (; optind < argc; optind++) w.rest.push_back(argv[optind]);  // after "--"
    return w;
}

// One entry of the table below. main prints usage and help for --help, parses the words by
// options, and returns what run returns as the exit status.
struct Command {
    const char *usage;
    const char *help;
    std::vector<std::string> options;  // as read_words() takes them
    // Returns 0 when done, 1 when the server or a file failed, and 2 for words it cannot use; a
    // scenario run has further values of its own.
    std::function<int(uiclient::Connection &, Words &)> run;
    // When false, main skips connecting and passes a Connection that is not open, so run must not
    // use it. Such commands work without a server.
    bool connects = true;
};

// Returns the status for wrong usage, so that a command can say what is wrong and leave in one
// statement.
int fail(const char *what) {
    fprintf(stderr, "uictl: %s\n", what);
    return 2;
}

// Makes a payload fit for one line of output. The backslash is escaped too (\x5c), so a \x in the
// output always marks an escaped byte and never text that was typed that way.
std::string printable(const uiclient::Packet &p) {
    std::string s;
    // Read as unsigned: a plain char may be negative from 128 up, and would then print as
    // \xffffff81 instead of \x81.
    for (unsigned char c : p.payload) {
        if (c >= 32 && c < 127 && c != '\\') {
            s += (char)c;
        } else {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            s += b;
        }
    }
    // A key symbol outside printable ASCII also gets its decimal value: byte 0x81 prints as "\x81
    // (129)".
    if (p.type == UISVR_PACKET_KEY && p.payload.size() == 1 && (unsigned char)p.payload[0] >= 127)
        s += " (" + std::to_string((unsigned char)p.payload[0]) + ")";
    return s;
}

// Three results: 1, 0, and -1 for any other word, capitals included. Callers must test for the
// negative value before using it as a switch.
int on_off(const std::string &v) { return v == "on" ? 1 : v == "off" ? 0 : -1; }

// A payload from the command line: the terminal's UTF-8 as the bytes the
// display draws (its code page 437), then the escapes. Bytes that are no
// UTF-8 go as they are. false, having said why, when a character has no
// byte on the display.
bool payload(const std::string &arg, std::string *out) {
    // Conversion runs before the escapes are resolved, so a byte written as \x81 reaches the
    // display unchanged instead of being taken for broken UTF-8. *out is written only on success.
    std::string bytes, bad;
    if (!utf8_to_cp437(arg, &bytes, &bad)) {
        if (!bad.empty()) {
            fprintf(stderr, "uictl: the display has no %s: its fonts draw code page 437 (see uictl(1))\n", bad.c_str());
            return false;
        }
        // An empty bad means the argument was not UTF-8 at all, as opposed to a character that has
        // no place in the code page.
        bytes = arg;
    }
    *out = uiclient::unescape(bytes);
    return true;
}

// The server draws markup that begins with one of its sections; anything
// else it takes and draws nothing for.
void warn_unless_markup(const std::string &m) {
    // Compares beginnings only, so "display" passes as well as "disp". The caller sends the markup
    // either way.
    for (const char *start : {"disp", "notify", "<i"})
        if (m.compare(0, strlen(start), start) == 0) return;
    fprintf(stderr,
            "uictl: warning: the text begins with none of disp, notify or <i, so the server draws nothing for it "
            "(as 'disp\\n<MHello\\n'; see uictl text --help)\n");
}

// Flushed after every packet because stdout is fully buffered when it is a pipe or a file; a
// command ended by Ctrl-C would otherwise lose what it had printed.
void print_packet(const uiclient::Packet &p, const std::string &extra = "") {
    printf("%c %s%s\n", p.type, printable(p).c_str(), extra.c_str());
    fflush(stdout);
}

// The text of menu line n, without its tags.
std::string menu_line(const std::string &menu, int n) {
    // Lines count from 0. Each round moves past one newline, so for "One\nTwo" and n = 1, at
    // becomes 4. A line past the end gives an empty string.
    size_t at = 0;
    for (int i = 0; i < n && at != std::string::npos; i++) {
        at = menu.find('\n', at);
        if (at != std::string::npos) at++;
    }
    if (at == std::string::npos || at > menu.size()) return "";
    // On the last line find() returns npos, and npos - at is still far longer than the text, so
    // substr() stops at its end. Tags are two characters and may be stacked: "<Z<R1 One" loses
    // "<Z", then "<R", and leaves "1 One".
    std::string line = menu.substr(at, menu.find('\n', at) - at);
    while (line.size() >= 2 && line[0] == '<') line.erase(0, 2);
    return line;
}

// Keeps the screen up: prints what arrives until the answer `until`
// (0: none; ends on Ctrl-C), which is printed and ends it with 0.
int stay(uiclient::Connection &ui, char until, const std::string &menu = "") {
    // The menu must be the text as it was sent, escapes resolved and in code page 437, because the
    // number in a C packet is looked up in its lines.
    uiclient::Packet p;
    for (;;) {
        int r = ui.read(&p, -1);
        // fail() returns 2, the status for wrong usage; a lost connection is to end with 1.
        if (r < 0) return fail("the server closed the connection") - 1;
        if (r == 0) continue;
        std::string line;
        // The menu holds display bytes, so each one is turned back into UTF-8 for the terminal.
        // The line is worked out for every packet but printed only with a choice.
        for (unsigned char c : menu_line(menu, p.choice())) line += cp437_utf8(c);
        print_packet(p, p.type == UISVR_PACKET_CHOICE && !menu.empty() ? " " + line : "");
        if (p.type == until) return 0;
    }
}

// A std::map, so usage() lists the commands in alphabetical order, not in the order written here.
// The words in each options list must match the names its function asks has() and value() for.
const std::map<std::string, Command> commands = {
    {"send",
     {"send CODE [PAYLOAD]", "Send any command: CODE is its letter; the payload may hold \\n, \\t, \\\\, \\xHH and \\0.",
      {},
      [](uiclient::Connection &ui, Words &w) {
          auto &a = w.rest;
          // CODE has to be a single byte, so a letter outside ASCII, which takes two or more in
          // UTF-8, is refused. Without PAYLOAD an empty one is sent.
          if (a.empty() || a[0].size() != 1 || a.size() > 2) return fail("send CODE [PAYLOAD]");
          std::string p;
          if (a.size() > 1 && !payload(a[1], &p)) return 2;
          return ui.send(a[0][0], p) < 0 ? 1 : 0;
      }}},
    {"text",
     {"text [--full] [--no-wait] MARKUP",
      "Show a text screen ('T'; with --full the whole display, 'w') and print the keys pressed (K) until Ctrl-C. "
      "UTF-8 text is sent as the display's code page 437 (M\u00fcller as M\\x81ller).",
      {"full", "no-wait"},
      [](uiclient::Connection &ui, Words &w) {
          auto &a = w.rest;
          bool full = w.has("full"), leave = w.has("no-wait");
          if (a.size() != 1) return fail("text [--full] [--no-wait] MARKUP");
          std::string m;
          // Converted in full before anything is sent, so text the display cannot draw leaves the
          // screen as it was.
          if (!payload(a[0], &m)) return 2;
          warn_unless_markup(m);
          if ((full ? ui.full_text(m) : ui.text(m)) < 0) return 1;
          return leave ? 0 : stay(ui, 0);
      }}},
    {"menu",
     {"menu [--down N] [--no-wait] LINES",
      "Show a menu ('M'; --down moves the selection N lines, 't'), print the keys (K) and, on OK, the chosen line "
      "(C, its number and its text), then end.",
      {"down=", "no-wait"},
      [](uiclient::Connection &ui, Words &w) {
          auto &a = w.rest;
          std::string down = w.value("down");
          // Asked apart from the value, so that without --down no 't' command is sent at all,
          // rather than one that moves by 0.
          bool moves = w.has("down"), leave = w.has("no-wait");
          if (a.size() != 1) return fail("menu [--down N] [--no-wait] LINES");
          std::string lines;
          if (!payload(a[0], &lines)) return 2;
          if (ui.menu(lines) < 0) return 1;
          // Sent after the menu, since it moves the selection of a menu the server already has.
          if (moves && ui.menu_down((unsigned)strtoul(down.c_str(), nullptr, 10)) < 0) return 1;
          // Passes the converted lines and not the argument: stay() has to count the same newlines
          // the server got.
          return leave ? 0 : stay(ui, UISVR_PACKET_CHOICE, lines);
      }}},
    {"input",
     {"input [--masked] [--full] [--alphabet] [--preset TEXT] [--no-wait] MARKUP",
      "Show an input prompt ('i', 'p', 'I', 'P'; --alphabet for multi-tap letters, 'S'; --preset types TEXT, 'm'), "
      "print the keys (K) and the text typed (I) when it is sent with OK or #, then end.",
      {"masked", "full", "alphabet", "preset=", "no-wait"},
      [](uiclient::Connection &ui, Words &w) {
          auto &a = w.rest;
          bool masked = w.has("masked"), full = w.has("full");
          bool alphabet = w.has("alphabet"), leave = w.has("no-wait");
          std::string preset = w.value("preset");
          bool has_preset = w.has("preset");
          if (a.size() != 1) return fail("input [--masked] [--full] [--alphabet] [--preset TEXT] [--no-wait] MARKUP");
          std::string m, typed;
          // Both texts are checked before the first command, so a bad preset does not leave a
          // prompt without its text. A preset not given is not converted.
          if (!payload(a[0], &m) || (has_preset && !payload(preset, &typed))) return 2;
          warn_unless_markup(m);
          // The prompt goes first because the input method and the preset text apply to the input
          // it opens.
          if (ui.input(m, masked, full) < 0) return 1;
          if (alphabet && ui.input_method_alphabet() < 0) return 1;
          if (has_preset && ui.set_input(typed) < 0) return 1;
          return leave ? 0 : stay(ui, UISVR_PACKET_INPUT);
      }}},
    {"submit",
     {"submit", "Send what has been typed to this connection ('G'); only the connection shown gets it.",
      {},
      [](uiclient::Connection &ui, Words &w) {
          if (!w.rest.empty()) return fail("submit");
          return ui.submit_input() < 0 ? 1 : 0;
      }}},
    {"icon",
     {"icon mute on|off | icon call on|off | icon volume LEVEL|off", "Status icons ('B').",
      {},
      [](uiclient::Connection &ui, Words &w) {
          auto &a = w.rest;
          if (a.size() != 2) return fail("icon mute on|off | icon call on|off | icon volume LEVEL|off");
          // Handled before on_off(), which would refuse a number. "off" is passed as -1, apart
          // from every real level, 0 included.
          if (a[0] == "volume") return ui.volume(a[1] == "off" ? -1 : atoi(a[1].c_str())) < 0 ? 1 : 0;
          int v = on_off(a[1]);
          if (v < 0) return fail("icon: on or off");
          if (a[0] == "mute") return ui.mute_icon(v) < 0 ? 1 : 0;
          if (a[0] == "call") return ui.call_icon(v) < 0 ? 1 : 0;
          return fail("icon: mute, call or volume");
      }}},
    {"display",
     {"display lock|unlock|on|off", "Display power ('o'): lock keeps a lit panel from switching off.",
      {},
      [](uiclient::Connection &ui, Words &w) {
          auto &a = w.rest;
          if (a.size() != 1) return fail("display lock|unlock|on|off");
          // The words of the command line and the payloads the server takes for them. A word not
          // listed here is refused and never sent.
          const std::map<std::string, std::string> words = {
              {"lock", UISVR_POWER_LOCK}, {"unlock", UISVR_POWER_UNLOCK}, {"on", UISVR_POWER_ON},
              {"off", UISVR_POWER_OFF}};
          auto word = words.find(a[0]);
          if (word == words.end()) return fail("display lock|unlock|on|off");
          return ui.send(UISVR_CMD_POWER, word->second) < 0 ? 1 : 0;
      }}},
    {"wallpaper",
     {"wallpaper", "Load the wallpaper picture; it shows with the next screen ('W').",
      {},
      [](uiclient::Connection &ui, Words &w) {
          if (!w.rest.empty()) return fail("wallpaper");
          return ui.wallpaper() < 0 ? 1 : 0;
      }}},
    {"picture",
     {"picture IN.png [OUT.bmp] --for startup|wallpaper|title|mute|call [--contain] [--install ROOT]",
      "Turn a PNG into the phone's picture for that window (160 x 128, 160 x 18 or 16 x 16): scaled to fill it "
      "(--contain: to show whole), transparent parts over the default picture. --install puts it in "
      "ROOT" UISVR_ICON_DIR "/; the wallpaper shows after 'uictl wallpaper', the title and icons with the next screen.",
      {"for=", "install=", "contain"},
      [](uiclient::Connection &, Words &w) {
          auto &a = w.rest;
          std::string kind_name = w.value("for"), install = w.value("install");
          bool has_kind = w.has("for"), installs = w.has("install");
          bool contain = w.has("contain");
          const char *use = "picture IN.png [OUT.bmp] --for startup|wallpaper|title|mute|call [--contain] [--install ROOT]";
          // With one word there is no OUT.bmp, so --install must say where the picture goes. With
          // two words and --install it is written to both places.
          if (!has_kind || a.empty() || a.size() > 2 || (a.size() == 1 && !installs)) return fail(use);
          const PictureKind *kind = find_picture_kind(kind_name);
          if (!kind) return fail("picture --for takes startup, wallpaper, title, mute or call");
          Picture in;
          std::string why;
          if (!read_png(a[0], &in, &why)) {
              fprintf(stderr, "uictl: %s: %s\n", a[0].c_str(), why.c_str());
              return 1;
          }
          // Behind an icon is the title bar it sits on.
          Picture behind = default_picture(kind->name);
          // Only the two icons are 16 high; the title is 18 and the full pictures 128. The default
          // icon is overwritten whole with the part of the title bar it covers.
          if (kind->h == 16) {
              Picture title = default_picture("title");
              // The icons sit at the right end of the 160 wide title: call covers columns 128 to
              // 143 and mute 144 to 159.
              int x0 = std::string(kind->name) == "call" ? 128 : 144;
              for (int y = 0; y < 16; y++)
                  for (int x = 0; x < 16; x++) memcpy(behind.at(x, y), title.at(x0 + x, y), 4);
          }
          Picture out = fit_picture(in, kind->w, kind->h, contain, behind);
          std::vector<std::string> paths;
          if (a.size() == 2) paths.push_back(a[1]);
          if (installs) paths.push_back(install + UISVR_ICON_DIR "/" + kind->name + ".bmp");
          for (auto &p : paths) {
              // Stops at the first file that fails. A picture already written to the earlier path
              // stays there.
              if (write_picture_bmp(p, out) < 0) {
                  fprintf(stderr, "uictl: %s: %s\n", p.c_str(), strerror(errno));
                  return 1;
              }
              printf("%s: %s, %d x %d\n", p.c_str(), kind->name, kind->w, kind->h);
          }
          return 0;
      },
      false}},
    {"scenario",
     {"scenario [--phone URL | --app CMD [--jobs N] [--shard K/N] [--server PATH]] [--virtual-time] [--artifacts DIR]\n"
      "         [--junit FILE] [--record FILE.webp] [--report DIR] [--grep PATTERN] [--retries N] [--timeout DURATION]\n"
      "         [--fail-output TEXT]... [--update] FILE...",
      "Run scenario files against the emulated phone (--phone, default the one uisvr-emu serves for --root, "
      "else http://127.0.0.1:8160; with --root and no emulator there, none): exit 0 when all pass, 1 when a step fails, 2 when a file does not load, no "
      "scenario matches --grep or no phone answers, 3 when the whole run's --timeout (as 90s or 10min) passes. "
      "A failed expect-screen leaves the actual and a diff picture beside its golden (or in --artifacts DIR), a "
      "failed scenario a recording. --report DIR writes an HTML report of the run (DIR/index.html: every step "
      "with its screen, a failure's expected, actual and diff, the recording); --grep runs the scenarios whose "
      "name matches (extended regular expression, any case); --retries N runs a failed scenario again up to N "
      "times, and one that then passes is flaky; --update writes the goldens that are missing or differ, and "
      "lists them. "
      "--app CMD starts phones for the run instead (uisvr-emu, each with its own root under --root or "
      "build/phone, port, server and CMD): --jobs N of them at once (default half the processors), each file "
      "on one, the results in file order, one --junit and one --report; --shard K/N runs the K-th of N fixed "
      "slices of the files. --virtual-time runs the phones on their own clock (or asks it of the phone at --phone).",
      {},
      [](uiclient::Connection &, Words &w) {
          auto &a = w.rest;
          ScenarioOptions o;
          o.phone_from = "the default; --phone URL or --root DIR names another";
          if (const char *token = getenv("UISVR_EMU_TOKEN")) o.token = token;
          // The address before the flags are read; comparing with it below is how a --phone is
          // noticed.
          std::string why, default_phone = o.phone;
          if (!take_scenario_flags(a, &o, &why)) return fail(why.c_str());
          // Phones of the run's own: --app, and where they come from.
          PhoneJobs phones;
          // Asking for several phones or for a slice of the files means phones of the run's own,
          // even without --app.
          bool start_phones = o.jobs > 0 || o.shards > 0;
          // Takes --app and --server out with their values. The index moves on only past other
          // words: for {--app, CMD, FILE} both go at i = 0, and FILE slides into place 0 to be
          // looked at next.
          for (size_t i = 0; i < a.size();) {
              if (a[i] != "--app" && a[i] != "--server") {
                  i++;
                  continue;
              }
              if (i + 1 >= a.size() || a[i + 1].empty()) return fail(("scenario: " + a[i] + " needs its value").c_str());
              // Option and value are handed on as two words, for the command line of the emulators
              // that are started.
              phones.phone_args.insert(phones.phone_args.end(), {a[i], a[i + 1]});
              start_phones = true;
              a.erase(a.begin() + (long)i, a.begin() + (long)i + 2);
          }
          if (!start_phones && o.phone != default_phone) {
              // An address from --phone wins over --root, whose emulator is then not looked up.
              o.phone_from = "";
          } else if (!start_phones && !g_root.empty()) {
              // The emulator says where it serves a phone root; no other
              // phone stands in for it.
              std::string url_file = g_root + "/tmp/uisvr-emu.url", url;
              std::ifstream f(url_file);
              // A missing file, an empty one and an empty first line all count as no emulator. The
              // run ends here instead of falling back on the default address, which could be
              // another phone.
              if (!std::getline(f, url) || url.empty()) {
                  fprintf(stderr,
                          "uictl: no emulator serves the phone root %s (it writes its address to %s while it runs); "
                          "start one with: uisvr-emu --root %s, or name a phone with --phone URL\n",
                          g_root.c_str(), url_file.c_str(), g_root.c_str());
                  return 2;
              }
              o.phone = url;
              o.phone_from = "served for --root " + g_root;
              o.root = g_root;
          }
          // Must come after both passes that take options out: what still begins with -- is known
          // to neither, and would otherwise be opened as a scenario file.
          for (auto &f : a)
              if (f.compare(0, 2, "--") == 0) return fail(("scenario: unknown option " + f).c_str());
          if (!start_phones) {
              // Ctrl-C ends the run between requests: a key held is let go
              // first (the hold key left down would reset the phone).
              o.cancel = &g_interrupted;
              // Installed only for this kind of run. The other commands keep the default action,
              // so Ctrl-C ends them at once while they wait for packets.
              signal(SIGINT, on_interrupt);
              signal(SIGTERM, on_interrupt);
              int status = run_scenarios(a, o);
              if (g_interrupted) {
                  fprintf(stderr, "uictl: the run was stopped (%s)\n", strsignal(g_signal));
                  // The shell's convention for a run ended by a signal: 130 after SIGINT (2), 143
                  // after SIGTERM (15). It replaces the run's own status.
                  return 128 + g_signal;
              }
              return status;
          }
          phones.emulator = sibling_program("uisvr-emu");
          phones.roots = g_root.empty() ? "build/phone" : g_root;
          // The phones do not exist yet, so the clock is chosen by a flag when they start.
          if (o.virtual_time) phones.phone_args.push_back("--virtual-time");
          return run_scenario_jobs(a, o, phones);
      },
      false}},
    {"report",
     {"report DIR",
      "Make DIR/index.html, the HTML report of scenarios, from the scenarios' folders in DIR "
      "(DIR/NNNN-NAME/result.json and their pictures, as scenario --report writes them), in the order of their "
      "names: gather the folders of several runs (on several phones or machines) into one directory and make one "
      "report of them all. Needs no server.",
      {},
      [](uiclient::Connection &, Words &w) {
          if (w.rest.size() != 1) return fail("report takes the report's directory, as: uictl report DIR");
          std::string why;
          if (!write_report_index(w.rest[0], &why)) {
              fprintf(stderr, "uictl: report: %s\n", why.c_str());
              return 1;
          }
          printf("report: %s/index.html\n", w.rest[0].c_str());
          return 0;
      },
      false}},
    {"listen",
     {"listen [--count N] [--timeout MS]",
      "Print packets as they arrive: K key symbols, I typed text, C menu choices. This connection becomes the one shown.",
      {"count=", "timeout="},
      [](uiclient::Connection &ui, Words &w) {
          std::string count = w.value("count"), timeout = w.value("timeout");
          bool counted = w.has("count"), timed = w.has("timeout");
          if (!w.rest.empty()) return fail("listen [--count N] [--timeout MS]");
          // -1 stands for no limit: the loop ends at 0 and only a positive count goes down.
          // --count 2 runs 2, 1, 0, and --count 0 returns without reading.
          long left = counted ? atol(count.c_str()) : -1;
          // The limit is for each wait, not for the whole command: every packet starts it again.
          // Running out is a normal end with status 0.
          int ms = timed ? atoi(timeout.c_str()) : -1;
          uiclient::Packet p;
          while (left != 0) {
              int r = ui.read(&p, ms);
              if (r == 0) return 0;
              if (r < 0) return fail("the server closed the connection");
              printf("%c %s\n", p.type, printable(p).c_str());
              fflush(stdout);
              if (left > 0) left--;
          }
          return 0;
      }}},
};

// The stream is the caller's choice: stdout when help was asked for, stderr after a mistake, so
// that errors do not mix with output in a pipe.
void usage(FILE *to) {
    fprintf(to,
            "usage: uictl [--socket PATH | --root DIR] COMMAND [ARGS]\n"
            "Talks to the user-interface server on " UISVR_SOCKET_PATH " (or DIR" UISVR_SOCKET_PATH
            ").\n\ncommands:\n");
    for (auto &c : commands) fprintf(to, "  %s\n      %s\n", c.second.usage, c.second.help);
    fprintf(to, "\n'uictl COMMAND --help' tells more. Payloads take \\n, \\t, \\\\, \\xHH and \\0.\n"
                "example: uictl text 'disp\\n<MHello\\n'\n");
}

}  // namespace

int main(int argc, char **argv) {
    // The library's default: $UISVR_SOCKET (the emulator sets it), else /tmp/uisvr.0.
    const char *env = getenv(UISVR_SOCKET_ENV);
    // A variable that is set but empty counts as not set. --socket and --root replace this path,
    // and the later of the two wins.
    std::string socket_path = env && *env ? env : uiclient::DEFAULT_SOCKET;
    // uictl's own options come before the command.
    static const option options[] = {
        {"socket", required_argument, nullptr, 's'},
        {"root", required_argument, nullptr, 'r'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (;;) {
        // Kept because getopt moves optind on, and the branches below need the word itself.
        int at = optind;
        // The '+' stops at the first word that is no option, the command. Without it, options
        // after the command, such as --full, would be read here and refused.
        int o = getopt_long(argc, argv, "+:", options, nullptr);
        if (o == -1) break;
        if (o == 'h') {
            usage(stdout);
            return 0;
        }
        if (o == 's') {
            socket_path = optarg;
        } else if (o == 'r') {
            socket_path = std::string(optarg) + UISVR_SOCKET_PATH;
            g_root = optarg;
        } else if (strncmp(argv[at], "--", 2) != 0) {
            // A word with one dash: taken for the command, which it is not.
            optind = at;
            break;
        } else {
            fprintf(stderr, "uictl: unknown option %s\n", argv[at]);
            usage(stderr);
            return 2;
        }
    }
    std::vector<std::string> args(argv + optind, argv + argc);
    if (args.empty()) {
        usage(stderr);
        return 2;
    }
    auto c = commands.find(args[0]);
    if (c == commands.end()) {
        fprintf(stderr, "uictl: unknown command %s\n", args[0].c_str());
        usage(stderr);
        return 2;
    }
    // read_words() takes the words after the command's name and puts its own program name in
    // front.
    args.erase(args.begin());
    Words words = read_words(args, c->second.options);
    // Answered before connecting and before the command checks its words, so help needs neither a
    // server nor valid arguments.
    if (words.has("help")) {
        printf("usage: uictl %s\n%s\n", c->second.usage, c->second.help);
        if (c->first == "scenario") printf("\n%s", scenario_help().c_str());
        return 0;
    }
    // Lives until main returns, so a screen shown by a command stays up for as long as its run
    // function does.
    uiclient::Connection ui;
    if (!c->second.connects) return c->second.run(ui, words);
    if (ui.connect(socket_path) < 0) {
        // errno is still that of the failed connect, as nothing else is called before strerror()
        // reads it.
        fprintf(stderr, "uictl: cannot connect to %s: %s\n", socket_path.c_str(), strerror(errno));
        return 1;
    }
    return c->second.run(ui, words);
}
