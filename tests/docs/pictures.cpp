// uisvr-docpictures: the pictures of docs/PROTOCOL.md, drawn by the server.
//
//   uisvr-docpictures [--check] DOCS
//
// Every example in DOCS/PROTOCOL.md written as a ```screen block and
// followed by its picture, ![...](pictures/NAME.png), runs on a fresh
// server in a process of its own (the display module's state lives as long
// as its process), through the client library, on the default pictures and
// virtual time. What the display then shows is written to
// DOCS/pictures/NAME.png at twice its size; with --check it is compared with
// the picture kept there, and the new one is saved in the working directory
// when they differ. `make docs` writes them, the docs.pictures test checks.
//
// A block's lines, as the page explains them:
//   T disp\n<MHello\n     a command: its code, a blank, the payload (\n, \xHH, ...)
//   keys 1 2 #            key symbols, one after another
//   wait 1000             milliseconds passing

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "files.h"
#include "icons.h"
#include "inprocess.h"
#include "picture.h"
#include "platform.h"
#include "uiclient.h"
#include "core/uisvr.h"
#include "display/window.h"

namespace {

const int SCALE = 2;

struct Example {
    int line;          // of the block in the page
    std::string name;  // NAME of pictures/NAME.png
    std::vector<std::string> steps;
};

// The blocks of the page and the pictures that follow them.
bool read_examples(const std::string &page, std::vector<Example> *out) {
    std::ifstream in(page);
    if (!in) {
        fprintf(stderr, "uisvr-docpictures: cannot read %s\n", page.c_str());
        return false;
    }
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i] != "```screen") continue;
        Example e;
        e.line = (int)i + 1;
        for (i++; i < lines.size() && lines[i] != "```"; i++) e.steps.push_back(lines[i]);
        size_t j = i + 1;
        while (j < lines.size() && lines[j].empty()) j++;
        const std::string next = j < lines.size() ? lines[j] : "";
        size_t at = next.compare(0, 2, "![") == 0 ? next.find("](pictures/") : std::string::npos;
        size_t end = at == std::string::npos ? at : next.find(".png)", at);
        if (end == std::string::npos) {
            fprintf(stderr, "%s:%d: a screen example without its picture after it\n", page.c_str(), e.line);
            return false;
        }
        e.name = next.substr(at + 11, end - at - 11);
        out->push_back(e);
    }
    return true;
}

// Runs the steps against the server in this process; false with the
// reason on `err`.
bool run_steps(const Example &e, int err) {
    inprocess_pictures(write_default_icons);
    uisvr *server = inprocess_server();
    uiclient::Connection ui;
    if (!server || ui.connect(std::string(inprocess_root()) + "/tmp/uisvr.0") < 0) {
        dprintf(err, "picture %s: the server did not start\n", e.name.c_str());
        return false;
    }
    inprocess_pump();
    for (const std::string &s : e.steps) {
        if (s.compare(0, 5, "keys ") == 0) {
            size_t at = 5;
            while (at < s.size()) {
                size_t end = s.find(' ', at);
                if (end == std::string::npos) end = s.size();
                std::string sym = uiclient::unescape(s.substr(at, end - at));
                if (sym.size() != 1) {
                    dprintf(err, "picture %s: '%s' is no key symbol\n", e.name.c_str(), s.c_str());
                    return false;
                }
                uisvr_dispatch_symbol(server, (uint8_t)sym[0]);
                inprocess_pump();
                at = end + 1;
            }
        } else if (s.compare(0, 5, "wait ") == 0) {
            fw_clock_advance(atol(s.c_str() + 5));
            inprocess_pump();
        } else if (s.size() == 1 || (s.size() > 2 && s[1] == ' ')) {
            if (ui.send(s[0], s.size() > 2 ? uiclient::unescape(s.substr(2)) : "") < 0) {
                dprintf(err, "picture %s: '%s' was not sent\n", e.name.c_str(), s.c_str());
                return false;
            }
            inprocess_pump();
        } else {
            dprintf(err, "picture %s: '%s' is no step\n", e.name.c_str(), s.c_str());
            return false;
        }
    }
    return true;
}

// The display as it is now, at SCALE times its size, as a PNG at path.
bool save_display(const std::string &path) {
    std::string why;
    return write_png(path, frame_picture(shadow_fb, SCALE), &why, false);
}

// In a child process: draws the example and writes or checks its picture.
int draw(const Example &e, const std::string &dir, bool check) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        // The server's traces are not ours to print.
        int err = dup(2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (!run_steps(e, err)) _exit(1);
        std::string kept = dir + "/pictures/" + e.name + ".png";
        if (!check) {
            if (!save_display(kept)) {
                dprintf(err, "cannot write %s\n", kept.c_str());
                _exit(1);
            }
            _exit(0);
        }
        std::string now = e.name + ".actual.png";
        Picture a, b;
        std::string why;
        if (!save_display(now) || !read_png(now, &a, &why)) {
            dprintf(err, "picture %s: %s\n", e.name.c_str(), why.c_str());
            _exit(1);
        }
        if (!read_png(kept, &b, &why)) {
            dprintf(err, "%s: %s; make docs draws it\n", kept.c_str(), why.c_str());
            _exit(1);
        }
        if (a.w != b.w || a.h != b.h || a.rgba != b.rgba) {
            char cwd[4096];
            dprintf(err, "%s differs from what the server draws now (%s/%s); make docs draws it again\n",
                    kept.c_str(), getcwd(cwd, sizeof cwd) ? cwd : ".", now.c_str());
            _exit(1);
        }
        unlink(now.c_str());
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char **argv) {
    bool check = argc == 3 && strcmp(argv[1], "--check") == 0;
    if (argc != 2 && !check) {
        fprintf(stderr, "usage: uisvr-docpictures [--check] DOCS\n");
        return 2;
    }
    std::string dir = argv[argc - 1];
    std::vector<Example> examples;
    if (!read_examples(dir + "/PROTOCOL.md", &examples)) return 1;
    std::error_code ec;
    if (!check) std::filesystem::create_directories(dir + "/pictures", ec);
    int failed = 0;
    std::set<std::string> named;
    for (auto &e : examples) {
        if (!named.insert(e.name + ".png").second) {
            fprintf(stderr, "%s/PROTOCOL.md:%d: a second example draws pictures/%s.png\n", dir.c_str(), e.line,
                    e.name.c_str());
            failed++;
        }
        failed += draw(e, dir, check) != 0;
    }
    // A picture that no example draws any more would not be checked.
    for (auto &f : std::filesystem::directory_iterator(dir + "/pictures", ec)) {
        std::string n = f.path().filename();
        if (f.path().extension() == ".png" && !named.count(n)) {
            fprintf(stderr, "%s/pictures/%s: no example of PROTOCOL.md draws it\n", dir.c_str(), n.c_str());
            failed++;
        }
    }
    printf("uisvr-docpictures: %zu pictures %s, %d failed\n", examples.size(), check ? "checked" : "drawn", failed);
    fflush(stdout);
    return failed ? 1 : 0;
}
