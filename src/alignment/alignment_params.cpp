/*
 * Defines the process-wide correction parameters, every field zero at start.
 */
#include "alignment/alignment_params.h"

AlignmentParams alignmentParams = {};
