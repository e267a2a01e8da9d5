// The keystone mapping of single points: per-view constants, every fixed-point
// step, and the guarded cases.
#include <climits>
#include <cmath>

#include <gtest/gtest.h>

#include "alignment/keystone_mapping.h"

namespace {

struct ViewCase {
    const char* name;
    int vertical;  // 1 vertical kind, 0 horizontal
    int angle;
    double along, across;  // the point, pixels from the centre
    int32_t sI, cI, f, pp, pm, ep, em, wp, wm, k, z;
    double pLow, pHigh;    // P lies in [pLow, pHigh)
    int32_t pq, h, lo, scale, v;
    double newAlong, newAcross;
};

// The worked record: left (400.25, -300.5), right (420.75, -296.125) on
// 1920 x 1080, left angle +20 and right angle -20.
const ViewCase kWorkedCases[] = {
    {"vertical left +20", 1, 20, -300.5, 400.25, 35, 1023, 1076484, 562667, 543251, 542889,
     562292, 966080, 1000608, 31, 1000326, 236.65537407, 236.65537408, 242335, 15887835,
     -159195, 16549, 22351582, -303.3447265625, 404.2322998046875},
    {"vertical right -20", 1, -20, -296.125, 420.75, -35, 1023, 1076484, 543251, 562667,
     562292, 542889, 1000608, 966080, -31, 965776, 246.93785824, 246.93785825, 252864,
     15574897, 153743, 16223, 22553650, -293.0625, 416.5655517578125},
    {"horizontal left +20", 0, 20, 400.25, -300.5, 35, 1023, 1913750, 1000298, 965780, 965136,
     999631, 543419, 562842, 10, 562680, 1357.03714878, 1357.03714879, 1389606, 8785755,
     61605, 16269, 3958030, 397.037109375, -298.4210205078125},
    {"horizontal right -20", 0, -20, 420.75, -296.125, -35, 1023, 1913750, 965780, 1000298,
     999631, 965136, 562842, 543419, -10, 543245, 1383.82536935, 1383.82536936, 1417037,
     8913332, -65972, 16506, 3959428, 423.8251953125, -298.335693359375},
};

KeystoneRoles rolesOf(int vertical, int width, int height) {
    return vertical == 1 ? verticalKeystoneRoles(width, height)
                         : horizontalKeystoneRoles(width, height);
}

TEST(KeystoneMapping, WorkedExampleEveryQuantity) {
    for (const ViewCase& c : kWorkedCases) {
        SCOPED_TRACE(c.name);
        const KeystoneView view = keystoneView(c.angle, rolesOf(c.vertical, 1920, 1080));
        ASSERT_EQ(view.acrossValid, 1);
        EXPECT_EQ(view.sinFixed, c.sI);
        EXPECT_EQ(view.cosFixed, c.cI);
        EXPECT_EQ(view.distanceFixed, c.f);
        EXPECT_EQ(view.depthPlus, c.pp);
        EXPECT_EQ(view.depthMinus, c.pm);
        EXPECT_EQ(view.edgePlus, c.ep);
        EXPECT_EQ(view.edgeMinus, c.em);
        EXPECT_EQ(view.extentPlus, c.wp);
        EXPECT_EQ(view.extentMinus, c.wm);
        EXPECT_EQ(view.slope, c.k);
        EXPECT_EQ(view.extentAtEdge, c.z);
        EXPECT_EQ(view.extentAtEdge16, c.z * 16);

        double along = c.along;
        double across = c.across;
        KeystonePointSteps steps = {};
        keystoneMapPoint(view, &along, &across, &steps);
        EXPECT_GE(steps.projected, c.pLow);
        EXPECT_LT(steps.projected, c.pHigh);
        EXPECT_EQ(steps.alongValid, 1);
        EXPECT_EQ(steps.acrossValid, 1);
        EXPECT_EQ(steps.projectedFixed, c.pq);
        EXPECT_EQ(steps.halfExtent, c.h);
        EXPECT_EQ(steps.low, c.lo);
        EXPECT_EQ(steps.scale, c.scale);
        EXPECT_EQ(steps.acrossFixed, c.v);
        EXPECT_EQ(along, c.newAlong);
        EXPECT_EQ(across, c.newAcross);
    }
}

struct PointCase {
    const char* name;
    int vertical;
    int width, height;
    int angle;
    double x, y;        // input point
    double newX, newY;  // mapped point
};

const PointCase kPointCases[] = {
    // Frame corners and centre on 1920 x 1080, vertical kind +20.
    {"vertical top left", 1, 1920, 1080, 20, -960, -540, -977.1692504882812, -549.5263671875},
    {"vertical top right", 1, 1920, 1080, 20, 960, -540, 977.1666870117188, -549.5263671875},
    {"vertical bottom right", 1, 1920, 1080, 20, 960, 540, 944.4618530273438, 530.1611328125},
    {"vertical bottom left", 1, 1920, 1080, 20, -960, 540, -944.4834594726562, 530.1611328125},
    // Along 0 keeps its place; across moves through the truncated slope.
    {"vertical centre", 1, 1920, 1080, 20, 0, 0, -0.005859375, 0},
    // The same under the horizontal kind +20.
    {"horizontal top left", 0, 1920, 1080, 20, -960, -540, -976.9365234375, -549.6575317382812},
    {"horizontal top right", 0, 1920, 1080, 20, 960, -540, 942.509765625, -530.9130249023438},
    {"horizontal bottom right", 0, 1920, 1080, 20, 960, 540, 942.509765625, 530.8936157226562},
    {"horizontal bottom left", 0, 1920, 1080, 20, -960, 540, -976.9365234375, 549.6564331054688},
    {"horizontal centre", 0, 1920, 1080, 20, 0, 0, 0, -0.018310546875},
    // Angle 0 is not the identity: x moves by 1/1024 pixel, y onto the grid.
    {"vertical 0", 1, 1920, 1080, 0, 400.25, -300.5, 400.2490234375, -300.5},
    {"vertical 0 y off grid, top", 1, 1920, 1080, 0, 400.25, -250.3333, 400.2490234375,
     -250.333984375},
    {"vertical 0 y off grid, bottom", 1, 1920, 1080, 0, 400.25, 250.3333, 400.2490234375,
     250.3330078125},
    {"horizontal 0 leaves it", 0, 1920, 1080, 0, 400.25, -300.5, 400.25, -300.5},
    // Odd frame sizes: k = 16375 (vertical) and 16368 (horizontal) at angle 0.
    {"odd vertical 0", 1, 1919, 1081, 0, 200, -100, 199.36236572265625, -100},
    {"odd horizontal 0", 0, 1919, 1081, 0, 200, -100, 200, -100.4296875},
};

void mapXY(int vertical, const KeystoneView& view, double* x, double* y, KeystonePointSteps* s) {
    if (vertical == 1) {
        keystoneMapPoint(view, y, x, s);
    } else {
        keystoneMapPoint(view, x, y, s);
    }
}

TEST(KeystoneMapping, CornersCentreAndAngleZero) {
    for (const PointCase& c : kPointCases) {
        SCOPED_TRACE(c.name);
        const KeystoneView view = keystoneView(c.angle, rolesOf(c.vertical, c.width, c.height));
        double x = c.x;
        double y = c.y;
        mapXY(c.vertical, view, &x, &y, nullptr);
        EXPECT_EQ(x, c.newX);
        EXPECT_EQ(y, c.newY);
    }
}

TEST(KeystoneMapping, OddFrameScaleAndNegativeTruncation) {
    KeystonePointSteps steps = {};
    double x = 200;
    double y = -100;
    mapXY(1, keystoneView(0, verticalKeystoneRoles(1919, 1081)), &x, &y, &steps);
    EXPECT_EQ(steps.scale, 16375);
    x = 200;
    y = -100;
    mapXY(0, keystoneView(0, horizontalKeystoneRoles(1919, 1081)), &x, &y, &steps);
    EXPECT_EQ(steps.scale, 16368);

    // The top left corner projects to a negative position: truncation moves
    // it toward zero (-9755, not -9756).
    x = -960;
    y = -540;
    mapXY(1, keystoneView(20, verticalKeystoneRoles(1920, 1080)), &x, &y, &steps);
    EXPECT_GT(steps.projected, -9.5274);
    EXPECT_LT(steps.projected, -9.5273);
    EXPECT_EQ(steps.projectedFixed, -9755);
}

TEST(KeystoneMapping, RepeatedAndOppositeAnglesDoNotCompose) {
    const KeystoneRoles roles = verticalKeystoneRoles(1920, 1080);
    double x = 400.25;
    double y = -300.5;
    mapXY(1, keystoneView(20, roles), &x, &y, nullptr);
    mapXY(1, keystoneView(-20, roles), &x, &y, nullptr);
    EXPECT_EQ(x, 400.17449951171875);
    EXPECT_EQ(y, -300.13671875);

    x = 400.25;
    y = -300.5;
    mapXY(1, keystoneView(10, roles), &x, &y, nullptr);
    mapXY(1, keystoneView(10, roles), &x, &y, nullptr);
    EXPECT_EQ(x, 404.09869384765625);
    EXPECT_EQ(y, -303.4384765625);
}

// Guarded cases: whatever cannot be formed in 32 bits keeps its old value.
TEST(KeystoneMapping, EdgeOnViewKeepsAcrossAndProjectsAlong) {
    const KeystoneRoles roles = verticalKeystoneRoles(1920, 1080);
    for (int angle : {900, -900, 2700, 900 * 7}) {
        SCOPED_TRACE(angle);
        const KeystoneView view = keystoneView(angle, roles);
        EXPECT_EQ(view.cosFixed, 0);
        EXPECT_EQ(view.acrossValid, 0);  // Ep + Em == 0: no slope
        double x = 400.25;
        double y = -300.5;
        KeystonePointSteps steps = {};
        mapXY(1, view, &x, &y, &steps);
        EXPECT_EQ(x, 400.25);
        EXPECT_EQ(steps.alongValid, 1);
        EXPECT_EQ(y, (double)steps.projectedFixed / 1024.0 - 540.0);
    }
}

TEST(KeystoneMapping, OutOfRangeValuesKeepTheirCoordinates) {
    const KeystoneRoles roles = verticalKeystoneRoles(1920, 1080);
    struct Case {
        const char* name;
        int angle;
        double x, y;
        int keepsY;  // 1: the projection itself fails
    } cases[] = {
        // At angle 0, P = A + u: Pq would be about 1e12 * 1024.
        {"huge y", 0, 5.0, 1e12, 1},
        {"NaN y", 20, 5.0, NAN, 1},
        // s * u + D == 0 exactly for angle 900 at u = -D: a zero divisor.
        {"camera plane", 900, 5.0, -(540.0 / kKeystoneTangent), 1},
        // Projection fine, across step v leaves 32 bits: x kept, y mapped.
        {"huge x", 20, 1e9, -300.5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double x = c.x;
        double y = c.y;
        KeystonePointSteps steps = {};
        mapXY(1, keystoneView(c.angle, roles), &x, &y, &steps);
        EXPECT_EQ(steps.acrossValid, 0);
        EXPECT_EQ(x, c.x);
        if (c.keepsY == 1) {
            EXPECT_EQ(steps.alongValid, 0);
            if (std::isnan(c.y)) {
                EXPECT_TRUE(std::isnan(y));
            } else {
                EXPECT_EQ(y, c.y);
            }
        } else {
            EXPECT_EQ(steps.alongValid, 1);
            EXPECT_EQ(y, -303.3447265625);
        }
    }
}

TEST(KeystoneMapping, ConstantsThatLeave32BitsAreNotFormed) {
    // 3 million pixels high: F = A * 1024 * 1024 / 526 no longer fits.
    KeystoneView view = keystoneView(20, verticalKeystoneRoles(1920, 3000000));
    EXPECT_EQ(view.acrossValid, 0);
    // No frame across (N = 0): the across scale cannot be formed.
    view = keystoneView(20, verticalKeystoneRoles(0, 1080));
    EXPECT_EQ(view.acrossValid, 0);
    double x = 7.0;
    double y = -300.5;
    mapXY(1, view, &x, &y, nullptr);
    EXPECT_EQ(x, 7.0);
    EXPECT_EQ(y, -303.3447265625);
    // 1 pixel across (B = 0, N = 1) is defined: across collapses onto 0.
    view = keystoneView(20, verticalKeystoneRoles(1, 1080));
    EXPECT_EQ(view.acrossValid, 1);
}

}  // namespace
