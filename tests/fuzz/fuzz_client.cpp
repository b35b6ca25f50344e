// The client byte stream: frames of every command, cut and garbled.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_client_session(fuzz_server(), data, size);
    return 0;
}
