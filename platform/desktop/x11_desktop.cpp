/*
 * Drives an X11 display through one Xlib connection: it captures the screen or a window, injects
 * pointer and keyboard events through XTEST, describes top-level windows and asks what the
 * clipboard offers. `open` connects and fills an Impl, which owns the connection and the state
 * reused between calls. The public methods that talk to the server take Impl's lock first and then
 * call its helpers, which do not lock and so must run with the lock held. Captures end in
 * `convert`, window queries in `describe`, and key events start from `keycode_for`.
 */
#include "platform/desktop/x11_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <thread>

namespace rovedizi::desktop {

namespace {

// X errors (a window that went away between two requests) are expected; the default handler
// would end the process.
int ignore_x_error(Display*, XErrorEvent*) {
  // Xlib ignores this value. A request that failed still shows it through its own result, such as
  // a null image or a zero status, which is what the code below tests.
  return 0;
}

// Where one colour channel sits in a pixel: the position of its lowest bit and its number of bits.
// The defaults stand for a channel without a mask.
struct ChannelShift {
  int shift = 0;
  int bits = 8;
};

// Assumes the mask's bits are contiguous: 0xf800 gives shift 11 and 5 bits. A zero mask returns
// early, because counting its trailing zeros would give the full width of the type, and shifting
// by that is undefined.
ChannelShift channel_of(unsigned long mask) {
  if (mask == 0) return {};
  return {std::countr_zero(mask), std::popcount(mask)};
}

// Scales a channel to 0..255, rounding to nearest by adding half the maximum. With 5 bits the
// maximum is 31, so 16 becomes (16 * 255 + 15) / 31 = 132 and 31 becomes 255. A zero mask yields
// 0.
std::uint8_t channel_value(unsigned long pixel, unsigned long mask, ChannelShift c) {
  const unsigned long v = (pixel & mask) >> c.shift;
  if (c.bits == 8) return static_cast<std::uint8_t>(v);
  const unsigned long max = (1UL << c.bits) - 1;
  return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
}

}  // namespace

// The connection and everything tied to it. Its methods expect the caller to hold `lock`; they
// must not take it themselves, as std::mutex is not recursive.
struct X11Desktop::Impl {
  Display* display = nullptr;
  Window root = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::mutex lock;  // every use of `display`
  bool has_shm = false;
  // Describes a live segment while `shm_image` is set; `ensure_shm` fills it and the destructor
  // gives it back.
  XShmSegmentInfo shm{};
  XImage* shm_image = nullptr;  // the root's size, reused between captures
  Atom net_wm_pid = 0;
  Atom wm_state = 0;
  Atom net_wm_name = 0;
  Atom utf8_string = 0;
  // Spare keycodes (no keysym bound at start) and the keysym each holds now.
  std::vector<KeyCode> spare;
  // Parallel to `spare`: the same index names the same key, so both must grow together.
  std::vector<KeySym> spare_holds;
  // Keeps counting up and is reduced modulo the number of spares, which makes the binding made
  // longest ago the next one replaced.
  std::size_t next_spare = 0;

  // The server is told to detach while the connection is still open. Destroying a shared-memory
  // XImage does not release its pixels, so the segment is detached separately, through the address
  // kept in `shm`.
  ~Impl() {
    if (shm_image) {
      XShmDetach(display, &shm);
      XDestroyImage(shm_image);
      shmdt(shm.shmaddr);
    }
    if (display) XCloseDisplay(display);
  }

