// QR images of the phone page address, as PNG data addresses the page can show directly.
#pragma once

#include <optional>
#include <string>

namespace zq {

// A QR Code of the text's bytes (level M, 8-bit mode), 8 pixels per module with a quiet zone of
// 4 modules, as an 8-bit grey PNG. nullopt when no code or image could be made.
std::optional<std::string> qrPng(const std::string& text);

// "data:image/png;base64," + the Base64 of qrPng(text).
std::optional<std::string> qrDataURL(const std::string& text);

}  // namespace zq
