// The server in process for fuzzing and benchmarks: a temporary root whose display and
// GPIO are /dev/null (every request fails, every write succeeds), virtual
// time, and no flush of the file systems.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

struct uisvr;

// Before the first inprocess_server(): something that puts pictures into
// the root's icon directory (without one there are none).
void inprocess_pictures(int (*write_pictures)(const std::string &dir));
uisvr *inprocess_server();
// Runs loop passes until nothing is ready (bounded).
void inprocess_pump();
// Connects a client over a socket pair, sends bytes, ends its stream and
// runs the server until it has closed the connection; the other end's
// packets are read and dropped.
void inprocess_client_session(uisvr *server, const uint8_t *data, size_t size);
const char *inprocess_root();