  // Copies the top left `w` by `h` pixels of the image into tightly packed RGBA rows, dropping any
  // padding at the end of the source rows. The image must be at least that large, and it stays the
  // caller's to free.
  RgbaImage convert(XImage* image, std::uint32_t w, std::uint32_t h) {
    RgbaImage out;
    out.width = w;
    out.height = h;
    out.pixels.resize(static_cast<std::size_t>(w) * h * 4);
    const auto r = channel_of(image->red_mask);
    const auto g = channel_of(image->green_mask);
    const auto b = channel_of(image->blue_mask);
    // The shortcut below is right for one layout alone: 32-bit little-endian pixels on a
    // little-endian machine, with red, green and blue at their usual masks. Other layouts take the
    // slower path through XGetPixel.
    const bool fast = std::endian::native == std::endian::little && image->bits_per_pixel == 32 &&
                      image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
                      image->green_mask == 0xff00 && image->blue_mask == 0xff;
    std::uint8_t* dst = out.pixels.data();
    for (std::uint32_t y = 0; y < h; ++y) {
      if (fast) {
        // Whole pixels at a time: blue, green, red and a pad byte become red, green, blue and
        // an opaque alpha.
        const auto* src = reinterpret_cast<const std::uint8_t*>(image->data) +
                          static_cast<std::size_t>(y) * image->bytes_per_line;
        for (std::uint32_t x = 0; x < w; ++x, src += 4, dst += 4) {
          std::uint32_t p;
          // memcpy rather than a cast pointer, so that neither alignment nor aliasing rules are
          // broken.
          std::memcpy(&p, src, 4);
          // Swaps red and blue and fills in alpha. The pixel 0x00112233 becomes 0xff332211, which
          // little-endian memory holds as 11 22 33 ff: red, green, blue, alpha.
          const std::uint32_t q =
              ((p >> 16) & 0xffU) | (p & 0xff00U) | ((p & 0xffU) << 16) | 0xff000000U;
          std::memcpy(dst, &q, 4);
        }
        continue;
      }
      for (std::uint32_t x = 0; x < w; ++x, dst += 4) {
        // XGetPixel deals with the image's depth and byte order, so the masks can be applied to
        // its result directly.
        const unsigned long p = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
        dst[0] = channel_value(p, image->red_mask, r);
        dst[1] = channel_value(p, image->green_mask, g);
        dst[2] = channel_value(p, image->blue_mask, b);
        dst[3] = 255;
      }
    }
    return out;
  }

