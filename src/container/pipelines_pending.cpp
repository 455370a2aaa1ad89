// Placeholder pipelines: every call fails until the coders are in place.
#include "container/dec_pipeline.h"
#include "container/enc_pipeline.h"

namespace kivor {

int encode_image(Image*, const char*, int, int) { return kFail; }
int decode_file(const char*, const char*, int, int, DecodeReport*) { return kFail; }

}  // namespace kivor
