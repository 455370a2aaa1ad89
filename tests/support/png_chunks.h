// PNG files put together chunk by chunk, each with its CRC, and taken apart
// again, so that tests can place any ancillary chunk anywhere and compare
// chunks byte for byte without trusting the reader under test.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kivor::test {

struct PngChunk {
  std::string type;
  std::vector<uint8_t> data;
  bool crc_ok = true;
  bool operator==(const PngChunk& o) const { return type == o.type && data == o.data; }
};

inline std::vector<uint8_t> bytes_of_text(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

inline void put_be32(std::vector<uint8_t>* b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline std::vector<uint8_t> png_chunk(const PngChunk& c) {
  std::vector<uint8_t> out(12 + c.data.size());
  const uint32_t len = static_cast<uint32_t>(c.data.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(len >> (24 - 8 * i));
  std::memcpy(&out[4], c.type.data(), 4);
  if (len > 0) std::memcpy(&out[8], c.data.data(), len);
  const uint32_t crc = static_cast<uint32_t>(crc32(0L, &out[4], 4 + len));
  for (int i = 0; i < 4; ++i) out[8 + len + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  return out;
}

inline constexpr uint8_t kPngSignatureBytes[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// A PNG of `rows` in its own packed layout (no filter bytes), colour type
// `colour` with `channels` samples per pixel of `depth` bits; `before` go
// between IHDR and IDAT (PLTE among them, where needed), `after` between
// IDAT and IEND.
inline std::vector<uint8_t> make_png_file(uint32_t width, uint32_t height, uint8_t depth,
                                          uint8_t colour, uint32_t channels,
                                          const std::vector<uint8_t>& rows,
                                          const std::vector<PngChunk>& before,
                                          const std::vector<PngChunk>& after = {}) {
  std::vector<uint8_t> out(kPngSignatureBytes, kPngSignatureBytes + 8);
  auto add = [&out](const PngChunk& c) {
    const std::vector<uint8_t> b = png_chunk(c);
    out.insert(out.end(), b.begin(), b.end());
  };
  PngChunk ihdr{"IHDR", {}};
  put_be32(&ihdr.data, width);
  put_be32(&ihdr.data, height);
  ihdr.data.insert(ihdr.data.end(), {depth, colour, 0, 0, 0});
  add(ihdr);
  for (const PngChunk& c : before) add(c);
  const size_t row_bytes = (size_t{width} * channels * depth + 7) / 8;
  std::vector<uint8_t> filtered;
  for (uint32_t y = 0; y < height; ++y) {
    filtered.push_back(0);
    filtered.insert(filtered.end(), rows.begin() + y * row_bytes,
                    rows.begin() + (y + 1) * row_bytes);
  }
  uLongf packed = compressBound(static_cast<uLong>(filtered.size()));
  PngChunk idat{"IDAT", std::vector<uint8_t>(packed)};
  compress2(idat.data.data(), &packed, filtered.data(), static_cast<uLong>(filtered.size()), 6);
  idat.data.resize(packed);
  add(idat);
  for (const PngChunk& c : after) add(c);
  add(PngChunk{"IEND", {}});
  return out;
}

// Every chunk after the signature, in order, with whether its CRC holds;
// empty when the bytes are not a PNG or a chunk runs past the end.
inline std::vector<PngChunk> png_chunks(const std::vector<uint8_t>& file) {
  std::vector<PngChunk> out;
  if (file.size() < 8 || std::memcmp(file.data(), kPngSignatureBytes, 8) != 0) return out;
  size_t at = 8;
  while (at + 12 <= file.size()) {
    const uint32_t len = uint32_t{file[at]} << 24 | uint32_t{file[at + 1]} << 16 |
                         uint32_t{file[at + 2]} << 8 | file[at + 3];
    if (len > file.size() - at - 12) return {};
    PngChunk c;
    c.type.assign(reinterpret_cast<const char*>(&file[at + 4]), 4);
    c.data.assign(file.begin() + at + 8, file.begin() + at + 8 + len);
    const uint32_t stored = uint32_t{file[at + 8 + len]} << 24 |
                            uint32_t{file[at + 9 + len]} << 16 |
                            uint32_t{file[at + 10 + len]} << 8 | file[at + 11 + len];
    c.crc_ok = crc32(0L, &file[at + 4], 4 + len) == stored;
    out.push_back(c);
    at += 12 + len;
  }
  return out;
}

// The ancillary chunks (lower-case first letter) other than tRNS, in order.
inline std::vector<PngChunk> ancillary_chunks(const std::vector<uint8_t>& file) {
  std::vector<PngChunk> out;
  for (const PngChunk& c : png_chunks(file))
    if ((c.type[0] & 0x20) != 0 && c.type != "tRNS") out.push_back(c);
  return out;
}

// One chunk of every type a .kivor file keeps, with plausible contents: an
// ICC profile (deflated), EXIF, XMP, three texts, and the rest.
inline std::vector<PngChunk> every_kept_chunk() {
  std::string profile(400, '\0');
  for (size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<char>(i * 13 + 5);
  uLongf packed = compressBound(static_cast<uLong>(profile.size()));
  std::vector<uint8_t> deflated(packed);
  compress2(deflated.data(), &packed, reinterpret_cast<const Bytef*>(profile.data()),
            static_cast<uLong>(profile.size()), 9);
  deflated.resize(packed);
  PngChunk iccp{"iCCP", bytes_of_text(std::string("test profile\0\0", 14))};
  iccp.data.insert(iccp.data.end(), deflated.begin(), deflated.end());
  return {
      iccp,
      {"cHRM", {0, 0, 0x7A, 0x26, 0, 0, 0x80, 0x84, 0, 0, 0xFA, 0, 0, 0, 0x80, 0xE8,
                0, 0, 0x75, 0x30, 0, 0, 0xEA, 0x60, 0, 0, 0x3A, 0x98, 0, 0, 0x17, 0x70}},
      {"gAMA", {0, 0, 0xB1, 0x8F}},
      {"sRGB", {0}},
      {"sBIT", {5, 6, 5}},
      {"bKGD", {0, 10, 0, 20, 0, 30}},
      {"pHYs", {0, 0, 0x0E, 0xC4, 0, 0, 0x0E, 0xC4, 1}},
      {"eXIf", {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0}},
      {"iTXt", bytes_of_text(std::string("XML:com.adobe.xmp\0\0\0\0\0<x:xmpmeta/>", 34))},
      {"tEXt", bytes_of_text(std::string("Title\0A test image", 18))},
      {"zTXt", bytes_of_text(std::string("Comment\0\0\x78\x9c\x03\x00\x00\x00\x00\x01", 17))},
      {"iTXt", bytes_of_text(std::string("Author\0\0\0en\0Autor\0Someone", 25))},
      {"tIME", {0x07, 0xEA, 1, 2, 3, 4, 5}},
  };
}

}  // namespace kivor::test