  // Creates the shared image on first use and returns true at once when it exists. A failure
  // noticed here clears `has_shm`, so later captures go straight to XGetImage instead of trying
  // again.
  bool ensure_shm() {
    if (!has_shm) return false;
    if (shm_image) return true;
    XWindowAttributes attributes;
    XGetWindowAttributes(display, root, &attributes);
    shm_image = XShmCreateImage(display, attributes.visual, static_cast<unsigned>(attributes.depth),
                                ZPixmap, nullptr, &shm, width, height);
    if (!shm_image) {
      has_shm = false;
      return false;
    }
    // The size comes from the image's own bytes_per_line, which may include row padding, so the
    // image has to be created before the segment.
    shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(shm_image->bytes_per_line) * height,
                       IPC_CREAT | 0600);
    if (shm.shmid < 0) {
      XDestroyImage(shm_image);
      shm_image = nullptr;
      has_shm = false;
      return false;
    }
    // Both the image and the segment record need the address: Xlib reads pixels through `data`,
    // and detaching uses `shmaddr`.
    shm.shmaddr = shm_image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    const bool attached = XShmAttach(display, &shm);
    // Makes the server handle the attach request before the segment is marked for removal; a
    // server that came to it later might no longer be able to attach.
    XSync(display, False);
    // Marked for removal now: it goes once both sides have detached, even after a crash.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (!attached) {
      XDestroyImage(shm_image);
      shmdt(shm.shmaddr);
      shm_image = nullptr;
      has_shm = false;
      return false;
    }
    return true;
  }

  // The process id from the window's _NET_WM_PID. None when the property is absent, has a type
  // other than CARDINAL or does not hold a 32-bit item. The id is whatever the client wrote there.
  std::optional<int> pid_of(Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<int> pid;
    if (XGetWindowProperty(display, window, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data && format == 32 && count == 1) {
      pid = static_cast<int>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return pid;
  }

  // Asks for zero items, since the type alone tells whether the property exists: the server
  // reports None for an absent one. `data` is freed all the same, as Xlib may allocate it for an
  // empty result.
  bool has_wm_state(Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(display, window, wm_state, 0, 0, False, AnyPropertyType,
                                          &type, &format, &count, &after, &data) == Success &&
                       type != None;
    if (data) XFree(data);
    return found;
  }

  // Whether the window manager keeps the window (the client inside its frame) iconified.
  bool is_iconic(Window window) {
    // The first item of WM_STATE is the state itself, so one item is enough. A window without the
    // property counts as not iconic.
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool iconic =
        XGetWindowProperty(display, client_of(window), wm_state, 0, 1, False, wm_state, &type,
                           &format, &count, &after, &data) == Success &&
        data && format == 32 && count == 1 &&
        *reinterpret_cast<unsigned long*>(data) == IconicState;
    if (data) XFree(data);
    return iconic;
  }

  // The client window of a top-level: the window itself or the first descendant with
  // WM_STATE (a window manager's frame holds it); the top-level itself without a manager.
  Window client_of(Window top, int depth = 0) {
    // The depth bound keeps the search to four levels below the top-level, which limits the round
    // trips spent on windows with deep trees.
    if (has_wm_state(top) || depth > 3) return top;
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(display, top, &root_return, &parent, &children, &count)) {
      // Children arrive bottom to top, so counting down tries the topmost first.
      for (unsigned i = count; i-- > 0 && !found;) {
        const Window c = client_of(children[i], depth + 1);
        // `client_of` hands back its argument when it finds nothing, so the result has to be
        // tested again before it counts as a client.
        if (has_wm_state(c)) found = c;
      }
    }
    if (children) XFree(children);
    return found ? found : top;
  }

  // Prefers the UTF-8 _NET_WM_NAME and falls back to the older WM_NAME when that is missing or
  // empty. The length is given in 32-bit units, so 1024 reads at most 4096 bytes, and a longer
  // title is cut there.
  std::string title_of(Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8_string, &type,
                           &format, &count, &after, &data) == Success &&
        data && format == 8) {
      title.assign(reinterpret_cast<const char*>(data), count);
    }
    if (data) XFree(data);
    if (title.empty()) {
      char* name = nullptr;
      if (XFetchName(display, window, &name) && name) title = name;
      if (name) XFree(name);
    }
    return title;
  }

  // Leaves `info` as it was when the window has no class hint. Xlib allocates the two strings
  // separately, so each is freed on its own.
  void read_class(Window window, TopLevel& info) {
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint)) return;
    if (hint.res_name) info.wm_instance = hint.res_name;
    if (hint.res_class) info.wm_class = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }

  // Gathers the facts of one top-level. Position and size come from the top-level itself, frame
  // included, while pid, title and class come from the client inside it. None when the window is
  // gone or not viewable, unless minimized windows are wanted and this one is iconic.
  std::optional<TopLevel> describe(Window top, bool with_minimized = false) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, top, &attributes)) return std::nullopt;
    // Not viewable also covers windows that are merely unmapped, such as a closed popup, so the
    // next line asks for WM_STATE before calling one minimized.
    const bool minimized = attributes.map_state != IsViewable;
    if (minimized && !(with_minimized && is_iconic(top))) return std::nullopt;
    TopLevel info;
    info.minimized = minimized;
    info.window = top;
    int x = 0, y = 0;
    Window child = 0;
    // Translating the window's own origin gives root coordinates of its content corner, inside any
    // X border.
    XTranslateCoordinates(display, top, root, 0, 0, &x, &y, &child);
    info.x = x;
    info.y = y;
    info.width = static_cast<std::uint32_t>(attributes.width);
    info.height = static_cast<std::uint32_t>(attributes.height);
    const Window client = client_of(top);
    info.pid = pid_of(client);
    if (!info.pid && client != top) info.pid = pid_of(top);
    info.title = title_of(client);
    read_class(client, info);
    return info;
  }

  // Root children, bottom to top (XQueryTree's stacking order).
  std::vector<Window> stacking() {
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<Window> out;
    if (XQueryTree(display, root, &root_return, &parent, &children, &count))
      out.assign(children, children + count);
    if (children) XFree(children);
    return out;
  }

  // Walks from the top of the stack down, so the first hit is the window seen at that point. The
  // right and bottom edges are exclusive: x 100 with width 50 covers 100 to 149. The sums are
  // 64-bit so that they cannot overflow.
  std::optional<TopLevel> at(std::int32_t x, std::int32_t y) {
    const auto windows = stacking();
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
      auto info = describe(*it);
      if (!info) continue;
      if (x >= info->x && y >= info->y && x < info->x + static_cast<std::int64_t>(info->width) &&
          y < info->y + static_cast<std::int64_t>(info->height))
        return info;
    }
    return std::nullopt;
  }

  // The keycode that produces `keysym` and whether it sits on the shifted level; binds a spare
  // keycode when no key has it.
  std::optional<std::pair<KeyCode, bool>> keycode_for(KeySym keysym) {
    // An existing key is preferred. On a US layout "!" shares the key of "1": level 0 differs and
    // level 1 matches, so the flag is true and the caller has to hold Shift.
    if (const KeyCode code = XKeysymToKeycode(display, keysym); code != 0) {
      const KeySym plain = keysym_at(code, 0);
      const KeySym shifted = keysym_at(code, 1);
      return std::pair{code, plain != keysym && shifted == keysym};
    }
    // A spare bound by an earlier call is reused here, since Xlib may still be answering from the
    // keyboard map it cached before that binding.
    for (std::size_t i = 0; i < spare.size(); ++i) {
      if (spare_holds[i] == keysym) return std::pair{spare[i], false};
    }
    if (spare.empty()) return std::nullopt;
    // Takes the spares in turn: with eight of them, the ninth new keysym overwrites the first
    // slot, and the character bound there must be bound again when next needed.
    const std::size_t slot = next_spare++ % spare.size();
    // The same keysym on both levels, so the key gives it with or without Shift and the flag
    // returned is false.
    KeySym bound[2] = {keysym, keysym};
    XChangeKeyboardMapping(display, spare[slot], 2, bound, 1);
    // Waits until the server has processed the new mapping before the caller presses the key.
    XSync(display, False);
    spare_holds[slot] = keysym;
    return std::pair{spare[slot], false};
  }

  // Asks the server for this key's current symbols, at one round trip per call. Index 0 is the
  // plain level and 1 the shifted one; an index beyond what the server lists gives NoSymbol.
  KeySym keysym_at(KeyCode code, int index) {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(display, code, 1, &per);
    KeySym out = NoSymbol;
    if (syms && index < per) out = syms[index];
    if (syms) XFree(syms);
    return out;
  }

  // Collects up to eight keycodes with no symbol on any level, searching from the highest down.
  // Finding none is not an error: `keycode_for` then fails for keysyms that no key has.
  void find_spare_keycodes() {
    int min = 0, max = 0;
    XDisplayKeycodes(display, &min, &max);
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per);
    if (!syms) return;
    for (int code = max; code >= min && spare.size() < 8; --code) {
      bool empty = true;
      // The table holds `per` symbols for each keycode, starting at `min`. With min 8 and per 7,
      // keycode 10 starts at index 14.
      for (int i = 0; i < per; ++i) empty = empty && syms[(code - min) * per + i] == NoSymbol;
      if (empty) {
        spare.push_back(static_cast<KeyCode>(code));
        spare_holds.push_back(NoSymbol);
      }
    }
    XFree(syms);
  }
};

