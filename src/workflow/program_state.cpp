#include "workflow/program_state.h"

#include "frames/frame_source.h"
#include "workflow/run_settings.h"

RunSettings runSettings = {
    /*twoFolderMode=*/0,
    /*colourMatchMode=*/0,
    /*keepCropSize=*/0,
    /*correctRightOnly=*/0,
    /*convergenceSide=*/0,
    /*convergenceMethod=*/1,
    /*convergenceParamPerMille=*/30,
    /*convergenceParamPixels=*/100,
    /*convergenceParamMargin=*/20,
    /*showMatches=*/0,
};

// Static initialisation constructs the six strings and the two views empty.
FramePaths framePaths;
int frameWidth = 0;
int frameHeight = 0;
FramePair currentPair;
OutputFolder outputFolder = {/*descriptor=*/-1, /*openError=*/0};

FramePaths framePathsAt(int index) {
    FramePaths paths = framePaths;
    paths.leftFile = framePaths.inputFolder + frameName(inputFrames, index);
    if (runSettings.twoFolderMode == 1) {
        paths.rightFile = framePaths.rightFolder + frameName(rightFrames, index);
    }
    return paths;
}

void setFramePaths(int index) {
    const FramePaths paths = framePathsAt(index);
    framePaths.leftFile = paths.leftFile;
    framePaths.rightFile = paths.rightFile;
}
