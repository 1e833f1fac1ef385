// What PixbufImageCodec and its decoding process (image_decode_helper.cpp) say to each other.
#pragma once

#include <cstdint>

namespace zq {

constexpr char kDecodeSizeTag = 'S';   // the header's size; the decoder then waits for one byte
constexpr char kDecodeImageTag = 'I';  // the decoded size, an alpha byte and the pixels follow

#pragma pack(push, 1)
struct DecodeMessageHeader {
  char tag;
  uint32_t width;
  uint32_t height;
};
#pragma pack(pop)

// The decoder's exit status when it gives no image.
enum class DecodeExit : int {
  unreadable = 10,
  unsupported = 11,
  tooLarge = 12,
  refused = 13,  // the parent said no or went away
  failed = 14,
};

}  // namespace zq
