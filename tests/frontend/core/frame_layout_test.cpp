// Placement of the main frame and the function menu, and the function menu's
// button layout, against values worked out by hand from the placement rules.
#include <gtest/gtest.h>

#include "frontend/core/frame_layout.h"

namespace
{

struct FrameCase
{
    int32_t width;
    int32_t height;
    bool move;
    int32_t x;
    int32_t y;
    int showCommand;
};

TEST(FrameLayout, MainFramePlacementTable)
{
    const FrameCase cases[] = {
        // 1024 x 768: (1024 - 320) / 2 = 352, (768 - 80) / 4 = 172.
        {1024, 768, true, 352, 172, kShowMinNoActive},
        // The smallest screen that is placed: (640 - 320) / 2, (480 - 80) / 4.
        {640, 480, true, 160, 100, kShowMinNoActive},
        // One pixel short in either direction: the default place.
        {639, 479, false, 0, 0, kShowNormal},
        {639, 768, false, 0, 0, kShowNormal},
        {1024, 479, false, 0, 0, kShowNormal},
        // Odd sizes are rounded down: (1365 - 320) / 2 = 522, (1023 - 80) / 4 = 235.
        {1365, 1023, true, 522, 235, kShowMinNoActive},
        {1920, 1080, true, 800, 250, kShowMinNoActive},
    };
    for (const FrameCase& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        const WindowPlacement placement = MainFramePlacement(c.width, c.height);
        EXPECT_EQ(placement.move, c.move);
        EXPECT_EQ(placement.showCommand, c.showCommand);
        if (c.move)
        {
            EXPECT_EQ(placement.x, c.x);
            EXPECT_EQ(placement.y, c.y);
            EXPECT_EQ(placement.width, 320);
            EXPECT_EQ(placement.height, 80);
        }
    }
}

TEST(FrameLayout, SmallScreenKeepsTheApplicationsShowCommand)
{
    // The show command the program was started with stays when nothing is
    // placed, and is replaced by "minimised, not activated" when it is.
    EXPECT_EQ(MainFramePlacement(639, 479, 3).showCommand, 3);
    EXPECT_FALSE(MainFramePlacement(639, 479, 3).move);
    EXPECT_EQ(MainFramePlacement(800, 600, 3).showCommand, kShowMinNoActive);
}

TEST(FrameLayout, FunctionMenuPlacement)
{
    // (1024 - 620) / 2 = 202, (768 - 460) / 4 = 77.
    WindowPlacement placement = FunctionMenuPlacement(1024, 768);
    ASSERT_TRUE(placement.move);
    EXPECT_EQ(placement.x, 202);
    EXPECT_EQ(placement.y, 77);
    EXPECT_EQ(placement.width, 620);
    EXPECT_EQ(placement.height, 460);
    // (640 - 620) / 2 = 10, (480 - 460) / 4 = 5.
    placement = FunctionMenuPlacement(640, 480);
    ASSERT_TRUE(placement.move);
    EXPECT_EQ(placement.x, 10);
    EXPECT_EQ(placement.y, 5);
    EXPECT_FALSE(FunctionMenuPlacement(639, 480).move);
    EXPECT_FALSE(FunctionMenuPlacement(640, 479).move);
}

TEST(FrameLayout, FunctionButtonsShareTheGroup)
{
    // Group 600 x 180 at (5, 20): inner (15, 30)-(595, 190), 580 wide, so each
    // button is 580 / 5 - 3 = 113 wide, 116 apart, from y 40 to 190.
    const auto rects = FunctionButtonRects(LayoutRect{5, 20, 605, 200});
    const int32_t lefts[5] = {15, 131, 247, 363, 479};
    for (size_t i = 0; i < rects.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(rects[i].left, lefts[i]);
        EXPECT_EQ(rects[i].Width(), 113);
        EXPECT_EQ(rects[i].top, 40);
        EXPECT_EQ(rects[i].bottom, 190);
        if (i > 0)
        {
            EXPECT_EQ(rects[i].left - rects[i - 1].right, 3);
        }
    }
    // The last button ends inside the inner rectangle.
    EXPECT_LE(rects[4].right, 595);
}

TEST(FrameLayout, ExtraButtonsStackInTheirGroup)
{
    // Group (470, 200)-(610, 450): shrunk by 10 and 3 more at the sides and
    // 3 higher at the top gives (483, 207)-(597, 440), 233 high, so each
    // button is (233 - 10) / 3 - 3 = 71 high, the first at 217, 74 apart.
    const auto rects = ExtraButtonRects(LayoutRect{470, 200, 610, 450});
    const int32_t tops[3] = {217, 291, 365};
    for (size_t i = 0; i < rects.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(rects[i].top, tops[i]);
        EXPECT_EQ(rects[i].Height(), 71);
        EXPECT_EQ(rects[i].left, 483);
        EXPECT_EQ(rects[i].right, 597);
    }
    EXPECT_LE(rects[2].bottom, 440);
}

}  // namespace
