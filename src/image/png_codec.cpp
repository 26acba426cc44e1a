/*
 * Decodes PNG data into the program's 8-bit RGBA Picture with libpng, encodes a Picture back to
 * PNG, and checks a header by parsing IHDR directly. Both directions run through a Session that
 * holds the input span and read position or the output buffer, plus the picture, its row pointers
 * and the error text; libpng reaches it through its error and I/O pointers. The public functions
 * own every C++ object and pass only the Session to runDecode or runEncode, because libpng errors
 * return by longjmp to the setjmp in those two.
 */
#include "image/png_codec.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace tandemly {

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// PNG integers are big-endian: the bytes 00 00 00 0D read as 13.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// State shared with libpng's callbacks. libpng reports errors by longjmp, so
// every C++ object lives here, outside the functions that call setjmp, and
// the callbacks themselves never let an exception escape into C.
struct Session {
  std::span<const uint8_t> in;
  // Read position in in; readData keeps it at or below in.size().
  size_t pos = 0;
  // Set only when encoding; rows, picture and error serve both directions.
  Bytes* out = nullptr;
  std::string error;
  Picture* picture = nullptr;
  std::vector<png_bytep>* rows = nullptr;
};

// The try stops a failed string allocation from throwing into libpng; the longjmp then returns to
// the setjmp in runDecode or runEncode.
void onError(png_structp png, png_const_charp message) {
  auto* s = static_cast<Session*>(png_get_error_ptr(png));
  try {
    s->error = message;
  } catch (...) {
  }
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

// The test is written as size - pos < length so it cannot overflow, which pos + length could.
void readData(png_structp png, png_bytep data, png_size_t length) {
  auto* s = static_cast<Session*>(png_get_io_ptr(png));
  if (s->in.size() - s->pos < length) png_error(png, "unexpected end of data");
  std::memcpy(data, s->in.data() + s->pos, length);
  s->pos += length;
}

void writeData(png_structp png, png_bytep data, png_size_t length) {
  auto* s = static_cast<Session*>(png_get_io_ptr(png));
  bool ok = true;
  try {
    s->out->insert(s->out->end(), data, data + length);
  } catch (...) {
    ok = false;
  }
  // png_error runs only after the catch block has ended, so the longjmp never leaves a handler
  // active.
  if (!ok) png_error(png, "out of memory");
}

// Output goes to memory, so there is nothing to flush.
void flushData(png_structp) {}

// Makes room for the picture once the header is known; false when the size is
// over the limits or memory runs out.
bool allocatePicture(Session& s, png_uint_32 width, png_uint_32 height) {
  // Checked before any pixel allocation, so a huge header costs no memory.
  if (!pictureSizeAllowed(width, height)) {
    s.error = "picture too large";
    return false;
  }
  try {
    s.picture->width = int(width);
    s.picture->height = int(height);
    // rows point into pixels below, so pixels must not be resized again while libpng writes rows.
    s.picture->pixels.resize(s.picture->stride() * height);
    s.rows->resize(height);
    for (png_uint_32 y = 0; y < height; ++y) (*s.rows)[y] = s.picture->row(int(y));
  } catch (const std::bad_alloc&) {
    s.error = "out of memory";
    return false;
  }
  return true;
}

// Only trivially destructible locals below: libpng may longjmp back here.
bool runDecode(Session& s) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s, onError, onWarning);
  if (!png) {
    s.error = "out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // setjmp returns nonzero when onError jumps back; an empty error means a failure without a
  // message, such as info not being created.
  if (!info || setjmp(png_jmpbuf(png))) {
    if (s.error.empty()) s.error = "out of memory";
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return false;
  }
  png_set_read_fn(png, &s, readData);
  // Makes png_read_info itself reject sides over the limit.
  png_set_user_limits(png, kMaxPictureSide, kMaxPictureSide);
  png_read_info(png, info);

  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &colour, nullptr, nullptr, nullptr);
  // These transforms turn every colour type and depth into 8-bit RGBA; for example, 16-bit grey is
  // cut to 8 bits, copied to R, G and B, and given alpha 255.
  png_set_strip_16(png);
  png_set_packing(png);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (!(colour & PNG_COLOR_MASK_ALPHA)) png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  // Lets png_read_image handle every pass of an interlaced picture.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The row pointers assume exactly 4 bytes per pixel once the transforms apply.
  if (png_get_rowbytes(png, info) != size_t(width) * 4) png_error(png, "unexpected row layout");

  // No longjmp happens on this path, so the structs are destroyed here.
  if (!allocatePicture(s, width, height)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // Writes straight into picture.pixels through the row pointers.
  png_read_image(png, s.rows->data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// Alpha is every fourth byte from index 3; a picture with no pixels counts as opaque.
bool isOpaque(const Picture& p) {
  for (size_t i = 3; i < p.pixels.size(); i += 4)
    if (p.pixels[i] != 255) return false;
  return true;
}

bool runEncode(Session& s, bool opaque) {
  const Picture& p = *s.picture;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s, onError, onWarning);
  if (!png) {
    s.error = "out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    if (s.error.empty()) s.error = "out of memory";
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_set_write_fn(png, &s, writeData, flushData);
  png_set_compression_level(png, 1);
  // The Sub filter costs one subtraction per byte and leaves deflate less
  // to do: on screen captures it is both faster and smaller than no filter.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_buffer_size(png, 1 << 18);
  // An opaque picture is declared RGB, so each pixel is written as 3 bytes.
  png_set_IHDR(png, info, png_uint_32(p.width), png_uint_32(p.height), 8,
               opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  // Opaque rows still arrive as RGBA; libpng drops the fourth byte.
  if (opaque) png_set_filler(png, 0, PNG_FILLER_AFTER);
  png_write_image(png, s.rows->data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool looksLikePNG(std::span<const uint8_t> bytes) {
  return bytes.size() >= 8 && std::memcmp(bytes.data(), kSignature, 8) == 0;
}

Result<PNGHeader> readPNGHeader(std::span<const uint8_t> bytes) {
  // Signature, then the IHDR chunk: length 13, type, 13 bytes, CRC.
  if (!looksLikePNG(bytes)) return fail("png: not a PNG file");
  // 33 bytes: 8 of signature, then 4 of length, 4 of type, 13 of data and 4 of CRC.
  if (bytes.size() < 33) return fail("png: short header");
  const uint8_t* chunk = bytes.data() + 8;
  if (be32(chunk) != 13 || std::memcmp(chunk + 4, "IHDR", 4) != 0) return fail("png: missing IHDR");
  // The CRC covers the type and data: 4 + 13 = 17 bytes.
  uLong crc = crc32(0, chunk + 4, 17);
  if (be32(chunk + 21) != crc) return fail("png: bad header checksum");
  uint32_t width = be32(chunk + 8), height = be32(chunk + 12);
  // The data holds width at 8, height at 12, then depth, colour type, and compression, filter and
  // interlace methods at 16 through 20.
  uint8_t depth = chunk[16], colour = chunk[17];
  if (width == 0 || height == 0 || width > 0x7fffffff || height > 0x7fffffff)
    return fail("png: bad dimensions");
  bool depthOK = false;
  // Colour types 0 grey, 2 RGB, 3 palette, 4 grey with alpha and 6 RGBA, each with its permitted
  // depths.
  switch (colour) {
    case 0: depthOK = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
    case 3: depthOK = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
    case 2: case 4: case 6: depthOK = depth == 8 || depth == 16; break;
    default: break;
  }
  if (!depthOK) return fail("png: bad colour type or bit depth");
  // Compression and filter methods must be 0; interlace is 0 (none) or 1 (Adam7).
  if (chunk[18] != 0 || chunk[19] != 0 || chunk[20] > 1) return fail("png: bad header method");
  if (width > uint32_t(INT32_MAX) || height > uint32_t(INT32_MAX)) return fail("png: bad dimensions");
  return PNGHeader{int(width), int(height)};
}

Result<Picture> decodePNG(std::span<const uint8_t> bytes) {
  if (!looksLikePNG(bytes)) return fail("png: not a PNG file");
  Picture picture;
  std::vector<png_bytep> rows;
  Session s;
  s.in = bytes;
  s.picture = &picture;
  s.rows = &rows;
  if (!runDecode(s)) return fail("png: " + s.error);
  return picture;
}

Result<Bytes> encodePNG(const Picture& picture) {
  // The pixel buffer must match width * height * 4, since rows are taken straight from it.
  if (picture.width <= 0 || picture.height <= 0 || picture.pixels.size() != picture.stride() * size_t(picture.height))
    return fail("png: empty picture");
  std::vector<png_bytep> rows(size_t(picture.height));
  // libpng takes non-const row pointers; the encoder only reads through them.
  for (int y = 0; y < picture.height; ++y) rows[size_t(y)] = const_cast<uint8_t*>(picture.row(y));
  Bytes out;
  // A quarter of the raw size as a first guess; writeData grows the buffer further as needed.
  out.reserve(picture.pixels.size() / 4);
  Session s;
  s.out = &out;
  // runEncode reads the picture only through a const reference.
  s.picture = const_cast<Picture*>(&picture);
  s.rows = &rows;
  if (!runEncode(s, isOpaque(picture))) return fail("png: " + s.error);
  return out;
}

}  // namespace tandemly
