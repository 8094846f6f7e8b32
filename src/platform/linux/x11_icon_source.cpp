/*
 * Finds the icon of the program at a given path and returns it as BGRA pixels at the size asked
 * for. The program's open windows are tried first, matched through their process's executable; if
 * none yields an icon, the installed desktop entries are searched and their icon is loaded from
 * the theme. Pixbufs from either way go through pixbuf_bgra(), which does the scaling and the
 * reordering of channels. One mutex is held for a whole lookup, because the X connection and the
 * theme object are shared by all callers.
 */
#include "platform/linux/x11_icon_source.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/linux/x11_errors.hpp"

namespace fenlo::platform::linux {
namespace {

namespace fs = std::filesystem;

// Largest `_NET_WM_ICON` read, in 32-bit items: a few 256 × 256 images.
constexpr long kMaxIconItems = 1 << 20;

// Fails when the process has ended or its link may not be read; the window is then skipped.
std::optional<std::string> process_executable(unsigned long pid) {
  std::error_code ec;
  auto exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
  if (ec) return std::nullopt;
  return exe.string();
}

std::vector<Window> top_level_windows(Display* d) {
  std::vector<Window> windows;
  const Window root = DefaultRootWindow(d);
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom client_list = XInternAtom(d, "_NET_CLIENT_LIST", False);
  if (XGetWindowProperty(d, root, client_list, 0, 1 << 16, False, XA_WINDOW, &actual, &format, &items, &after,
                         &data) == Success &&
      data) {
    // The type and format must be checked before the cast, since any client can write this
    // property.
    if (actual == XA_WINDOW && format == 32) {
      const auto* ids = reinterpret_cast<const unsigned long*>(data);
      windows.assign(ids, ids + items);
    }
    // Xlib allocated the buffer, so it is freed here whether or not its type was the expected one.
    XFree(data);
  }
  if (!windows.empty()) return windows;
  // No window manager: the root's children are the top-level windows.
  Window root_return = None, parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, root, &root_return, &parent, &children, &count) && children) {
    windows.assign(children, children + count);
    XFree(children);
  }
  return windows;
}

// Format-32 properties come back as longs, whatever their width on the wire.
std::vector<unsigned long> cardinals(Display* d, Window w, Atom property, long max_items) {
  // Returns an empty list for a missing property, a wrong type or a window that has vanished. A
  // property longer than max_items is cut off there.
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  if (XGetWindowProperty(d, w, property, 0, max_items, False, XA_CARDINAL, &actual, &format, &items, &after, &data) ==
          Success &&
      data) {
    if (actual == XA_CARDINAL && format == 32) {
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      values.assign(longs, longs + items);
    }
    XFree(data);
  }
  return values;
}

// BGRA bytes of a pixbuf scaled to size × size.
std::optional<Bytes> pixbuf_bgra(GdkPixbuf* pixbuf, int size) {
  if (!pixbuf) return std::nullopt;
  // Either branch yields a reference of our own, so the single unref below fits both and the
  // caller keeps its pixbuf. An image without alpha becomes fully opaque.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                     : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  // Again a new reference in each case, which lets rgba be released right away.
  GdkPixbuf* scaled = rgba && (gdk_pixbuf_get_width(rgba) != size || gdk_pixbuf_get_height(rgba) != size)
                          ? gdk_pixbuf_scale_simple(rgba, size, size, GDK_INTERP_BILINEAR)
                          : (rgba ? GDK_PIXBUF(g_object_ref(rgba)) : nullptr);
  if (rgba) g_object_unref(rgba);
  if (!scaled) return std::nullopt;
  Bytes out(static_cast<std::size_t>(size) * size * 4);
  const guchar* pixels = gdk_pixbuf_read_pixels(scaled);
  const int stride = gdk_pixbuf_get_rowstride(scaled);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Rows may be padded, so they are stepped by the stride and not by size * 4. Four bytes per
      // pixel hold because alpha was added above.
      const guchar* p = pixels + y * stride + x * 4;
      auto* o = &out[(static_cast<std::size_t>(y) * size + x) * 4];
      o[0] = p[2];
      o[1] = p[1];
      o[2] = p[0];
      o[3] = p[3];
    }
  }
  g_object_unref(scaled);
  return out;
}

