// The match report: the match table and the frame size as a text file.
#pragma once

#include <string>

// Shown on the report's second line in milliseconds; nothing in the program
// measures or sets it, so it stays 0.
extern double reportTimeMs;

// Writes matchTable to the text file at path (created, or replaced when it
// exists: fopen mode "w"): the lines "SIFT", reportTimeMs as %g followed by
// "mS", "Width : %d" (frameWidth), "Height : %d" (frameHeight),
// "Find Points : %d" (matchTable.count), the header
// "NO,NG Flag,Left(X),Left(Y),Right(X),Right(Y),Delta(X),Delta(Y)", then for each
// record i in 0..count-1 the row "i+1,rejected,leftX,leftY,rightX,rightY,
// rightX-leftX,rightY-leftY," with the doubles as %g (full-resolution,
// centre-origin pixels). Every line ends with "\n". No row when count <= 0.
// Reads matchTable, frameWidth, frameHeight, reportTimeMs; changes none of them.
// Returns true when the whole report reached the file. When the file cannot be
// opened nothing is written; on that or on a failed write or close it prints a
// line naming the file and the reason on standard error and returns false.
bool writeMatchReport(const std::string& path);
