// Placeholder image I/O: every call fails until the readers are in place.
#include "imageio/image_io.h"

namespace kivor {

void release_image(Image* img) {
  img->pixels.reset();
  img->ring.reset();
  (void)img->source.close();
}
int read_image(const char*, uint32_t, Image*) { return kFail; }
int read_rows_sequential(Image*, uint32_t) { return kFail; }
int read_rows_at(const Image&, uint32_t, uint32_t, uint8_t*) { return kFail; }
int open_image_writer(ImageWriter**, const char*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                      int) {
  return kFail;
}
int write_image_rows(ImageWriter*, uint8_t*, uint32_t) { return kFail; }
int close_image_writer(ImageWriter*) { return kFail; }

}  // namespace kivor
