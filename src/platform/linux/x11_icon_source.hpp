// Application icons on a Linux desktop: the `_NET_WM_ICON` of a window whose process runs the
// executable (the size nearest the request, scaled to it), else the icon that the application's
// `.desktop` entry names, looked up in the icon theme. Linux icons carry their own alpha, so no
// mask is reported.
#pragma once

#include <memory>
#include <mutex>

#include "base/result.hpp"
#include "platform/icon_source.hpp"

typedef struct _XDisplay Display;
typedef struct _GtkIconTheme GtkIconTheme;

namespace fenlo::platform::linux {

class X11IconSource final : public IconSource {
 public:
  // Its own connection to `display_name` (empty: $DISPLAY); without a display only `.desktop`
  // entries are looked at.
  static std::unique_ptr<X11IconSource> open(const std::string& display_name = {});
  ~X11IconSource() override;

  std::optional<IconBits> icon_bits(const std::string& path, int size) override;

 private:
  X11IconSource() = default;
  std::optional<Bytes> window_icon(const std::string& path, int size);
  std::optional<Bytes> desktop_entry_icon(const std::string& path, int size);

  // Requests come from several blocking-pool threads; the connection and the private icon theme
  // are used by one at a time.
  std::mutex mutex_;
  Display* display_ = nullptr;
  GtkIconTheme* theme_ = nullptr;
};

}  // namespace fenlo::platform::linux
