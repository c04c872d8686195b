/*
 * Works out in integer pixels where windows and buttons go, without touching any window. The two
 * placement functions share one test for the minimum screen and hand back an unmoved placement
 * when it fails; the two rectangle functions shrink a group box and step a running edge across or
 * down it. Nothing is kept between calls.
 */
#include "frontend/core/frame_layout.h"

namespace
{

bool ScreenIsLargeEnough(int32_t screenWidth, int32_t screenHeight)
{
    return screenWidth >= kPlacementMinScreenWidth && screenHeight >= kPlacementMinScreenHeight;
}

}  // namespace

WindowPlacement MainFramePlacement(int32_t screenWidth, int32_t screenHeight, int defaultShowCommand)
{
    WindowPlacement placement;
    placement.showCommand = defaultShowCommand;
    if (!ScreenIsLargeEnough(screenWidth, screenHeight))
        return placement;
    placement.move = true;
    placement.x = (screenWidth - kMainFrameWidth) / 2;
    placement.y = (screenHeight - kMainFrameHeight) / 4;
    placement.width = kMainFrameWidth;
    placement.height = kMainFrameHeight;
    placement.showCommand = kShowMinNoActive;
    return placement;
}

WindowPlacement FunctionMenuPlacement(int32_t screenWidth, int32_t screenHeight)
{
    WindowPlacement placement;
    if (!ScreenIsLargeEnough(screenWidth, screenHeight))
        return placement;
    placement.move = true;
    placement.x = (screenWidth - kFunctionMenuWidth) / 2;
    placement.y = (screenHeight - kFunctionMenuHeight) / 4;
    placement.width = kFunctionMenuWidth;
    placement.height = kFunctionMenuHeight;
    return placement;
}

std::array<LayoutRect, 5> FunctionButtonRects(const LayoutRect& group)
{
    LayoutRect inner{group.left + 10, group.top + 10, group.right - 10, group.bottom - 10};
    // Integer division drops the remainder: a group 600 wide has an inner width of 580, giving
    // buttons of 113 and a step of 116.
    const int32_t width = inner.Width() / 5 - 3;
    std::array<LayoutRect, 5> rects{};
    int32_t x = inner.left;
    for (LayoutRect& rect : rects)
    {
        rect.left = x;
        rect.top = inner.top + 10;
        rect.right = x + width;
        rect.bottom = inner.bottom;
        x += width + 3;
    }
    return rects;
}

std::array<LayoutRect, 3> ExtraButtonRects(const LayoutRect& group)
{
    LayoutRect inner{group.left + 10 + 3, group.top + 10 - 3, group.right - 10 - 3, group.bottom - 10};
    // With a group 120 high the inner height is 103, so each button is 28 high and the last ends 3
    // above the inner bottom.
    const int32_t height = (inner.Height() - 10) / 3 - 3;
    std::array<LayoutRect, 3> rects{};
    int32_t y = inner.top + 10;
    for (LayoutRect& rect : rects)
    {
        rect.left = inner.left;
        rect.top = y;
        rect.right = inner.right;
        rect.bottom = y + height;
        y += height + 3;
    }
    return rects;
}