// Returns 0 for a name Xlib does not know, so callers can test for that.
std::uint32_t keysym_named(const char* name) {
  const KeySym sym = XStringToKeysym(name);
  return sym == NoSymbol ? 0 : static_cast<std::uint32_t>(sym);
}

// Printable Latin-1 characters are their own keysyms; others take X's Unicode range, 0x01000000
// plus the code point. So "A" gives 0x41 and the euro sign, U+20AC, gives 0x010020AC.
std::uint32_t keysym_for_char(char32_t character) {
  if ((character >= 0x20 && character <= 0x7e) || (character >= 0xa0 && character <= 0xff))
    return static_cast<std::uint32_t>(character);
  return 0x01000000U + static_cast<std::uint32_t>(character);
}

std::string to_string(DisplayError error) {
  switch (error) {
    case DisplayError::EmptyRegion:
      return "empty capture region";
    case DisplayError::NoScreenImage:
      return "the X server did not give the screen image";
    case DisplayError::WindowNotShown:
      return "the window is not shown";
    case DisplayError::WindowMinimized:
      return "the window is minimized";
    case DisplayError::NoWindowImage:
      return "the X server did not give the window image";
    case DisplayError::PointerMoveRefused:
      return "the X server refused the pointer move";
    case DisplayError::ButtonRefused:
      return "the X server refused the button event";
    case DisplayError::NoKeycodeForKey:
      return "no keycode is free for the key";
    case DisplayError::KeyRefused:
      return "the X server refused the key event";
    case DisplayError::NoKeycodeForCharacter:
      return "no keycode is free for the character";
  }
  // Reached for a value outside the enumerators; the result is then an empty string.
  return {};
}

X11Desktop::X11Desktop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
X11Desktop::~X11Desktop() = default;

