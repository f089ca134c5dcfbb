/*
 * Splits a layout text at its commas and first colon into the buttons of each side, and separately
 * turns a count of buttons into the pixels to keep blank.
 */
#include "shell/decoration_layout.hpp"

#include <algorithm>
#include <optional>

namespace velmora::shell {
namespace {

constexpr int kContentGap = 11;

std::optional<WindowButton> button_named(std::string_view name) {
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  if (name == "close") return WindowButton::close;
  if (name == "minimize") return WindowButton::minimize;
  if (name == "maximize") return WindowButton::maximize;
  return std::nullopt;
}

}  // namespace

DecorationLayout parse_decoration_layout(std::string_view text) {
  DecorationLayout layout;
  const size_t colon = text.find(':');
  std::vector<WindowButton>* side = &layout.left;
  std::vector<WindowButton> seen;
  size_t start = 0;
  // Runs one step past the last character, so that the final name is read too.
  for (size_t i = 0; i <= text.size(); ++i) {
    const bool end = i == text.size();
    if (!end && text[i] != ',' && i != colon) continue;
    if (auto b = button_named(text.substr(start, i - start)); b && std::ranges::find(seen, *b) == seen.end()) {
      seen.push_back(*b);
      side->push_back(*b);
    }
    // Switched after the name before the colon is filed, so in "close:maximize" close goes left. A
    // later colon stays inside its name, which then matches nothing.
    if (i == colon) side = &layout.right;
    start = i + 1;
  }
  return layout;
}

int reserved_width(size_t buttons) {
  if (buttons == 0) return 0;
  const int n = int(buttons);
  // One button needs 12 + 12 + 0 + 11 = 35 px, two need 12 + 24 + 8 + 11 = 55.
  return kButtonMargin + n * kButtonSize + (n - 1) * kButtonSpacing + kContentGap;
}

}  // namespace velmora::shell
