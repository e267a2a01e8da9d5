// The keystone mapping of one point of one view: the perspective model shared
// by the vertical and the horizontal keystone correction. Internal to the
// alignment layer (the keystone operations, their searches and the tests).
//
// A view is turned by an angle (tenths of a degree) about its centre line and
// seen from a virtual camera. The "along" coordinate runs along the tilt and is
// projected in double precision, then cut to 1/1024 pixel; the "across"
// coordinate is scaled by the extent of its projected row or column in 32-bit
// fixed point with steps of 1/16384 pixel. Coordinates are pixels from the
// frame centre.
//
//   kind        along  across  A (halfAlong)     B (halfAcross)   N (sizeAcross)
//   vertical    y      x       frameHeight / 2   frameWidth / 2   frameWidth
//   horizontal  x      y       frameWidth / 2    frameHeight / 2  frameHeight
//
// Guarded cases (no undefined conversion or overflow is ever evaluated):
// - A < 1 (the frame is under 2 pixels along the kind): the kind is
//   degenerate; callers leave the table alone and the searches write 0.
// - The per-view constants cannot be formed (N < 1, a divisor of 0 such as
//   Ep + Em at an odd multiple of 900 tenths, or a value outside 32 bits):
//   acrossValid is 0 and every across coordinate of that view is kept.
// - For one point, the projection divides by 0 or Pq leaves 32 bits: the
//   point keeps both coordinates; a later fixed-point step leaves 32 bits:
//   the point keeps its across coordinate and takes the new along one.
#pragma once

#include <cstdint>

// The tangent of 27.2 degrees: the half-extent A is seen under that angle from
// the virtual camera. Written as this literal so every build agrees.
constexpr double kKeystoneTangent = 0.5139301915110878;

// Roles of one kind on one frame size.
struct KeystoneRoles {
    int32_t halfAlong;   // A
    int32_t halfAcross;  // B
    int32_t sizeAcross;  // N
};

KeystoneRoles verticalKeystoneRoles(int width, int height);
KeystoneRoles horizontalKeystoneRoles(int width, int height);

// The per-view constants of one angle. Fixed-point values are in 1/1024
// pixel unless said otherwise.
struct KeystoneView {
    KeystoneRoles roles;
    double halfAlong;       // A as double
    double sinAngle;        // s
    double cosAngle;        // c
    double cameraDistance;  // D = A / tangent, pixels
    int acrossValid;        // 1 when the constants below were all formed
    int32_t cosFixed;       // cI = trunc(c * 1024)
    int32_t sinFixed;       // sI = trunc(s * 1024)
    int32_t distanceFixed;  // F, camera distance with the tangent 526/1024
    int32_t depthPlus;      // Pp, depth of the +A edge times the tangent
    int32_t depthMinus;     // Pm, depth of the -A edge times the tangent
    int32_t edgePlus;       // Ep, projected +A edge from the centre
    int32_t edgeMinus;      // Em, projected -A edge from the centre
    int32_t extentPlus;     // Wp, half-extent across at the +A edge
    int32_t extentMinus;    // Wm, half-extent across at the -A edge
    int32_t slope;          // K, 1/1024 pixel per pixel
    int32_t extentAtEdge;   // Z, half-extent across at along position 0
    int32_t extentAtEdge16; // Z16 = Z * 16, 1/16384 pixel
    int32_t halfAcross16;   // B16 = B * 16384, 1/16384 pixel
};

// Forms the constants of a view turned by angleTenths under the given roles.
// Requires roles.halfAlong >= 1 (not degenerate).
KeystoneView keystoneView(int angleTenths, KeystoneRoles roles);

// Intermediate values of one mapped point, for inspection.
struct KeystonePointSteps {
    double projected;        // P, pixels from the -A edge
    int alongValid;          // 1 when Pq was formed
    int32_t projectedFixed;  // Pq = trunc(P * 1024)
    int acrossValid;         // 1 when v was formed
    int32_t halfExtent;      // h, 1/16384 pixel
    int32_t low;             // lo = B16 - h
    int32_t scale;           // k = 2h / N
    int32_t acrossFixed;     // v, 1/16384 pixel from the -B edge
};

// Steps 10 to 12: projects the along coordinate a (pixels from the centre).
// Returns 0 when the projection cannot be formed (then *pq is untouched).
inline int keystoneProjectFixed(const KeystoneView& view, double a, double* projected, int32_t* pq);

// Maps one point (along, across) in place, by the rules above. steps may be
// null.
void keystoneMapPoint(const KeystoneView& view, double* along, double* across,
                      KeystonePointSteps* steps);

// Steps 13 to 15: the across position v of a point whose projected along
// position is pq, with acrossPlusB = across + B (a double sum). Returns 0 when
// a step leaves 32 bits or the view's constants are not valid.
int keystoneAcrossFixed(const KeystoneView& view, int32_t pq, double acrossPlusB,
                        KeystonePointSteps* steps);

#include "alignment/correction_units.h"

inline int keystoneProjectFixed(const KeystoneView& view, double a, double* projected,
                                int32_t* pq) {
    const double halfA = view.halfAlong;
    const double u = (a + halfA) - halfA;
    const double depth = ((view.sinAngle * u) + view.cameraDistance) * kKeystoneTangent;
    if (depth == 0.0) {
        return 0;
    }
    const double p = halfA - ((u * (-halfA)) * view.cosAngle) / depth;
    if (projected != nullptr) {
        *projected = p;
    }
    return truncToInt32(p * 1024.0, pq) ? 1 : 0;
}

// |new right y - new left y| of one record as the vertical apply with these
// two views would leave it. When both projections are formed this is
// |PqR / 1024 - PqL / 1024|; a point that keeps its coordinates enters with
// its old y.
double verticalKeystoneTerm(const KeystoneView& left, const KeystoneView& right, double leftY,
                            double rightY);

// The same for the horizontal apply: |vR / 16384 - vL / 16384| when both across
// positions are formed, else the new y as the apply leaves it.
double horizontalKeystoneTerm(const KeystoneView& left, const KeystoneView& right, double leftX,
                              double leftY, double rightX, double rightY);
