// Alignment run and batch.
#pragma once

#include <string>

// Runs, from the selected frame index (0 <= index < inputFrames.count): the
// output folder, the full-resolution load, the frame size, the matching, the
// estimation, the selected frame's first output, the depth adjustment, the
// closing of the preview window and, after Enter or O, the batch; releases the
// frame lists. Returns the process exit status: 0 when the run ended as the
// user chose and nothing was lost; 1 when the selected frame gave nothing to
// adjust (it cannot be loaded or corrected; reported on standard error, no
// batch), when its load, matching or first output cannot fit in memory
// (each checked against what the limits leave before it starts, and tried
// once more with OpenCV on one thread; reported), when the output folder
// turns out to be an input folder (reported, nothing written), or when the
// batch could not write every frame.
// Reads and writes every process-wide record of run_settings.h, matchTable,
// alignmentParams and OpenCV's thread count (one thread for the rest of the
// run after a shortage of memory; under a limit on mappings, where main set
// one thread, the default count again for the batch); writes the output
// folder and files.
int runAlignment(int index);

// Opens the folder path (O_PATH | O_DIRECTORY | O_CLOEXEC, following links)
// into outputFolder, closing the descriptor held there before; when the open
// fails, the descriptor is -1 and openError its errno. runAlignment opens the
// run's out/ with it once it is made, checks that folder against the input
// folders, and every write of the run then goes through that descriptor
// (currentRectifyJob hands it on).
// Reads and writes outputFolder.
void openOutputFolder(const std::string& path);

// Sets framePaths.outputFile to inputFolder + "out" + separator + the
// index-th name of inputFrames (0 <= index < inputFrames.count).
void setOutputPath(int index);

// Corrects and writes every frame in list order with the current
// alignmentParams and frame size, writing each frame's reports and then its
// progress line in frame order. The corners are mapped once (mapFrameCorners)
// and every frame is corrected by correctBatchFrame on workerCount threads
// (runFrameJobs); the outputs and everything printed are the same for any
// number of workers. A frame that cannot be read, processed or written is
// reported on standard error and skipped. Returns the number of frames not
// written; when it is not 0, a line on standard error says how many of how
// many. Only the calling thread reads or writes the records.
// Reads inputFrames, rightFrames, runSettings, frameWidth, frameHeight,
// alignmentParams; writes framePaths, matchTable, the output files.
int runBatch(int workerCount);
