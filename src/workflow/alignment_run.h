// Alignment run and batch.
#pragma once

// Runs, from the selected frame index (0 <= index < inputFrames.count): the
// output folder, the full-resolution load, the frame size, the matching, the
// estimation, the selected frame's first output, the depth adjustment, the
// closing of the preview window and, after Enter or O, the batch; releases the
// frame lists. Returns the process exit status: 0 when the run ended as the
// user chose and nothing was lost; 1 when the selected frame gave nothing to
// adjust (it cannot be loaded or corrected; reported on standard error, no
// batch) or when the batch could not write every frame.
// Reads and writes every process-wide record of run_settings.h, matchTable,
// alignmentParams; writes the output folder and files.
int runAlignment(int index);

// Sets framePaths.outputFile to inputFolder + "out" + separator + the
// index-th name of inputFrames (0 <= index < inputFrames.count).
void setOutputPath(int index);

// Corrects and writes every frame in list order with the current
// alignmentParams and frame size, writing the progress line after each frame.
// A frame that cannot be read, processed or written is reported on standard
// error and skipped. Returns the number of frames not written; when it is not
// 0, a line on standard error says how many of how many.
// The next frame's files are decoded on one worker thread (decodeFramePair)
// while the current frame is checked, corrected and written; every record
// is read and written by the calling thread only, and the worker has ended
// when runBatch returns. A decoder's own warnings on standard error, which
// name no file, may therefore come before the previous frame's messages.
// Reads inputFrames, runSettings, frameWidth, frameHeight, alignmentParams;
// writes framePaths, currentPair, matchTable, rectifiedPair, the output files.
int runBatch();
