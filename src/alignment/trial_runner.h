// Runs the trials of a search side by side and picks the winner exactly as the
// serial scan does: the running minimum starts at 1e16, a trial wins when its
// cost is strictly below it, so among equal costs the lowest index wins.
//
// Trials are evaluated in groups of kTrialLanes consecutive indices (one
// vector lane each) on the worker threads. A group may stop early once the
// partial sum of every lane is above `bound`, the least cost completed so far
// (or 1e16): the partial sums only grow, so such a trial can never be the
// first minimum and its cost is recorded as +infinity. Within one trial the
// records are still added one by one in table order, so every completed cost
// is bit-identical to the serial one. All workers are joined before
// firstMinimumTrial returns; each writes only its own cost slots.
#pragma once

#include <atomic>

constexpr int kTrialLanes = 4;
// Room for 201 trials rounded up to whole groups; the padding lanes repeat
// the last trial and their costs are ignored.
constexpr int kTrialSlots = 204;

// Evaluates the group of trials firstTrial .. firstTrial + kTrialLanes - 1 and
// writes their costs (or +infinity when stopped early) to costs[0..lanes-1].
using TrialGroupEvaluator = void (*)(const void* context, int firstTrial,
                                     const std::atomic<double>* bound, double* costs);

// Returns the index of the winning trial, or -1 when no cost is below 1e16.
// recordCount only decides whether worker threads are worth starting.
int firstMinimumTrial(int trialCount, int recordCount, TrialGroupEvaluator evaluate,
                      const void* context);

// How often (in records) a group compares its partial sums with the bound.
constexpr int kBoundCheckInterval = 64;
