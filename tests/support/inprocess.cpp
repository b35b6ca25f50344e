/*
 * Runs one server inside the calling process and turns its loop by hand. The first
 * inprocess_server() call lays out the root, starts the server on a virtual clock and keeps the
 * pointer; later calls return that same server, so its state carries over from session to session.
 * The picture hook is used only during that first call. Each session then feeds its bytes through
 * a socket pair and runs passes until its connection has left the server's list.
 */
#include "inprocess.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "files.h"
#include "framework.h"
#include "platform.h"
#include "core/uisvr.h"

static std::string g_root;
static int (*g_pictures)(const std::string &dir);

void inprocess_pictures(int (*write_pictures)(const std::string &dir)) { g_pictures = write_pictures; }

const char *inprocess_root() { return g_root.c_str(); }

// The root goes with the process that made it.
static void remove_root() {
    std::error_code ec;
    if (!g_root.empty()) std::filesystem::remove_all(g_root, ec);
}

uisvr *inprocess_server() {
    static uisvr *server;
    if (server) return server;
    char tmpl[] = "/tmp/uis-fuzz-XXXXXX";
    g_root = mkdtemp(tmpl);
    // Registered after g_root was constructed, so at exit it runs before that string is destroyed.
    atexit(remove_root);
    std::error_code ec;
    for (const char *d : {"/dev", "/tmp", "/etc", "/usr/etc/icon"}) std::filesystem::create_directories(g_root + d, ec);
    symlink("/dev/null", (g_root + "/dev/glcd").c_str());
    symlink("/dev/null", (g_root + "/dev/gpio").c_str());
    close(open((g_root + "/dev/kbd").c_str(), O_CREAT | O_WRONLY, 0644));
    FILE *f = fopen((g_root + "/etc/syscfg.conf").c_str(), "w");
    fprintf(f, "SIP_LOCAL_PHONE_NUM=\"1001\"\nUPTIME_COUNTER=\"1\"\nBOOT_CYCLE_COUNTER=\"2\"\n");
    fclose(f);
    for (const char *p : {"/dev/syscfg", "/dev/hwinfo", "/dev/fla5", "/dev/fla6", "/dev/fla7"}) {
        int fd = open((g_root + p).c_str(), O_CREAT | O_WRONLY, 0644);
        ftruncate(fd, 16384);
        close(fd);
    }
    if (g_pictures) g_pictures(g_root + "/usr/etc/icon");
    std::string args[] = {"uisvr", "--root", g_root, "--log", "/dev/null"};
    char *argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), args[4].data(), nullptr};
    app_init(5, argv, 0, "uisvr");
    fw_clock_virtual(1000000);
    // A phone's files were written long before: they have settled, and the
    // title bar reads them only when they change.
    fw_clock_set_time_of_day(settled_time_of_day());
    sys_sync_enable(0);
    uisvr_init();
    server = (uisvr *)fw_context_of(uisvr_listen_callback);
    inprocess_pump();
    return server;
}

void inprocess_pump() {
    for (int i = 0; i < 100000 && app_run_once(0) > 0; i++) {
    }
}

void inprocess_client_session(uisvr *server, const uint8_t *data, size_t size) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) abort();
    // The whole input is queued before the server runs, so large buffers are requested; whatever
    // still does not fit is cut off when send would block.
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    size_t at = 0;
    while (at < size) {
        ssize_t n = send(sv[1], data + at, size - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        at += (size_t)n;
    }
    // Ends only the sending direction: the server reads the queued bytes, then end of stream, and
    // can still answer.
    shutdown(sv[1], SHUT_WR);
    uisvr_new_connection(server, sv[0]);
    // The head of the list is taken as the new connection. Later passes only compare this pointer,
    // as the connection may be gone by then.
    uiconn *conn = server->conns;
    for (int i = 0; i < 100000; i++) {
        char buf[65536];
        while (recv(sv[1], buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        bool open = false;
        for (uiconn *c = server->conns; c; c = c->next) open |= c == conn;
        if (!open) break;
        // With nothing ready, only time can move the server on, so the virtual clock steps by 100
        // to let timers come due.
        if (app_run_once(0) == 0) fw_clock_advance(100);
    }
    close(sv[1]);
    inprocess_pump();
}
