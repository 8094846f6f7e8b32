#ifdef _WIN32

#include "platform/windows/icon_source_windows.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// clang-format off
#include <shlobj.h>
// clang-format on

#include "platform/text.hpp"

namespace fenlo::platform::windows {
namespace {

// `size` rows of `size` pixels, 4 bytes each, top row first; none when GDI copied no line.
std::optional<Bytes> read_bitmap_bits(HBITMAP bitmap, int size) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = size;
  info.bmiHeader.biHeight = -size;  // negative: rows run top down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  Bytes pixels(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4, 0);
  HDC screen = GetDC(nullptr);
  int lines = GetDIBits(screen, bitmap, 0, static_cast<UINT>(size), pixels.data(), &info, DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  if (lines <= 0) return std::nullopt;
  return pixels;
}

}  // namespace

std::optional<IconBits> WindowsIconSource::icon_bits(const std::string& path, int size) {
  if (size <= 0 || size > 0xFFFF) return std::nullopt;
  std::u16string units = utf8_to_utf16(path);
  std::wstring file(units.begin(), units.end());
  HICON icon = nullptr;
  // Only the large icon, at `size`; the high word is the small icon's size, which is not asked for.
  HRESULT result = SHDefExtractIconW(file.c_str(), 0, 0, &icon, nullptr,
                                     static_cast<UINT>(MAKELONG(static_cast<WORD>(size), 16)));
  if (result != S_OK || !icon) return std::nullopt;
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) {
    DestroyIcon(icon);
    return std::nullopt;
  }
  IconBits bits;
  if (info.hbmColor) bits.colour = read_bitmap_bits(info.hbmColor, size);
  if (info.hbmMask) bits.mask = read_bitmap_bits(info.hbmMask, size);
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  DestroyIcon(icon);
  // A colour bitmap that could not be read is no icon; a monochrome icon is reported as such.
  if (info.hbmColor && !bits.colour) return std::nullopt;
  return bits;
}

}  // namespace fenlo::platform::windows

#endif
