// The client byte stream: frames of every command, cut and garbled.
#include "inprocess.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    inprocess_client_session(inprocess_server(), data, size);
    return 0;
}
