// The window's close, minimise and maximise buttons, drawn over the web view since the window has
// no visible title bar. They follow GTK's decoration layout (decoration_layout.hpp): the side and
// order it gives, GTK's own default when the desktop sets nothing, and again whenever it changes.
//
// Main thread only. Lives as long as the window it was given.
#pragma once

#include <functional>

#include "shell/decoration_layout.hpp"

typedef struct _GtkOverlay GtkOverlay;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkSettings GtkSettings;

namespace velmora::shell {

// The blank widths the interface keeps at each side of its title bar.
struct ReservedSpace {
  int left = 0, right = 0;
};

class WindowButtons {
 public:
  // Adds the buttons as overlay children of `overlay`, acting on `window`. `changed` is called
  // after every later change of the layout.
  WindowButtons(GtkOverlay* overlay, GtkWindow* window, std::function<void(ReservedSpace)> changed);
  ~WindowButtons();
  WindowButtons(const WindowButtons&) = delete;
  WindowButtons& operator=(const WindowButtons&) = delete;

  ReservedSpace space() const { return space_; }

 private:
  void place();

  GtkOverlay* overlay_;
  GtkWindow* window_;
  GtkSettings* settings_;
  unsigned long notify_handler_ = 0, destroy_handler_ = 0;
  std::function<void(ReservedSpace)> changed_;
  ReservedSpace space_;
};

}  // namespace velmora::shell
