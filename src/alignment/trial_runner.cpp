#include "alignment/trial_runner.h"

#include <algorithm>
#include <limits>

#include <opencv2/core.hpp>

// Publishes a completed cost as the new bound when it is lower. NaN costs never
// win a trial and never tighten the bound.
static void lowerBound(std::atomic<double>* bound, double cost) {
    double current = bound->load(std::memory_order_relaxed);
    while (cost < current &&
           !bound->compare_exchange_weak(current, cost, std::memory_order_relaxed)) {
    }
}

int firstMinimumTrial(int trialCount, int recordCount, TrialGroupEvaluator evaluate,
                      const void* context) {
    const int groupCount = (trialCount + kTrialLanes - 1) / kTrialLanes;
    // The driver converges toward small corrections, so the groups around the
    // middle trial (t = 0) go first: their costs let the others stop early.
    int order[kTrialSlots / kTrialLanes];
    const int middle = (trialCount / 2) / kTrialLanes;
    int placed = 0;
    for (int d = 0; placed < groupCount; ++d) {
        if (middle + d < groupCount) {
            order[placed++] = middle + d;
        }
        if (d > 0 && middle - d >= 0 && placed < groupCount) {
            order[placed++] = middle - d;
        }
    }

    double costs[kTrialSlots];
    std::atomic<double> bound(1e16);
    std::atomic<int> next(0);
    auto work = [&]() {
        for (;;) {
            const int k = next.fetch_add(1, std::memory_order_relaxed);
            if (k >= groupCount) {
                return;
            }
            const int first = order[k] * kTrialLanes;
            double groupCosts[kTrialLanes];
            evaluate(context, first, &bound, groupCosts);
            for (int lane = 0; lane < kTrialLanes && first + lane < trialCount; ++lane) {
                costs[first + lane] = groupCosts[lane];
                lowerBound(&bound, groupCosts[lane]);
            }
        }
    };

    // A few hundred record evaluations per trial do not pay for waking the
    // workers; the result is the same either way.
    const int workers = std::min(cv::getNumThreads(), groupCount);
    if (recordCount < 64 || workers <= 1) {
        work();
    } else {
        cv::parallel_for_(
            cv::Range(0, workers),
            [&](const cv::Range& range) {
                for (int w = range.start; w < range.end; ++w) {
                    work();
                }
            },
            /*nstripes=*/workers);
    }

    double m = 1e16;
    int best = -1;
    for (int i = 0; i < trialCount; ++i) {
        if (m > costs[i]) {
            best = i;
            m = costs[i];
        }
    }
    return best;
}