// Returns null when the display cannot be opened or lacks XTEST, which all the injected input
// depends on.
std::unique_ptr<X11Desktop> X11Desktop::open(const char* display_name) {
  Display* display = XOpenDisplay(display_name);
  if (!display) return nullptr;
  // The handler applies to the whole process, so it also covers other Xlib connections made in it.
  XSetErrorHandler(ignore_x_error);
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
    // No Impl owns the connection yet, so it is closed by hand; once `impl->display` is set,
    // Impl's destructor does it.
    XCloseDisplay(display);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->display = display;
  impl->root = DefaultRootWindow(display);
  const int screen = DefaultScreen(display);
  impl->width = static_cast<std::uint32_t>(DisplayWidth(display, screen));
  impl->height = static_cast<std::uint32_t>(DisplayHeight(display, screen));
  // Tells only that the server has the extension. The segment itself waits for the first capture
  // of the whole screen.
  impl->has_shm = XShmQueryExtension(display);
  impl->net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  impl->wm_state = XInternAtom(display, "WM_STATE", False);
  impl->net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  impl->utf8_string = XInternAtom(display, "UTF8_STRING", False);
  // Needs `display` to be set, and runs without the lock because nobody else has the object yet.
  impl->find_spare_keycodes();
  return std::unique_ptr<X11Desktop>(new X11Desktop(std::move(impl)));
}

// Needs no lock: the size is stored once in `open` and not changed afterwards, so it describes the
// screen as it was then.
std::uint32_t X11Desktop::width() const {
  return impl_->width;
}
std::uint32_t X11Desktop::height() const {
  return impl_->height;
}

// Reads a rectangle of the root window, so it shows what is on the screen, overlapping windows
// included. The result has the size asked for even where the rectangle leaves the screen.
std::expected<RgbaImage, DisplayError> X11Desktop::capture(std::int32_t x, std::int32_t y,
                                                           std::uint32_t width,
                                                           std::uint32_t height) {
  std::lock_guard guard(impl_->lock);
  if (width == 0 || height == 0) return std::unexpected(DisplayError::EmptyRegion);
  // The shared image has the root's fixed size, so it serves this exact rectangle alone. If
  // reading it fails, the code goes on to XGetImage.
  const bool whole = x == 0 && y == 0 && width == impl_->width && height == impl_->height;
  if (whole && impl_->ensure_shm()) {
    if (XShmGetImage(impl_->display, impl_->root, impl_->shm_image, 0, 0, AllPlanes))
      return impl_->convert(impl_->shm_image, width, height);
  }
  // The part of the region on the screen is read; the rest stays opaque black.
  const std::int64_t left = std::max<std::int64_t>(x, 0);
  const std::int64_t top = std::max<std::int64_t>(y, 0);
  // Widened to 64 bits so that the sum cannot wrap. On a screen 1920 wide, x 1900 with width 100
  // ends at 1920, leaving 20 columns to read.
  const std::int64_t right = std::min<std::int64_t>(std::int64_t(x) + width, impl_->width);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t(y) + height, impl_->height);
  // XGetImage fails for a rectangle reaching outside the root, hence the clipping. A region fully
  // on the screen skips the extra buffer and the copy.
  const bool inside = left == x && top == y && right - left == width && bottom - top == height;
  RgbaImage out;
  if (!inside) {
    out = {width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4, 0)};
    for (std::size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;
    // Nothing of the region is on the screen, so the black image is the answer and the server is
    // not asked.
    if (right <= left || bottom <= top) return out;
  }
  const auto part_width = static_cast<std::uint32_t>(right - left);
  const auto part_height = static_cast<std::uint32_t>(bottom - top);
  XImage* image = XGetImage(impl_->display, impl_->root, static_cast<int>(left),
                            static_cast<int>(top), part_width, part_height, AllPlanes, ZPixmap);
  if (!image) return std::unexpected(DisplayError::NoScreenImage);
  auto part = impl_->convert(image, part_width, part_height);
  XDestroyImage(image);
  if (inside) return part;
  const std::size_t row_bytes = std::size_t(part_width) * 4;
  // Places each row at the offset that clipping removed. With x -10, y -5 and width 100, the first
  // row lands at pixel 5 * 100 + 10 = 510, byte 2040.
  for (std::uint32_t row = 0; row < part_height; ++row)
    std::memcpy(
        out.pixels.data() + ((std::size_t(top - y) + row) * width + std::size_t(left - x)) * 4,
        part.pixels.data() + row * row_bytes, row_bytes);
  return out;
}

