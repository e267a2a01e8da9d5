/*
 * Forms per-view perspective constants once, then maps single points with them. keystoneView
 * computes the trigonometry and the fixed-point across constants. keystoneProjectFixed projects
 * the along coordinate, and keystoneAcrossFixed scales the across coordinate by the extent of the
 * projected row or column. keystoneMapPoint writes both back in place. The two term functions
 * price a record the same way without writing anything, so a search's cost matches what the apply
 * would leave.
 */
#include "alignment/keystone_mapping.h"

#include <cmath>

KeystoneRoles verticalKeystoneRoles(int width, int height) {
    // Integer halves truncate, so a frame height of 1 gives A = 0, which makes the vertical kind
    // degenerate.
    return KeystoneRoles{height / 2, width / 2, width};
}

KeystoneRoles horizontalKeystoneRoles(int width, int height) {
    return KeystoneRoles{width / 2, height / 2, height};
}

// Steps 3 to 9 of the model. Every integer expression is evaluated in 64 bits
// and narrowed with a check, every truncation is guarded; the first step that
// cannot be formed ends the computation with acrossValid 0.
static int formAcrossConstants(KeystoneView* view) {
    const int32_t a = view->roles.halfAlong;
    const int32_t b = view->roles.halfAcross;
    const int32_t n = view->roles.sizeAcross;
    if (n < 1) {
        return 0;
    }
    const double ad = (double)a;
    const double bd = (double)b;
    int32_t f = 0;
    // F is A in 1/1024 pixel times 1024/526, the fixed-point inverse of the tangent. For example,
    // A = 540 gives trunc(1076484.87) = 1076484.
    if (!truncToInt32(((ad * 1024.0) * 1024.0) / 526.0, &f)) {
        return 0;
    }
    view->distanceFixed = f;

    int32_t sinTimesA = 0;
    int32_t sumPlus = 0;
    int32_t sumMinus = 0;
    // sI * A moves the two edges' depths apart: Pp adds it and Pm subtracts it. At angle 0, sI is
    // 0 and both sums equal F.
    if (!narrowToInt32((int64_t)view->sinFixed * a, &sinTimesA) ||
        !narrowToInt32((int64_t)f + sinTimesA, &sumPlus) ||
        !narrowToInt32((int64_t)f - sinTimesA, &sumMinus)) {
        return 0;
    }
    int32_t pp = 0;
    int32_t pm = 0;
    // Pp and Pm are divisors below, so a zero here ends the constants. At angle 0 with A = 540
    // both become 552959, just under A * 1024 because of truncation.
    if (!truncToInt32(((double)sumPlus * 526.0) / 1024.0, &pp) ||
        !truncToInt32(((double)sumMinus * 526.0) / 1024.0, &pm) || pp == 0 || pm == 0) {
        return 0;
    }
    view->depthPlus = pp;
    view->depthMinus = pm;

    int32_t cosTimesA = 0;
    if (!narrowToInt32((int64_t)view->cosFixed * a, &cosTimesA)) {
        return 0;
    }
    int32_t ep = 0;
    int32_t em = 0;
    // With A = 540 at angle 0, cI * A is 552960, and 552960 * 540 * 1024 / 552959 truncates to
    // 552961 for both Ep and Em.
    if (!truncToInt32((((double)cosTimesA * ad) * 1024.0) / (double)pp, &ep) ||
        !truncToInt32((((double)cosTimesA * ad) * 1024.0) / (double)pm, &em)) {
        return 0;
    }
    view->edgePlus = ep;
    view->edgeMinus = em;

    int32_t wp = 0;
    int32_t wm = 0;
    // The half-extent across grows where the depth P is smaller, so the nearer edge gets the wider
    // row.
    if (!truncToInt32((((bd * ad) * 1024.0) * 1024.0) / (double)pp, &wp) ||
        !truncToInt32((((bd * ad) * 1024.0) * 1024.0) / (double)pm, &wm)) {
        return 0;
    }
    view->extentPlus = wp;
    view->extentMinus = wm;

    // Ep + Em is 0 when the view is turned edge-on (cI == 0 at odd multiples
    // of 900 tenths, or a tiny frame): no slope exists then.
    int32_t extentDifference = 0;
    int32_t edgeSum = 0;
    if (!narrowToInt32((int64_t)wm - wp, &extentDifference) ||
        !narrowToInt32((int64_t)ep + em, &edgeSum) || edgeSum == 0) {
        return 0;
    }
    int32_t k = 0;
    // K is the change in half-extent per pixel along. At angle 0, Wp equals Wm, so K is 0 and
    // every row keeps the same extent.
    if (!truncToInt32(((double)extentDifference * 1024.0) / (double)edgeSum, &k)) {
        return 0;
    }
    view->slope = k;

    int32_t aFixed = 0;
    int32_t edgeOffset = 0;
    int32_t drop = 0;
    int32_t z = 0;
    // Z extrapolates Wm from the -A edge by the slope, using Em - A * 1024 as the distance.
    if (!narrowToInt32((int64_t)a * 1024, &aFixed) ||
        !narrowToInt32((int64_t)em - aFixed, &edgeOffset) ||
        !truncToInt32(((double)edgeOffset * (double)k) / 1024.0, &drop) ||
        !narrowToInt32((int64_t)wm - drop, &z)) {
        return 0;
    }
    view->extentAtEdge = z;
    int32_t z16 = 0;
    int32_t b16 = 0;
    // Z16 lifts Z from 1/1024 to 1/16384 pixel so that it shares units with B16.
    if (!narrowToInt32((int64_t)z * 16, &z16) || !narrowToInt32((int64_t)b * 16384, &b16)) {
        return 0;
    }
    view->extentAtEdge16 = z16;
    view->halfAcross16 = b16;
    return 1;
}

