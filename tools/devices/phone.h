// What the desktop tools share to set up a phone: its file system, its
// emulated devices and starting programs on it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "peer.h"

// Directories, the default pictures, etc/syscfg.conf (extension 1001 and the
// counters), flash partition images of the phone's sizes and the service
// FIFO; what exists already (an installed picture too) is kept. false
// (with a message) on failure.
bool lay_out_phone(const std::string &root);

// mkdir -p; false with errno set.
bool make_dirs(const std::string &path);

// Serves the display, GPIO and keypad drivers at root's /dev/glcd,
// /dev/gpio and /dev/kbd; false (with a message naming the device) when one
// cannot be served.
bool listen_devices(const std::string &root, DriverPeer &glcd, DriverPeer &gpio, KeypadPeer &kbd);

// A program installed next to the running one (for example "uisvr").
std::string sibling_program(const char *name);

// Starts args[0] with standard input from /dev/null and standard output and
// error appended to out (or /dev/null when empty); the pid, or -1.
pid_t start_program(const std::vector<std::string> &args, const std::string &out = "");
