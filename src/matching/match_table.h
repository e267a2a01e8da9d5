// The match table: the matched point pairs of the selected frame, later the
// four mapped frame corners. Declarations only; may be included from any layer.
#pragma once

// One pair of corresponding points. Coordinates are full-resolution pixels
// with the origin at the frame centre, x to the right, y downwards.
struct MatchPoint {
    int rejected;  // 0 in use, 1 rejected by the outlier filters
    double leftX;
    double leftY;
    double rightX;
    double rightY;
};

constexpr int kMatchTableCapacity = 10000;

struct MatchTable {
    int count;  // filled records; 0 or less means empty
    MatchPoint points[kMatchTableCapacity];
};

// Static storage, all zero at start; never allocated or freed.
extern MatchTable matchTable;
