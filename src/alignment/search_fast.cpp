#include "alignment/search_fast.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "alignment/correction_units.h"
#include "alignment/keystone.h"
#include "alignment/keystone_mapping.h"
#include "alignment/trial_runner.h"
#include "matching/match_table.h"
#include "workflow/run_settings.h"

// The vector helpers below are internal to this file and never cross a
// library boundary, so the warning about the AVX argument ABI does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

// One vector lane per trial. The arithmetic on these types is the same IEEE
// double arithmetic as the scalar code, lane by lane and in the same order, so
// each lane's sum is bit-identical to the serial one (the build keeps
// -ffp-contract=off, so no multiply-add is fused).
typedef double Lanes __attribute__((vector_size(8 * kTrialLanes)));
typedef int64_t LaneMask __attribute__((vector_size(8 * kTrialLanes)));
typedef int32_t LaneInt __attribute__((vector_size(4 * kTrialLanes)));

// The kernels are compiled twice, for AVX2 and for the baseline, and the
// loader picks the one the processor runs.
#define OSTRIMEL_KERNEL __attribute__((target_clones("avx2", "default")))

namespace {

// Helpers take and give vectors through references only: a vector passed by
// value would change the calling convention between the AVX2 and the
// baseline build (they are all inlined anyway).
inline void loadLanes(const double* values, Lanes* v) {
    std::memcpy(v, values, sizeof *v);
}

inline void storeLanes(const Lanes& v, double* values) {
    std::memcpy(values, &v, sizeof v);
}

inline void addAbs(const Lanes& v, Lanes* sum) {
    const LaneMask noSign = LaneMask{} + INT64_MAX;
    *sum = *sum + (Lanes)((LaneMask)v & noSign);
}

inline bool allLanes(const LaneMask& m) {
    int64_t all = -1;
    for (int lane = 0; lane < kTrialLanes; ++lane) {
        all &= m[lane];
    }
    return all != 0;
}

// True when every lane's partial sum is above the bound: the group can stop.
inline bool groupBeaten(const Lanes& partial, const std::atomic<double>* bound) {
    const double b = bound->load(std::memory_order_relaxed);
    return allLanes(partial > b);
}

inline void stopGroup(double* costs) {
    for (int lane = 0; lane < kTrialLanes; ++lane) {
        costs[lane] = std::numeric_limits<double>::infinity();
    }
}

// Truncation toward zero into the 32-bit range, lane by lane, back as double.
// Lanes that are NaN or outside the range clear their bit in *ok and are not
// converted (they become 0), so no conversion is ever undefined.
inline void truncLanes(const Lanes& x, Lanes* out, LaneMask* ok) {
    const LaneMask inRange = (x > -2147483649.0) & (x < 2147483648.0);
    *ok &= inRange;
    const Lanes safe = inRange ? x : Lanes{};
    *out = __builtin_convertvector(__builtin_convertvector(safe, LaneInt), Lanes);
}

// An integer held exactly in a double lane: does it fit 32 bits?
inline void fitsInt32(const Lanes& x, LaneMask* ok) {
    *ok &= (x >= -2147483648.0) & (x <= 2147483647.0);
}

// Compact copies of the records in use, in table order. Process-wide scratch:
// the searches run on the program's single thread, and the workers only read
// it. Each search fills the columns it needs.
enum Column { kLeftX, kLeftY, kRightX, kRightY, kLeftU, kLeftUNeg, kRightU, kRightUNeg,
              kLeftAcross, kRightAcross, kColumnCount };
double scratch[kColumnCount][kMatchTableCapacity];

int gatherInUse() {
    int n = 0;
    for (int r = 0; r < matchTable.count; ++r) {
        const MatchPoint& p = matchTable.points[r];
        if (p.rejected != 0) {
            continue;
        }
        scratch[kLeftX][n] = p.leftX;
        scratch[kLeftY][n] = p.leftY;
        scratch[kRightX][n] = p.rightX;
        scratch[kRightY][n] = p.rightY;
        ++n;
    }
    return n;
}

// Trial parameters, one slot per trial; the padding slots repeat the last one.
struct TrialTable {
    int recordCount;
    double a[kTrialSlots];
    double b[kTrialSlots];
    double c[kTrialSlots];
    double d[kTrialSlots];
};

void padTrials(double* values, int trialCount) {
    for (int i = trialCount; i < kTrialSlots; ++i) {
        values[i] = values[trialCount - 1];
    }
}

// ---- rotation: a, b, c, d = sin aL, cos aL, sin aR, cos aR -----------------

OSTRIMEL_KERNEL
void rotationGroup(const void* context, int first, const std::atomic<double>* bound,
                   double* costs) {
    const TrialTable& trials = *static_cast<const TrialTable*>(context);
    Lanes sL;
    loadLanes(&trials.a[first], &sL);
    Lanes cL;
    loadLanes(&trials.b[first], &cL);
    Lanes sR;
    loadLanes(&trials.c[first], &sR);
    Lanes cR;
    loadLanes(&trials.d[first], &cR);
    const double* lx = scratch[kLeftX];
    const double* ly = scratch[kLeftY];
    const double* rx = scratch[kRightX];
    const double* ry = scratch[kRightY];
    const int n = trials.recordCount;
    Lanes cost = Lanes{};
    for (int start = 0; start < n; start += kBoundCheckInterval) {
        const int end = std::min(n, start + kBoundCheckInterval);
        for (int r = start; r < end; ++r) {
            const Lanes yL = lx[r] * sL + ly[r] * cL;
            const Lanes yR = rx[r] * sR + ry[r] * cR;
            addAbs(yR - yL, &cost);
        }
        if (end < n && groupBeaten(cost, bound)) {
            stopGroup(costs);
            return;
        }
    }
    storeLanes(cost, costs);
}

// ---- scale: a, b = fL, fR ------------------------------------------------------

OSTRIMEL_KERNEL
void scaleGroup(const void* context, int first, const std::atomic<double>* bound,
                double* costs) {
    const TrialTable& trials = *static_cast<const TrialTable*>(context);
    Lanes fL;
    loadLanes(&trials.a[first], &fL);
    Lanes fR;
    loadLanes(&trials.b[first], &fR);
    const double* ly = scratch[kLeftY];
    const double* ry = scratch[kRightY];
    const int n = trials.recordCount;
    Lanes cost = Lanes{};
    for (int start = 0; start < n; start += kBoundCheckInterval) {
        const int end = std::min(n, start + kBoundCheckInterval);
        for (int r = start; r < end; ++r) {
            addAbs((ry[r] * fR) / 1000.0 - (ly[r] * fL) / 1000.0, &cost);
        }
        if (end < n && groupBeaten(cost, bound)) {
            stopGroup(costs);
            return;
        }
    }
    storeLanes(cost, costs);
}

// ---- keystone --------------------------------------------------------------------

struct KeystoneTrials {
    int recordCount;
    double halfAlong;       // A
    double cameraDistance;  // D
    double halfAcross;      // B
    double halfAcross16;    // B16
    double sizeAcross;      // N
    double sinL[kTrialSlots], cosL[kTrialSlots], sinR[kTrialSlots], cosR[kTrialSlots];
    double slopeL[kTrialSlots], slopeR[kTrialSlots];          // K
    double extentL[kTrialSlots], extentR[kTrialSlots];        // Z16
    int acrossValid[kTrialSlots];                             // both views formed
    KeystoneView left[kTrialSlots];
    KeystoneView right[kTrialSlots];
};

// Pq of one record in every lane, as doubles (steps 10 to 12 with u and
// u * (-A) taken from the scratch columns).
inline void projectLanes(const KeystoneTrials& k, const Lanes& s, const Lanes& c, double u,
                         double uNeg, Lanes* pq, LaneMask* ok) {
    const Lanes depth = ((s * u) + k.cameraDistance) * kKeystoneTangent;
    const LaneMask nonZero = depth != 0.0;
    *ok &= nonZero;
    const Lanes safeDepth = nonZero ? depth : Lanes{} + 1.0;
    const Lanes p = k.halfAlong - (uNeg * c) / safeDepth;
    truncLanes(p * 1024.0, pq, ok);
}

// v of one point in every lane (steps 13 to 15).
inline void acrossLanes(const KeystoneTrials& k, const Lanes& pq, const Lanes& slope,
                        const Lanes& extent16, double acrossPlusB, Lanes* v, LaneMask* ok) {
    Lanes fall;
    truncLanes(((pq * 16.0) * slope) / 1024.0, &fall, ok);
    const Lanes h = extent16 - fall;
    const Lanes lo = k.halfAcross16 - h;
    const Lanes twiceH = h * 2.0;
    fitsInt32(h, ok);
    fitsInt32(lo, ok);
    fitsInt32(twiceH, ok);
    // Division of two 32-bit integers in double, truncated: for these
    // magnitudes the rounded quotient never crosses an integer, so this is
    // exactly the integer division.
    Lanes scale;
    truncLanes(twiceH / k.sizeAcross, &scale, ok);
    Lanes shift;
    truncLanes(scale * acrossPlusB, &shift, ok);
    *v = lo + shift;
    fitsInt32(*v, ok);
}

OSTRIMEL_KERNEL
void verticalGroup(const void* context, int first, const std::atomic<double>* bound,
                   double* costs) {
    const KeystoneTrials& k = *static_cast<const KeystoneTrials*>(context);
    Lanes sL;
    loadLanes(&k.sinL[first], &sL);
    Lanes cL;
    loadLanes(&k.cosL[first], &cL);
    Lanes sR;
    loadLanes(&k.sinR[first], &sR);
    Lanes cR;
    loadLanes(&k.cosR[first], &cR);
    const int n = k.recordCount;
    Lanes cost = Lanes{};
    for (int start = 0; start < n; start += kBoundCheckInterval) {
        const int end = std::min(n, start + kBoundCheckInterval);
        for (int r = start; r < end; ++r) {
            LaneMask ok = LaneMask{} - 1;
            Lanes pqL;
            Lanes pqR;
            projectLanes(k, sL, cL, scratch[kLeftU][r], scratch[kLeftUNeg][r], &pqL, &ok);
            projectLanes(k, sR, cR, scratch[kRightU][r], scratch[kRightUNeg][r], &pqR, &ok);
            Lanes term = Lanes{};
            addAbs(pqR / 1024.0 - pqL / 1024.0, &term);
            if (!allLanes(ok)) {
                for (int lane = 0; lane < kTrialLanes; ++lane) {
                    term[lane] = verticalKeystoneTerm(k.left[first + lane], k.right[first + lane],
                                                      scratch[kLeftY][r], scratch[kRightY][r]);
                }
            }
            cost = cost + term;
        }
        if (end < n && groupBeaten(cost, bound)) {
            stopGroup(costs);
            return;
        }
    }
    storeLanes(cost, costs);
}

OSTRIMEL_KERNEL
void horizontalGroup(const void* context, int first, const std::atomic<double>* bound,
                     double* costs) {
    const KeystoneTrials& k = *static_cast<const KeystoneTrials*>(context);
    Lanes sL;
    loadLanes(&k.sinL[first], &sL);
    Lanes cL;
    loadLanes(&k.cosL[first], &cL);
    Lanes sR;
    loadLanes(&k.sinR[first], &sR);
    Lanes cR;
    loadLanes(&k.cosR[first], &cR);
    Lanes slopeL;
    loadLanes(&k.slopeL[first], &slopeL);
    Lanes slopeR;
    loadLanes(&k.slopeR[first], &slopeR);
    Lanes extentL;
    loadLanes(&k.extentL[first], &extentL);
    Lanes extentR;
    loadLanes(&k.extentR[first], &extentR);
    // A lane whose views could not be formed takes the scalar path throughout.
    int formed = 1;
    for (int lane = 0; lane < kTrialLanes; ++lane) {
        formed &= k.acrossValid[first + lane];
    }
    const LaneMask groupOk = LaneMask{} - formed;
    const int n = k.recordCount;
    Lanes cost = Lanes{};
    for (int start = 0; start < n; start += kBoundCheckInterval) {
        const int end = std::min(n, start + kBoundCheckInterval);
        for (int r = start; r < end; ++r) {
            LaneMask ok = groupOk;
            Lanes pqL;
            Lanes pqR;
            projectLanes(k, sL, cL, scratch[kLeftU][r], scratch[kLeftUNeg][r], &pqL, &ok);
            projectLanes(k, sR, cR, scratch[kRightU][r], scratch[kRightUNeg][r], &pqR, &ok);
            Lanes vL;
            Lanes vR;
            acrossLanes(k, pqL, slopeL, extentL, scratch[kLeftAcross][r], &vL, &ok);
            acrossLanes(k, pqR, slopeR, extentR, scratch[kRightAcross][r], &vR, &ok);
            Lanes term = Lanes{};
            addAbs(vR / 16384.0 - vL / 16384.0, &term);
            if (!allLanes(ok)) {
                for (int lane = 0; lane < kTrialLanes; ++lane) {
                    term[lane] = horizontalKeystoneTerm(
                        k.left[first + lane], k.right[first + lane], scratch[kLeftX][r],
                        scratch[kLeftY][r], scratch[kRightX][r], scratch[kRightY][r]);
                }
            }
            cost = cost + term;
        }
        if (end < n && groupBeaten(cost, bound)) {
            stopGroup(costs);
            return;
        }
    }
    storeLanes(cost, costs);
}

// Fills the per-trial views and the scratch columns of one keystone search.
// verticalKind selects which coordinates are along and across.
void prepareKeystone(KeystoneTrials* k, KeystoneRoles roles, int n, int verticalKind) {
    k->recordCount = n;
    k->halfAlong = (double)roles.halfAlong;
    k->cameraDistance = k->halfAlong / kKeystoneTangent;
    k->halfAcross = (double)roles.halfAcross;
    k->sizeAcross = (double)roles.sizeAcross;
    for (int i = 0; i < kTrialSlots; ++i) {
        const int t = std::min(i, 200) - 100;
        const int leftAngle = runSettings.correctRightOnly == 1 ? 0 : t;
        k->left[i] = keystoneView(leftAngle, roles);
        k->right[i] = keystoneView(-t, roles);
        k->sinL[i] = k->left[i].sinAngle;
        k->cosL[i] = k->left[i].cosAngle;
        k->sinR[i] = k->right[i].sinAngle;
        k->cosR[i] = k->right[i].cosAngle;
        k->slopeL[i] = (double)k->left[i].slope;
        k->slopeR[i] = (double)k->right[i].slope;
        k->extentL[i] = (double)k->left[i].extentAtEdge16;
        k->extentR[i] = (double)k->right[i].extentAtEdge16;
        k->acrossValid[i] = k->left[i].acrossValid & k->right[i].acrossValid;
        if (k->acrossValid[i] == 1) {
            k->halfAcross16 = (double)k->left[i].halfAcross16;
        }
    }
    const double halfA = k->halfAlong;
    const double negA = -halfA;
    const Column leftAlong = verticalKind == 1 ? kLeftY : kLeftX;
    const Column rightAlong = verticalKind == 1 ? kRightY : kRightX;
    const Column leftAcross = verticalKind == 1 ? kLeftX : kLeftY;
    const Column rightAcross = verticalKind == 1 ? kRightX : kRightY;
    for (int r = 0; r < n; ++r) {
        // u = (a + A) - A and u * (-A), exactly as the mapping forms them.
        const double uL = (scratch[leftAlong][r] + halfA) - halfA;
        const double uR = (scratch[rightAlong][r] + halfA) - halfA;
        scratch[kLeftU][r] = uL;
        scratch[kLeftUNeg][r] = uL * negA;
        scratch[kRightU][r] = uR;
        scratch[kRightUNeg][r] = uR * negA;
        scratch[kLeftAcross][r] = scratch[leftAcross][r] + k->halfAcross;
        scratch[kRightAcross][r] = scratch[rightAcross][r] + k->halfAcross;
    }
}

void keystoneResult(int best, int* left, int* right) {
    const int t = best - 100;
    *left = runSettings.correctRightOnly == 1 ? 0 : t;
    *right = -t;
}

// The trial tables are large; they live here rather than on the stack.
KeystoneTrials keystoneTrials;

}  // namespace