// Reads the window by its id at its current size, without its X border. The window can vanish
// between the requests; the ignored X error then surfaces as a failed status or a null image,
// reported as WindowNotShown or NoWindowImage.
std::expected<RgbaImage, DisplayError> X11Desktop::capture_window(std::uint64_t window) {
  std::lock_guard guard(impl_->lock);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(impl_->display, window, &attributes))
    return std::unexpected(DisplayError::WindowNotShown);
  if (attributes.map_state != IsViewable)
    return std::unexpected(impl_->is_iconic(window) ? DisplayError::WindowMinimized
                                                    : DisplayError::WindowNotShown);
  XImage* image = XGetImage(impl_->display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (!image) return std::unexpected(DisplayError::NoWindowImage);
  auto out = impl_->convert(image, static_cast<std::uint32_t>(attributes.width),
                            static_cast<std::uint32_t>(attributes.height));
  XDestroyImage(image);
  return out;
}

// Coordinates are absolute, and -1 means the screen the pointer is already on. The flush sends the
// event now but does not wait for the server to act on it.
std::expected<void, DisplayError> X11Desktop::move_pointer(std::int32_t x, std::int32_t y) {
  std::lock_guard guard(impl_->lock);
  if (!XTestFakeMotionEvent(impl_->display, -1, x, y, CurrentTime))
    return std::unexpected(DisplayError::PointerMoveRefused);
  XFlush(impl_->display);
  return {};
}

// Press and release are separate calls, so a caller that sends a press has to send the release as
// well.
std::expected<void, DisplayError> X11Desktop::button(unsigned button, bool down) {
  std::lock_guard guard(impl_->lock);
  if (!XTestFakeButtonEvent(impl_->display, button, down ? True : False, CurrentTime))
    return std::unexpected(DisplayError::ButtonRefused);
  XFlush(impl_->display);
  return {};
}

// One half of a key stroke. Both halves look the keycode up again, and for a shifted character
// Shift stays down from the press call to the release call.
std::expected<void, DisplayError> X11Desktop::key(std::uint32_t keysym, bool down) {
  std::lock_guard guard(impl_->lock);
  const auto code = impl_->keycode_for(keysym);
  if (!code) return std::unexpected(DisplayError::NoKeycodeForKey);
  // A character on a key's shifted level ("+", "!") is that key with Shift around it.
  const KeyCode shift = code->second ? XKeysymToKeycode(impl_->display, XK_Shift_L) : 0;
  // Shift has to go down before the key and come up after it, or the key would be read on its
  // plain level.
  if (shift != 0 && down) XTestFakeKeyEvent(impl_->display, shift, True, CurrentTime);
  if (!XTestFakeKeyEvent(impl_->display, code->first, down ? True : False, CurrentTime))
    return std::unexpected(DisplayError::KeyRefused);
  if (shift != 0 && !down) XTestFakeKeyEvent(impl_->display, shift, False, CurrentTime);
  XFlush(impl_->display);
  return {};
}

// Sends the whole stroke under one lock, so no other call on this object can put events between
// Shift, press and release.
std::expected<void, DisplayError> X11Desktop::type_keysym(std::uint32_t keysym) {
  std::lock_guard guard(impl_->lock);
  const auto code = impl_->keycode_for(keysym);
  if (!code) return std::unexpected(DisplayError::NoKeycodeForCharacter);
  const KeyCode shift = XKeysymToKeycode(impl_->display, XK_Shift_L);
  const bool with_shift = code->second && shift != 0;
  Display* d = impl_->display;
  if (with_shift) XTestFakeKeyEvent(d, shift, True, CurrentTime);
  XTestFakeKeyEvent(d, code->first, True, CurrentTime);
  XTestFakeKeyEvent(d, code->first, False, CurrentTime);
  if (with_shift) XTestFakeKeyEvent(d, shift, False, CurrentTime);
  // Waits for the server to process the stroke, where `key` merely flushes. A later call may
  // rebind the spare keycode used here.
  XSync(d, False);
  return {};
}

std::optional<TopLevel> X11Desktop::window_at(std::int32_t x, std::int32_t y) {
  std::lock_guard guard(impl_->lock);
  return impl_->at(x, y);
}

