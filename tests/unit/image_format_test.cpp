#include "platform/image_format.h"

#include <gtest/gtest.h>

#include <string>

namespace zq {
namespace {

std::string ftyp(const std::string& major, const std::string& compatible) {
  std::string box(4, '\0');
  box[3] = static_cast<char>(16 + compatible.size());
  box.append("ftyp").append(major).append(4, '\0').append(compatible);
  return box;
}

TEST(ImageFormat, TheFirstBytesNameTheFormatsDecodedAndNothingElse) {
  using namespace std::string_literals;  // the samples hold NUL bytes
  using F = std::optional<ImageFormat>;
  const std::pair<std::string, F> cases[] = {
      {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), ImageFormat::png},
      {"\xFF\xD8\xFF\xE0", ImageFormat::jpeg},
      {"GIF89a\x01\x00", ImageFormat::gif},
      {"GIF87a", ImageFormat::gif},
      {"RIFF\x10\0\0\0WEBPVP8 "s, ImageFormat::webp},
      {std::string("BM") + std::string(52, '\0'), ImageFormat::bmp},
      {std::string("II*\0\x08\0\0\0", 8), ImageFormat::tiff},
      {std::string("MM\0*\0\0\0\x08", 8), ImageFormat::tiff},
      {ftyp("heic", "mif1heic"), ImageFormat::heif},
      {ftyp("mif1", "miafheic"), ImageFormat::heif},
      {ftyp("avif", "mif1miaf"), ImageFormat::avif},
      {ftyp("mif1", "avifmiaf"), ImageFormat::avif},
      // Refused: other ISO media, other RIFF, the formats the page does not send, too little.
      {ftyp("isom", "mp41"), std::nullopt},
      {"RIFF\x10\0\0\0ACONanih"s, std::nullopt},  // an animated cursor
      {"RIFF\x10\0\0\0WAVEfmt "s, std::nullopt},
      {"/* XPM */\nstatic char", std::nullopt},
      {"#define test_width 8\n", std::nullopt},
      {"P6\n4 4\n255\n", std::nullopt},
      {"<svg xmlns=", std::nullopt},
      {"<?xml version=", std::nullopt},
      {std::string("\0\0\0\x14idat\x89PNG", 12), std::nullopt},  // a QuickTime image
      {std::string("\0\0\x01\0\x01\0", 6), std::nullopt},        // an icon
      {"icns\0\0\x10\0"s, std::nullopt},
      {std::string("\0\0\x02\0\0\0\0\0", 8), std::nullopt},  // TGA
      {"BM", std::nullopt},
      {"\xFF\xD8", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [head, format] : cases) EXPECT_EQ(sniffImageFormat(head), format) << head;
}

TEST(ImageFormat, AFileTypeBoxIsReadOnlyWithinItsOwnSize) {
  // The brand "avif" lies past the end of the box: it names nothing.
  std::string head = ftyp("isom", "mp41");
  head += "avif";
  EXPECT_EQ(sniffImageFormat(head), std::nullopt);
  EXPECT_STREQ(imageFormatMimeType(ImageFormat::heif), "image/heif");
}

}  // namespace
}  // namespace zq
