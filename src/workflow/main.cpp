// Entry of ostrimel: start-up, frame selection, alignment run and batch.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>

#include "frames/frame_source.h"
#include "workflow/alignment_run.h"
#include "workflow/display_check.h"
#include "workflow/folder_arguments.h"
#include "workflow/frame_selection.h"
#include "workflow/library_messages.h"
#include "workflow/library_threads.h"
#include "workflow/memory_release.h"
#include "workflow/run_settings.h"
#include "workflow/signal_handling.h"
#include "workflow/standard_streams.h"
#include "workflow/startup_report.h"

int main(int argc, char** argv) {
    setUpAllocator();  // before any thread allocates
    openClosedStandardStreams();  // before any file takes a free number 0-2
    installLibraryMessageCapture();  // onto descriptor 2, before any other thread
    useOwnLibraryThreads();       // before any OpenCV call
    // Under a limit on mappings, everything up to the batch runs as on one
    // CPU. Parallel loops there (the previews' resizes, the detection)
    // allocate on other threads, beside the window library's thread, and
    // leave small blocks taken high in the arena into which the batch's
    // frame buffers go when the limit refuses them a mapping of their own:
    // less room, and frames lost that one CPU writes. The batch gets the
    // loops back.
    if (underMappingLimit()) cv::setNumThreads(/*nthreads=*/1);
    installSignalHandling();
    // The tool reports every frame that cannot be read, once, with the
    // reason; OpenCV's own warnings about the same file (timestamped, printed
    // by the workers as they decode, out of frame order) are left out unless
    // OPENCV_LOG_LEVEL asks for them.
    if (getenv("OPENCV_LOG_LEVEL") == nullptr) cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
    puts("Ostrimel Ver0.1");
    if (reportEmptyFolderArguments(argc, argv)) return 1;
    framePaths.separator = pathSeparator();

    runSettings.colourMatchMode = 0;
    runSettings.correctRightOnly = 0;
    runSettings.convergenceSide = 0;
    runSettings.convergenceMethod = 1;
    runSettings.convergenceParamPerMille = 30;
    runSettings.convergenceParamPixels = 100;
    runSettings.convergenceParamMargin = 20;

    // Without arguments the input is the folder of the program as invoked.
    framePaths.leftFile = argv[0] != nullptr ? argv[0] : "";
    const std::string::size_type lastSeparator = framePaths.leftFile.find_last_of(framePaths.separator);
    const std::string defaultFolder =
        lastSeparator == std::string::npos ? std::string() : framePaths.leftFile.substr(0, lastSeparator + 1);

    runSettings.twoFolderMode = 0;
    int rightListStatus = 0;
    framePaths.inputFolder = defaultFolder;
    if (argc >= 2) framePaths.inputFolder = std::string(argv[1]) + framePaths.separator;
    if (argc >= 3) {
        framePaths.rightFolder = std::string(argv[2]) + framePaths.separator;
        rightListStatus = listRightFrames(framePaths.rightFolder.c_str());
        printf("input folder right -> %s\n", framePaths.rightFolder.c_str());
        runSettings.twoFolderMode = 1;
    }
    const int inputListStatus = listFrames(framePaths.inputFolder.c_str());
    printf("input folder -> %s\n", framePaths.inputFolder.c_str());

    // A folder that cannot be opened, or whose frame list cannot be
    // allocated (already reported), costs the whole run (status 1); one
    // without image frames leaves nothing to do (status 0). Either is said on
    // standard error, as are frames that the pairing by position leaves out.
    int status = rightListStatus | inputListStatus;
    if (runSettings.twoFolderMode != 0 && rightFrames.count == 0 && rightListStatus == 0) {
        status |= reportFolderWithoutFrames(framePaths.rightFolder);
    }
    if (inputFrames.count == 0 && inputListStatus == 0) status |= reportFolderWithoutFrames(framePaths.inputFolder);
    if (runSettings.twoFolderMode != 0 && inputFrames.count != 0 && rightFrames.count != 0) {
        reportUnpairedFrames(inputFrames, framePaths.inputFolder, rightFrames, framePaths.rightFolder);
    }

    if (runSettings.twoFolderMode != 0 && inputFrames.count > rightFrames.count) {
        inputFrames.count = rightFrames.count;
    }
    if (inputFrames.count == 0) {
        releaseFrameLists();
        return status;
    }

    // The start-up lines reach a redirected stdout even if the window
    // library ends the process. It aborts when it finds no window system, so
    // the display is tried first.
    fflush(stdout);
    const std::string displayReason = displayProblem();
    if (!displayReason.empty()) {
        fprintf(stderr, "ostrimel: no display available for the preview window: %s\n", displayReason.c_str());
        releaseFrameLists();
        return 2;
    }

    const int selected = selectFrame();
    if (selected == -1) {
        releaseFrameLists();
        return 0;
    }
    return runAlignment(selected);
}