KeystoneView keystoneView(int angleTenths, KeystoneRoles roles) {
    KeystoneView view = {};
    view.roles = roles;
    const double phi = tenthsToRadians(angleTenths);
    view.sinAngle = std::sin(phi);
    view.cosAngle = std::cos(phi);
    view.halfAlong = (double)roles.halfAlong;
    view.cameraDistance = view.halfAlong / kKeystoneTangent;
    // |c|, |s| <= 1, so these two always fit.
    view.cosFixed = (int32_t)(view.cosAngle * 1024.0);
    view.sinFixed = (int32_t)(view.sinAngle * 1024.0);
    view.acrossValid = formAcrossConstants(&view);
    return view;
}

int keystoneAcrossFixed(const KeystoneView& view, int32_t pq, double acrossPlusB,
                        KeystonePointSteps* steps) {
    if (view.acrossValid != 1) {
        return 0;
    }
    int32_t fall = 0;
    int32_t h = 0;
    int32_t lo = 0;
    int32_t twiceH = 0;
    // fall is how far the half-extent has dropped at projected position Pq, in 1/16384 pixel. h is
    // the half-extent there and lo the row's low edge.
    if (!truncToInt32((((double)pq * 16.0) * (double)view.slope) / 1024.0, &fall) ||
        !narrowToInt32((int64_t)view.extentAtEdge16 - fall, &h) ||
        !narrowToInt32((int64_t)view.halfAcross16 - h, &lo) ||
        !narrowToInt32((int64_t)h * 2, &twiceH)) {
        return 0;
    }
    // sizeAcross >= 1 for valid constants, so the division is defined.
    const int32_t k = twiceH / view.roles.sizeAcross;
    int32_t shift = 0;
    int32_t v = 0;
    // v = lo + k * (across + B) places the point within the projected row, measured from its low
    // edge.
    if (!truncToInt32((double)k * acrossPlusB, &shift) || !narrowToInt32((int64_t)lo + shift, &v)) {
        return 0;
    }
    if (steps != nullptr) {
        steps->halfExtent = h;
        steps->low = lo;
        steps->scale = k;
        steps->acrossFixed = v;
    }
    return 1;
}

void keystoneMapPoint(const KeystoneView& view, double* along, double* across,
                      KeystonePointSteps* steps) {
    KeystonePointSteps local = {};
    // The local record lets the steps always be written, so callers may pass null.
    KeystonePointSteps* out = steps != nullptr ? steps : &local;
    *out = KeystonePointSteps{};
    int32_t pq = 0;
    // On a failed projection the point keeps both coordinates, and the steps stay all zero.
    if (keystoneProjectFixed(view, *along, &out->projected, &pq) == 0) {
        return;
    }
    out->alongValid = 1;
    out->projectedFixed = pq;
    const double acrossPlusB = *across + (double)view.roles.halfAcross;
    if (keystoneAcrossFixed(view, pq, acrossPlusB, out) == 1) {
        out->acrossValid = 1;
        *across = (double)out->acrossFixed / 16384.0 - (double)view.roles.halfAcross;
    }
    *along = (double)pq / 1024.0 - view.halfAlong;
}

double verticalKeystoneTerm(const KeystoneView& left, const KeystoneView& right, double leftY,
                            double rightY) {
    int32_t pqL = 0;
    int32_t pqR = 0;
    const int okL = keystoneProjectFixed(left, leftY, nullptr, &pqL);
    const int okR = keystoneProjectFixed(right, rightY, nullptr, &pqR);
    if (okL == 1 && okR == 1) {
        // halfAlong is left out because it cancels for two views formed with the same roles.
        return std::fabs((double)pqR / 1024.0 - (double)pqL / 1024.0);
    }
    // A failed projection enters with its old y, as keystoneMapPoint would leave it.
    const double newL = okL == 1 ? (double)pqL / 1024.0 - left.halfAlong : leftY;
    const double newR = okR == 1 ? (double)pqR / 1024.0 - right.halfAlong : rightY;
    return std::fabs(newR - newL);
}

// The new across coordinate of one point; *fixed gets v when it was formed.
static int horizontalAcross(const KeystoneView& view, double along, double across,
                            int32_t* fixed) {
    int32_t pq = 0;
    // Any failure returns 0, so the caller falls back to the old across coordinate, as the apply
    // keeps it.
    if (keystoneProjectFixed(view, along, nullptr, &pq) == 0) {
        return 0;
    }
    KeystonePointSteps steps = {};
    if (keystoneAcrossFixed(view, pq, across + (double)view.roles.halfAcross, &steps) == 0) {
        return 0;
    }
    *fixed = steps.acrossFixed;
    return 1;
}

double horizontalKeystoneTerm(const KeystoneView& left, const KeystoneView& right, double leftX,
                              double leftY, double rightX, double rightY) {
    int32_t vL = 0;
    int32_t vR = 0;
    const int okL = horizontalAcross(left, leftX, leftY, &vL);
    const int okR = horizontalAcross(right, rightX, rightY, &vR);
    if (okL == 1 && okR == 1) {
        return std::fabs((double)vR / 16384.0 - (double)vL / 16384.0);
    }
    // A side whose across position failed enters with its old y, matching the apply.
    const double newL = okL == 1 ? (double)vL / 16384.0 - (double)left.roles.halfAcross : leftY;
    const double newR = okR == 1 ? (double)vR / 16384.0 - (double)right.roles.halfAcross : rightY;
    return std::fabs(newR - newL);
}
