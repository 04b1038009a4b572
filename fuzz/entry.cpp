// libFuzzer's entry point for one harness; FUZZ_TARGET names its input function.
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::FUZZ_TARGET(data, size);
}
