// Placement arithmetic of the front-end's windows: where the main frame and
// the function menu go on the screen, and how the function menu lays out its
// buttons inside its group boxes. Pure functions, so that the windows only
// apply what these compute and the numbers are tested without a display.
#pragma once

#include <array>
#include <cstdint>

// Show commands of a top-level window, numbered as the front-end has always
// used them.
constexpr int kShowNormal = 1;
constexpr int kShowMinNoActive = 7;   // minimised, not activated

// The smallest screen on which the front-end places its windows itself.
constexpr int kPlacementMinScreenWidth = 640;
constexpr int kPlacementMinScreenHeight = 480;

struct LayoutRect
{
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;

    int32_t Width() const { return right - left; }
    int32_t Height() const { return bottom - top; }
    bool operator==(const LayoutRect& other) const
    {
        return left == other.left && top == other.top && right == other.right && bottom == other.bottom;
    }
};

struct WindowPlacement
{
    bool move = false;       // false: the window keeps its default place and size
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    int showCommand = kShowNormal;
};

// The main frame: only a host for the dialogs, 320 x 80 pixels, centred
// horizontally and a quarter down: x = (width - 320) / 2, y = (height - 80) / 4,
// shown minimised without activation. On a screen smaller than 640 x 480 the
// frame keeps its default place and `defaultShowCommand`.
constexpr int32_t kMainFrameWidth = 320;
constexpr int32_t kMainFrameHeight = 80;
WindowPlacement MainFramePlacement(int32_t screenWidth, int32_t screenHeight,
                                   int defaultShowCommand = kShowNormal);

// The function menu: 620 x 460 at x = (width - 620) / 2, y = (height - 460) / 4
// on a screen of at least 640 x 480, else where the dialog was made.
constexpr int32_t kFunctionMenuWidth = 620;
constexpr int32_t kFunctionMenuHeight = 460;
WindowPlacement FunctionMenuPlacement(int32_t screenWidth, int32_t screenHeight);

// The five function buttons inside the client rectangle of their group box:
// the inner rectangle is the group shrunk by 10 on every side; each button is
// (inner width / 5) - 3 wide, the buttons 3 apart from the left, from 10 below
// the inner top to the inner bottom.
std::array<LayoutRect, 5> FunctionButtonRects(const LayoutRect& group);

// The three extra buttons stacked in their group box: the inner rectangle is
// the group shrunk by 10, then 3 more on the left and right and 3 higher at the
// top; each button is (inner height - 10) / 3 - 3 high, 3 apart, the first 10
// below the inner top.
std::array<LayoutRect, 3> ExtraButtonRects(const LayoutRect& group);
