// GTK's decoration layout read into the buttons of each side, and the room kept for them.
#include "shell/decoration_layout.hpp"

#include <gtest/gtest.h>

namespace velmora::shell {
namespace {

using B = WindowButton;
constexpr auto C = B::close, N = B::minimize, X = B::maximize;

TEST(DecorationLayout, ReadsSidesAndOrder) {
  struct Case {
    const char* text;
    std::vector<B> left, right;
  };
  const Case cases[] = {
      {"menu:minimize,maximize,close", {}, {N, X, C}},  // GTK's own default
      {"close,minimize,maximize:", {C, N, X}, {}},
      {"appmenu:close", {}, {C}},                        // GNOME's default: close alone
      {"close:maximize,minimize", {C}, {X, N}},          // split over both sides
      {"icon,close", {C}, {}},                           // no colon: all left
      {" close , maximize :  minimize ", {C, X}, {N}},   // spaces around names
      {"close,close:close,minimize", {C}, {N}},          // a button appears once, at its first place
      {"spacer,unknown:menu", {}, {}},
      {"", {}, {}},
      {":", {}, {}},
      {"minimize:maximize:close", {N}, {}},               // "maximize:close" is no name
  };
  for (const auto& c : cases) {
    auto layout = parse_decoration_layout(c.text);
    EXPECT_EQ(layout.left, c.left) << c.text;
    EXPECT_EQ(layout.right, c.right) << c.text;
  }
}

TEST(DecorationLayout, ReservedWidthCoversButtonsMarginAndGap) {
  EXPECT_EQ(reserved_width(0), 0);
  EXPECT_EQ(reserved_width(1), 35);
  EXPECT_EQ(reserved_width(3), 75);
}

}  // namespace
}  // namespace velmora::shell
