// The server in process for fuzzing: a temporary root whose display and
// GPIO are /dev/null (every request fails, every write succeeds), virtual
// time, and no flush of the file systems.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct uisvr;

uisvr *fuzz_server();
// Runs loop passes until nothing is ready (bounded).
void fuzz_pump();
// Connects a client over a socket pair, sends bytes, ends its stream and
// runs the server until it has closed the connection; the other end's
// packets are read and dropped.
void fuzz_client_session(uisvr *server, const uint8_t *data, size_t size);
const char *fuzz_root();
