// Encode pipeline: one image into one container file, groups coded on up to
// 63 threads while the calling thread reads strips ahead and writes records.
#pragma once

#include "imageio/image.h"
#include "platform/result.h"

namespace kivor {

// kOk or kFail. No output file is created when a workspace cannot be allocated.
[[nodiscard]] int encode_image(Image* image, const char* output_name, int requested_threads,
                               int level);

}  // namespace kivor