int searchRotationFast() {
    TrialTable trials;
    trials.recordCount = gatherInUse();
    for (int i = 0; i <= 200; ++i) {
        int aL = 0;
        int aR = 0;
        splitRelative(i - 100, runSettings.correctRightOnly, &aL, &aR);
        trials.a[i] = std::sin(tenthsToRadians(aL));
        trials.b[i] = std::cos(tenthsToRadians(aL));
        trials.c[i] = std::sin(tenthsToRadians(aR));
        trials.d[i] = std::cos(tenthsToRadians(aR));
    }
    padTrials(trials.a, 201);
    padTrials(trials.b, 201);
    padTrials(trials.c, 201);
    padTrials(trials.d, 201);
    return firstMinimumTrial(/*trialCount=*/201, trials.recordCount, rotationGroup, &trials) - 100;
}

int searchScaleFast() {
    TrialTable trials;
    trials.recordCount = gatherInUse();
    for (int i = 0; i < 200; ++i) {
        int sL = 0;
        int sR = 0;
        splitRelative(i - 100, runSettings.correctRightOnly, &sL, &sR);
        trials.a[i] = (double)(1000 + sL);
        trials.b[i] = (double)(1000 + sR);
    }
    padTrials(trials.a, 200);
    padTrials(trials.b, 200);
    return firstMinimumTrial(/*trialCount=*/200, trials.recordCount, scaleGroup, &trials) - 100;
}

