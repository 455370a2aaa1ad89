/* A program built against an installed libkivor, as a user would build it:
 * the header and the library agree on the version, and an 8-bit RGB and a
 * 16-bit gray image come back from a round trip sample for sample. */
#include <kivor/kivor.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int round_trip(uint32_t width, uint32_t height, uint32_t channels, uint32_t bit_depth) {
  const kv_image_desc desc = {width, height, channels, bit_depth, 0, 0};
  const size_t bytes = (size_t)width * height * channels * (bit_depth > 8 ? 2 : 1);
  const uint64_t capacity = kv_max_encoded_size(&desc);
  unsigned char* image = malloc(bytes);
  unsigned char* back = malloc(bytes);
  unsigned char* file = malloc((size_t)capacity);
  size_t i, written = 0;
  kv_status r = KV_ERROR_OUT_OF_MEMORY;
  int ok = 0;
  if (image != NULL && back != NULL && file != NULL) {
    for (i = 0; i < bytes / (bit_depth > 8 ? 2 : 1); ++i) {
      if (bit_depth > 8)
        ((uint16_t*)image)[i] = (uint16_t)(i * 2654435761u >> 7);
      else
        image[i] = (unsigned char)(i * 7 + i / 97);
    }
    r = kv_encode(&desc, image, NULL, file, (size_t)capacity, &written);
    if (r == KV_OK) r = kv_decode(file, written, NULL, back, 0);
    ok = r == KV_OK && memcmp(image, back, bytes) == 0;
  }
  printf("consumer: %ux%u, %u channels, depth %u: %s (%s)\n", width, height, channels, bit_depth,
         ok ? "ok" : "FAILED", kv_status_text(r));
  free(image);
  free(back);
  free(file);
  return ok;
}

int main(void) {
  char version[32];
  int ok;
  snprintf(version, sizeof version, "%d.%d.%d", KV_VERSION_MAJOR, KV_VERSION_MINOR,
           KV_VERSION_PATCH);
  ok = strcmp(version, kv_version()) == 0;
  if (!ok) printf("consumer: header %s, library %s\n", version, kv_version());
  ok &= round_trip(300, 140, 3, 8);
  ok &= round_trip(129, 70, 1, 16);
  return ok ? 0 : 1;
}
