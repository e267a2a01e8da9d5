#include "alignment/search_fast.h"

#include "alignment/search_plain.h"

int searchRotationFast() { return searchRotationPlain(); }
int searchScaleFast() { return searchScalePlain(); }
void searchVerticalKeystoneFast() { searchVerticalKeystonePlain(); }
void searchHorizontalKeystoneFast() { searchHorizontalKeystonePlain(); }
