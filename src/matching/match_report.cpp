#include "matching/match_report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "matching/match_table.h"
#include "workflow/run_settings.h"

double reportTimeMs = 0;

bool writeMatchReport(const std::string& path) {
    FILE* file = fopen(path.c_str(), "w");
    if (file == nullptr) {
        fflush(stdout);  // a report follows the lines printed before it
        fprintf(stderr, "ostrimel: cannot write the match report %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    fprintf(file, "SIFT\n");
    fprintf(file, "%gmS\n", reportTimeMs);
    fprintf(file, "Width : %d\n", frameWidth);
    fprintf(file, "Height : %d\n", frameHeight);
    fprintf(file, "Find Points : %d\n", matchTable.count);
    fprintf(file, "NO,NG Flag,Left(X),Left(Y),Right(X),Right(Y),Delta(X),Delta(Y)\n");
    for (int i = 0; i < matchTable.count; ++i) {
        const MatchPoint& point = matchTable.points[i];
        fprintf(file, "%d,%d,%g,%g,%g,%g,%g,%g,\n", i + 1, point.rejected, point.leftX, point.leftY,
                point.rightX, point.rightY, point.rightX - point.leftX, point.rightY - point.leftY);
    }
    // A full disk or a broken medium shows only here: the rows above may sit
    // in the stream's buffer until the close.
    const bool writeFailed = ferror(file) != 0;
    const int writeErrno = errno;
    const bool closeFailed = fclose(file) != 0;
    if (writeFailed || closeFailed) {
        fflush(stdout);  // a report follows the lines printed before it
        fprintf(stderr, "ostrimel: cannot write the match report %s: %s\n", path.c_str(),
                strerror(writeFailed ? writeErrno : errno));
        return false;
    }
    return true;
}
