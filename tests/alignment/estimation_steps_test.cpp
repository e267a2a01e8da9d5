/*
 * Checks the estimation's outer loop and the packing of its sums into AlignmentParams.
 * runEstimationCycles calls a stop-value callback once per cycle, and the script replays a cyclic
 * list, so the count of calls shows where the loop ended. formAlignmentParams is checked field by
 * field against hand-split expected values.
 */
#include <vector>

#include <gtest/gtest.h>

#include "alignment/estimation_steps.h"

namespace {

// Plays back a list of stop values, one per cycle, and counts the calls.
struct StopValueScript {
    std::vector<int> values;
    // next counts the calls and, taken modulo the list length, picks the value to return.
    size_t next = 0;
};

int playNextStopValue(void* context) {
    StopValueScript& script = *static_cast<StopValueScript*>(context);
    const int value = script.values[script.next % script.values.size()];
    script.next = script.next + 1;
    return value;
}

TEST(EstimationSteps, CyclesEndOnARepeatedNonZeroStopValue) {
    struct Case {
        const char* what;
        std::vector<int> stopValues;  // repeated cyclically
        int expectedCycles;
    };
    const Case cases[] = {
        {"512, 512: after the second", {512, 512, 1, 2, 3, 4, 5, 6, 7, 8}, 2},
        {"700, 650, 650: after the third", {700, 650, 650, 1, 2, 3, 4, 5, 6, 7}, 3},
        {"zeros: all ten", {0}, 10},
        {"300, 0, 0, ...: repeated 0 does not end them", {300, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 10},
        {"400, 410 alternating: all ten", {400, 410}, 10},
        {"first cycle never ends them, even at its own value", {5, 6, 6}, 3},
        {"no record left in use: ends at once", {300, 200, -1}, 3},
        {"no record left in the first cycle", {-1}, 1},
    };
    // The cases pin the loop's rules: it runs at most ten cycles, ends after a cycle whose
    // non-zero stop value equals the previous cycle's, and ends at once on -1. For example, {700,
    // 650, 650} ends after the third call, and a run of zeros never ends early.
    for (const Case& c : cases) {
        StopValueScript script;
        script.values = c.stopValues;
        EXPECT_EQ(runEstimationCycles(playNextStopValue, &script), c.expectedCycles) << c.what;
        // next equal to the cycle count shows the callback ran once per cycle, the final one
        // included.
        EXPECT_EQ(script.next, static_cast<size_t>(c.expectedCycles)) << c.what;
    }
}

TEST(EstimationSteps, FormParameters) {
    struct Case {
        const char* what;
        EstimationSums sums;
        int convergence, correctRightOnly;
        AlignmentParams expected;  // convergence, vertical, rotL, rotR, hkL, hkR, vkL, vkR, scL, scR
    };
    // The sums are given as {rotation, scale, VL, VR, HL, HR, M}. A rotation sum of 7 gives the
    // left view 4 and the right -3, while a scale sum of 7 gives the left 3 and the right -4, so
    // odd sums put the larger half on opposite sides. Only correctRightOnly 1 moves everything to
    // the right view; 2 splits like 0. M = 2.7 becomes verticalShift -2, negated and truncated.
    const Case cases[] = {
        {"R = 7: 4 and -3", {7, 0, 0, 0, 0, 0, 0.0}, 0, 0, {0, 0, 4, -3, 0, 0, 0, 0, 0, 0}},
        {"R = -7: -4 and 3", {-7, 0, 0, 0, 0, 0, 0.0}, 0, 0, {0, 0, -4, 3, 0, 0, 0, 0, 0, 0}},
        {"S = 7: 3 and -4", {0, 7, 0, 0, 0, 0, 0.0}, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0, 3, -4}},
        {"S = -7: -3 and 4", {0, -7, 0, 0, 0, 0, 0.0}, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0, -3, 4}},
        {"one side: R = 7, S = -7", {7, -7, 0, 0, 0, 0, 0.0}, 0, 1, {0, 0, 0, -7, 0, 0, 0, 0, 0, 7}},
        {"correctRightOnly 2 splits", {7, -7, 0, 0, 0, 0, 0.0}, 0, 2, {0, 0, 4, -3, 0, 0, 0, 0, -3, 4}},
        {"M = 2.7: verticalShift -2", {0, 0, 0, 0, 0, 0, 2.7}, 0, 0, {0, -2, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"M = -2.7: verticalShift 2", {0, 0, 0, 0, 0, 0, -2.7}, 0, 0, {0, 2, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"HL 12, HR -12 stored negated", {0, 0, 0, 0, 12, -12, 0.0}, 0, 0, {0, 0, 0, 0, -12, 12, 0, 0, 0, 0}},
        {"VL, VR stored as they are; convergence passed on", {0, 0, -15, 15, 0, 0, 0.0}, -6, 0,
         {-6, 0, 0, 0, 0, 0, -15, 15, 0, 0}},
    };
    for (const Case& c : cases) {
        const AlignmentParams p = formAlignmentParams(c.sums, c.convergence, c.correctRightOnly);
        const AlignmentParams& e = c.expected;
        EXPECT_EQ(p.convergenceShift, e.convergenceShift) << c.what;
        EXPECT_EQ(p.verticalShift, e.verticalShift) << c.what;
        EXPECT_EQ(p.rotationLeft, e.rotationLeft) << c.what;
        EXPECT_EQ(p.rotationRight, e.rotationRight) << c.what;
        EXPECT_EQ(p.horizontalKeystoneLeft, e.horizontalKeystoneLeft) << c.what;
        EXPECT_EQ(p.horizontalKeystoneRight, e.horizontalKeystoneRight) << c.what;
        EXPECT_EQ(p.verticalKeystoneLeft, e.verticalKeystoneLeft) << c.what;
        EXPECT_EQ(p.verticalKeystoneRight, e.verticalKeystoneRight) << c.what;
        EXPECT_EQ(p.scaleLeft, e.scaleLeft) << c.what;
        EXPECT_EQ(p.scaleRight, e.scaleRight) << c.what;
    }
}

}  // namespace