void searchVerticalKeystoneFast() {
    const KeystoneRoles roles = verticalKeystoneRoles(frameWidth, frameHeight);
    if (roles.halfAlong < 1) {
        keystoneAngles.verticalLeft = 0;
        keystoneAngles.verticalRight = 0;
        return;
    }
    const int n = gatherInUse();
    prepareKeystone(&keystoneTrials, roles, n, /*verticalKind=*/1);
    const int best = firstMinimumTrial(/*trialCount=*/201, n, verticalGroup, &keystoneTrials);
    keystoneResult(best, &keystoneAngles.verticalLeft, &keystoneAngles.verticalRight);
}

void searchHorizontalKeystoneFast() {
    const KeystoneRoles roles = horizontalKeystoneRoles(frameWidth, frameHeight);
    if (roles.halfAlong < 1) {
        keystoneAngles.horizontalLeft = 0;
        keystoneAngles.horizontalRight = 0;
        return;
    }
    const int n = gatherInUse();
    prepareKeystone(&keystoneTrials, roles, n, /*verticalKind=*/0);
    const int best = firstMinimumTrial(/*trialCount=*/201, n, horizontalGroup, &keystoneTrials);
    keystoneResult(best, &keystoneAngles.horizontalLeft, &keystoneAngles.horizontalRight);
}
