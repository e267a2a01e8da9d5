/*
 * Defines the single zero-initialised match table that the matching and report code share.
 */
#include "matching/match_table.h"

MatchTable matchTable = {};
