// The phone's default pictures:
//   startup.bmp, wallpaper.bmp (160 x 128), title.bmp (160 x 18),
//   mute.bmp, call.bmp (16 x 16)
// in the form the server's reader takes: a 54-byte header, 24-bit
// blue-green-red pixels, the top row stored first, no row padding.
#pragma once

#include <string>

#include "picture.h"

// One of them by its name ("startup", "wallpaper", "title", "mute", "call").
Picture default_picture(const std::string &name);
// Writes the five pictures into dir; 0 on success, -1 (with a message) if not.
int write_default_icons(const std::string &dir);
// The same, but keeps each picture that is there already (one the user
// installed, say).
int write_missing_icons(const std::string &dir);