// The image of `_NET_WM_ICON` (width, height, then ARGB pixels, repeated) nearest `size`, as BGRA
// at `size`. A malformed list ends the reading where it breaks.
std::optional<Bytes> nearest_icon(const std::vector<unsigned long>& data, int size) {
  std::size_t best = 0, best_w = 0, best_h = 0;
  // Negative means that no image has been accepted yet.
  long best_distance = -1;
  for (std::size_t at = 0; at + 2 <= data.size();) {
    const std::size_t w = data[at], h = data[at + 1];
    // The bound of 4096 keeps w * h small, and the loop condition keeps the subtraction from
    // wrapping below zero. An image cut off by the reading limit ends the search here as well.
    if (w == 0 || h == 0 || w > 4096 || h > 4096 || data.size() - at - 2 < w * h) break;
    // Compares the longer side. For size 32, images of 16 × 16 and 48 × 48 are both 16 away, and
    // the tie goes to the larger, as shrinking keeps more detail than enlarging.
    const long distance = std::labs(static_cast<long>(std::max(w, h)) - size);
    if (best_distance < 0 || distance < best_distance ||
        (distance == best_distance && std::max(w, h) > std::max(best_w, best_h))) {
      best = at + 2, best_w = w, best_h = h, best_distance = distance;
    }
    // Skips the two size items and the pixels: a 16 × 16 image at 0 puts the next one at 258.
    at += 2 + w * h;
  }
  if (best_distance < 0) return std::nullopt;
  Bytes bgra(best_w * best_h * 4);
  for (std::size_t i = 0; i < best_w * best_h; ++i) {
    // Each item has its pixel in the low 32 bits: 0xFF112233 is stored as 33 22 11 FF.
    const auto argb = static_cast<std::uint32_t>(data[best + i]);
    bgra[i * 4] = argb & 0xFF;
    bgra[i * 4 + 1] = (argb >> 8) & 0xFF;
    bgra[i * 4 + 2] = (argb >> 16) & 0xFF;
    bgra[i * 4 + 3] = (argb >> 24) & 0xFF;
  }
  // Both sides must match: a 64 × 32 image is at distance 0 from size 64 but still has to be
  // scaled to a square.
  if (best_w == static_cast<std::size_t>(size) && best_h == static_cast<std::size_t>(size)) return bgra;
  // Scaled through a pixbuf, which wants RGBA.
  for (std::size_t i = 0; i < best_w * best_h; ++i) std::swap(bgra[i * 4], bgra[i * 4 + 2]);
  // The pixbuf borrows the bytes without copying them, so it must be released before bgra goes
  // away. pixbuf_bgra() returns a copy, with red and blue swapped back.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(bgra.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(best_w),
                                               static_cast<int>(best_h), static_cast<int>(best_w * 4), nullptr, nullptr);
  auto out = pixbuf_bgra(pixbuf, size);
  if (pixbuf) g_object_unref(pixbuf);
  return out;
}

bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  // Different paths can lead to one file, for example through a symbolic link. If the files cannot
  // be compared, the result is false.
  return a == b || fs::equivalent(a, b, ec);
}

}  // namespace

std::unique_ptr<X11IconSource> X11IconSource::open(const std::string& display_name) {
  std::unique_ptr<X11IconSource> source(new X11IconSource());
  // May be null without a display. The source is still returned, and lookups then rely on desktop
  // entries alone.
  source->display_ = open_quiet_display(display_name.empty() ? nullptr : display_name.c_str());
  // A private theme object: the screen's default one belongs to the main thread.
  source->theme_ = gtk_icon_theme_new();
  return source;
}

X11IconSource::~X11IconSource() {
  if (display_) close_quiet_display(display_);
  if (theme_) g_object_unref(theme_);
}

std::optional<IconBits> X11IconSource::icon_bits(const std::string& path, int size) {
  // The size determines buffer lengths further down, so zero and negative values stop here.
  if (size <= 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto colour = window_icon(path, size);
  if (!colour) colour = desktop_entry_icon(path, size);
  if (!colour) return std::nullopt;
  return IconBits{std::move(colour), std::nullopt};
}

std::optional<Bytes> X11IconSource::window_icon(const std::string& path, int size) {
  if (!display_) return std::nullopt;
  const Atom wm_pid = XInternAtom(display_, "_NET_WM_PID", False);
  const Atom wm_icon = XInternAtom(display_, "_NET_WM_ICON", False);
  for (Window w : top_level_windows(display_)) {
    auto pid = cardinals(display_, w, wm_pid, 1);
    if (pid.empty()) continue;
    auto exe = process_executable(pid[0]);
    if (!exe || !same_file(*exe, path)) continue;
    // A matching window without a usable icon does not end the search, as another window of the
    // same program may have one.
    if (auto icon = nearest_icon(cardinals(display_, w, wm_icon, kMaxIconItems), size)) return icon;
  }
  return std::nullopt;
}

std::optional<Bytes> X11IconSource::desktop_entry_icon(const std::string& path, int size) {
  if (!theme_) return std::nullopt;
  const std::string file_name = fs::path(path).filename().string();
  std::optional<Bytes> found;
  GList* all = g_app_info_get_all();
  // Stops at the first entry that yields pixels; one whose icon cannot be looked up or loaded is
  // passed over.
  for (GList* item = all; item && !found; item = item->next) {
    auto* info = G_APP_INFO(item->data);
    const char* executable = g_app_info_get_executable(info);
    GIcon* icon = g_app_info_get_icon(info);
    if (!executable || !icon) continue;
    // Entries name their program by absolute path or by a name found on PATH.
    gchar* resolved = g_find_program_in_path(executable);
    // A program that cannot be resolved is compared by file name alone, a weaker match than the
    // same file.
    const bool matches = resolved ? same_file(resolved, path) : fs::path(executable).filename() == file_name;
    g_free(resolved);
    if (!matches) continue;
    GtkIconInfo* looked_up = gtk_icon_theme_lookup_by_gicon(theme_, icon, size, GTK_ICON_LOOKUP_FORCE_SIZE);
    if (!looked_up) continue;
    GdkPixbuf* pixbuf = gtk_icon_info_load_icon(looked_up, nullptr);
    // A failed load gives a null pixbuf, which pixbuf_bgra() turns into no value, so the loop goes
    // on.
    found = pixbuf_bgra(pixbuf, size);
    if (pixbuf) g_object_unref(pixbuf);
    g_object_unref(looked_up);
  }
  // The list and a reference to each entry belong to us, including the entries after an early
  // stop.
  g_list_free_full(all, g_object_unref);
  return found;
}

}  // namespace fenlo::platform::linux