// The top-level that has the keyboard, found from the input focus, which is often a window deep
// inside it. None when a query fails or the top-level is not viewable.
std::optional<TopLevel> X11Desktop::focus_window() {
  std::lock_guard guard(impl_->lock);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(impl_->display, &focus, &revert);
  if (focus == None || focus == PointerRoot || focus == impl_->root) {
    // Focus follows the pointer: the window under it has the keyboard.
    Window root_return = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(impl_->display, impl_->root, &root_return, &child, &rx, &ry, &wx, &wy,
                       &mask))
      return std::nullopt;
    return impl_->at(rx, ry);
  }
  // Climb to the root's child that holds the focus window.
  for (int depth = 0; depth < 64; ++depth) {
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(impl_->display, focus, &root_return, &parent, &children, &count))
      return std::nullopt;
    // The children are not used, but Xlib allocates the list with every query that finds some.
    if (children) XFree(children);
    // A parent equal to the root means `focus` is now the top-level; a zero parent means there is
    // nothing above it.
    if (parent == impl_->root || parent == 0) break;
    focus = parent;
  }
  return impl_->describe(focus);
}

// Lists topmost first by reversing the server's order. Windows that disappear meanwhile, or that
// `describe` rejects, are left out.
std::vector<TopLevel> X11Desktop::top_levels(bool with_minimized) {
  std::lock_guard guard(impl_->lock);
  std::vector<TopLevel> out;
  const auto windows = impl_->stacking();
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    if (auto info = impl_->describe(*it, with_minimized)) out.push_back(std::move(*info));
  }
  return out;
}

std::optional<std::pair<std::int32_t, std::int32_t>> X11Desktop::pointer() {
  std::lock_guard guard(impl_->lock);
  Window root_return = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  // False here means the pointer is on another screen of the display, so it has no position on
  // this one.
  if (!XQueryPointer(impl_->display, impl_->root, &root_return, &child, &rx, &ry, &wx, &wy, &mask))
    return std::nullopt;
  return std::pair{rx, ry};
}

// X has no query for a grab, so this tries to take one. Success means nobody held the keyboard,
// and the grab is released at once.
bool X11Desktop::keyboard_grabbed() {
  std::lock_guard guard(impl_->lock);
  const int result =
      XGrabKeyboard(impl_->display, impl_->root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (result == GrabSuccess) {
    XUngrabKeyboard(impl_->display, CurrentTime);
    XFlush(impl_->display);
    return false;
  }
  // Another client holds the keyboard or has frozen it. Other failures say nothing about a grab
  // and count as not grabbed.
  return result == AlreadyGrabbed || result == GrabFrozen;
}

// True when the clipboard's owner lists `target`, false when there is no owner, it declines or the
// list lacks it, and none when it does not answer within `limit`. The lock is held throughout, so
// other calls may wait that long.
std::optional<bool> X11Desktop::clipboard_offers(const char* target,
                                                 std::chrono::milliseconds limit) {
  std::lock_guard guard(impl_->lock);
  Display* d = impl_->display;
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  if (XGetSelectionOwner(d, clipboard) == None) return false;
  const Atom targets = XInternAtom(d, "TARGETS", False);
  const Atom wanted = XInternAtom(d, target, False);
  const Atom property = XInternAtom(d, "ROVEDIZI_CLIPBOARD_TARGETS", False);
  // The owner answers a window of ours; SelectionNotify needs no event mask.
  const Window window = XCreateSimpleWindow(d, impl_->root, 0, 0, 1, 1, 0, 0, 0);
  // The server passes this to the clipboard's owner, which writes its list of formats into
  // `property` on our window and then sends SelectionNotify.
  XConvertSelection(d, clipboard, targets, property, window, CurrentTime);
  XFlush(d);
  std::optional<bool> answer;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!answer && std::chrono::steady_clock::now() < deadline) {
    XEvent event;
    // Checks without blocking, so an owner that hangs cannot hold the call past the deadline; the
    // short sleep keeps the loop from spinning.
    if (!XCheckTypedWindowEvent(d, window, SelectionNotify, &event)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // The owner has replied, so the result is now false unless the list below contains the target.
    // Setting it also ends the loop.
    answer = false;
    // A reply with no property is the owner's way of declining the conversion.
    if (event.xselection.property == None) break;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads up to 4096 atoms and, through the True argument, deletes the property once it has been
    // read completely.
    if (XGetWindowProperty(d, window, property, 0, 4096, True, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
      if (format == 32) {
        // Format 32 properties come back as an array of longs.
        const auto* atoms = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i < count; ++i)
          if (atoms[i] == wanted) answer = true;
      }
      XFree(data);
    }
  }
  // Done on the timeout path too, so the temporary window does not outlive the call.
  XDestroyWindow(d, window);
  XFlush(d);
  return answer;
}

}  // namespace rovedizi::desktop
