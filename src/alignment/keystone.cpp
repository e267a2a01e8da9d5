/*
 * Thin entry points over the keystone mapping. Each apply forms one view per side from the frame's
 * roles and the stored angle pair, then maps both points of every record with those two views. The
 * searches hand straight off to the fast search routines.
 */
#include "alignment/keystone.h"

#include "alignment/keystone_mapping.h"
#include "alignment/search_fast.h"
#include "matching/match_table.h"
#include "workflow/run_settings.h"

KeystoneAngles keystoneAngles = {0, 0, 0, 0};

// Maps the first count records with the two views' constants. A degenerate
// frame (under 2 pixels along the kind) leaves the table as it is.
static void applyKeystone(KeystoneRoles roles, int leftAngle, int rightAngle, int verticalKind) {
    if (matchTable.count <= 0 || roles.halfAlong < 1) {
        return;
    }
    // Both views are formed once per apply and shared by every record. A view whose across
    // constants failed still maps the along coordinate of each point.
    const KeystoneView left = keystoneView(leftAngle, roles);
    const KeystoneView right = keystoneView(rightAngle, roles);
    for (int r = 0; r < matchTable.count; ++r) {
        MatchPoint& p = matchTable.points[r];
        // The vertical kind maps y as the along coordinate and x as the across one. The horizontal
        // kind swaps them.
        if (verticalKind == 1) {
            keystoneMapPoint(left, &p.leftY, &p.leftX, nullptr);
            keystoneMapPoint(right, &p.rightY, &p.rightX, nullptr);
        } else {
            keystoneMapPoint(left, &p.leftX, &p.leftY, nullptr);
            keystoneMapPoint(right, &p.rightX, &p.rightY, nullptr);
        }
    }
}

void searchVerticalKeystone() {
    searchVerticalKeystoneFast();
}

void applyVerticalKeystone() {
    applyKeystone(verticalKeystoneRoles(frameWidth, frameHeight), keystoneAngles.verticalLeft,
                  keystoneAngles.verticalRight, /*verticalKind=*/1);
}

void searchHorizontalKeystone() {
    searchHorizontalKeystoneFast();
}

void applyHorizontalKeystone() {
    applyKeystone(horizontalKeystoneRoles(frameWidth, frameHeight), keystoneAngles.horizontalLeft,
                  keystoneAngles.horizontalRight, /*verticalKind=*/0);
}
