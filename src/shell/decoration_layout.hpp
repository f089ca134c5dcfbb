// Where the window's three buttons go: GTK's decoration layout (the `gtk-decoration-layout`
// setting, which desktops set from their own button layout) read into the buttons of each side,
// and the width the interface leaves blank for them. Pure: no GTK, callable from any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace velmora::shell {

enum class WindowButton { close, minimize, maximize };

struct DecorationLayout {
  std::vector<WindowButton> left, right;  // each in the order drawn from left to right
};

// Reads "LEFT:RIGHT", each side a comma-separated list of names ("menu:minimize,maximize,close").
// Only close, minimize and maximize have buttons here; other names (icon, menu, appmenu, spacer,
// unknown ones) are skipped, and a button named twice keeps its first place. Text without a colon
// is all left side, as GTK reads it.
DecorationLayout parse_decoration_layout(std::string_view text);

// The buttons' geometry in logical pixels: each a circle of kButtonSize, kButtonSpacing apart,
// kButtonMargin from the window's top and side edges.
inline constexpr int kButtonSize = 12, kButtonSpacing = 8, kButtonMargin = 12;
// The blank width the interface keeps at a side holding `buttons` buttons: the buttons with their
// edge margin and a gap before the content (75 px for three); 0 for none.
int reserved_width(size_t buttons);

}  // namespace velmora::shell
