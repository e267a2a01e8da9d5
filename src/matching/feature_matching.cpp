#include "matching/feature_matching.h"

#include <cstdint>
#include <cstdio>

#include <opencv2/features2d.hpp>
#include <opencv2/highgui.hpp>

#include "matching/match_table.h"
#include "workflow/run_settings.h"

namespace {

// cv::RNG's default state.
constexpr uint64_t kMatchingGeneratorState = 0xffffffff;

// A list passes when its nearest neighbour is clearly closer than the second
// one. The product and the comparison stay in float: the neighbour distances
// are floats, and a double product would decide borderline cases otherwise:
// 0.75f * 40.0000114f rounds to 30.0000076f in float (equal, rejected), while
// in double it stays above 30.0000076f (accepted). 30 against 40 gives
// exactly 30 either way.
bool passesRatioTest(const std::vector<cv::DMatch>& list) {
    if (list.size() < 2) {
        return false;
    }
    const float nearest = list[0].distance;
    const float second = list[1].distance;
    return nearest < 0.75f * second;  // false for NaN and for equal distances
}

}  // namespace

int acceptRatioMatches(const std::vector<std::vector<cv::DMatch>>& lists,
                       std::vector<cv::DMatch>& accepted) {
    accepted.clear();
    int number = 0;
    for (const std::vector<cv::DMatch>& list : lists) {
        if (passesRatioTest(list)) {
            accepted.push_back(list[0]);
            ++number;
        }
    }
    return number;
}

void fillMatchTable(const std::vector<cv::DMatch>& accepted, const std::vector<cv::KeyPoint>& leftKeys,
                    const std::vector<cv::KeyPoint>& rightKeys, double scale) {
    // Exact halves: a frame of odd size has its centre between two pixels.
    const double halfWidth = frameWidth * 0.5;
    const double halfHeight = frameHeight * 0.5;
    matchTable.count = 0;
    for (size_t j = 0; j < accepted.size() && j < static_cast<size_t>(kMatchTableCapacity); ++j) {
        const cv::Point2f& l = leftKeys[accepted[j].queryIdx].pt;
        const cv::Point2f& r = rightKeys[accepted[j].trainIdx].pt;
        MatchPoint& point = matchTable.points[j];
        point.rejected = 0;
        point.leftX = static_cast<double>(l.x) / scale - halfWidth;
        point.leftY = static_cast<double>(l.y) / scale - halfHeight;
        point.rightX = static_cast<double>(r.x) / scale - halfWidth;
        point.rightY = static_cast<double>(r.y) / scale - halfHeight;
        matchTable.count = static_cast<int>(j) + 1;
    }
}

int recordMatches(const std::vector<std::vector<cv::DMatch>>& lists, const std::vector<cv::KeyPoint>& leftKeys,
                  const std::vector<cv::KeyPoint>& rightKeys, double scale, std::vector<cv::DMatch>& accepted) {
    const int number = acceptRatioMatches(lists, accepted);
    // The full number, also beyond what the table can hold.
    printf("Algorythm(SIFT) Number of detections(%d)\n", number);
    fillMatchTable(accepted, leftKeys, rightKeys, scale);
    return number;
}

void extractMatches(cv::Mat left, cv::Mat right, double scale) {
    // The neighbour search's randomised trees draw from the calling thread's
    // generator, so a matching done again (after a shortage of memory) would
    // give another table. Every matching starts from the generator's default
    // state, the one the program's thread has at its first matching, so that
    // first result stays what it was.
    cv::theRNG() = cv::RNG(kMatchingGeneratorState);
    cv::Ptr<cv::SIFT> detector = cv::SIFT::create(/*nfeatures=*/0, /*nOctaveLayers=*/3,
                                                  /*contrastThreshold=*/0.04, /*edgeThreshold=*/10.0,
                                                  /*sigma=*/1.6);
    std::vector<cv::KeyPoint> leftKeys;
    std::vector<cv::KeyPoint> rightKeys;
    detector->detect(left, leftKeys, /*mask=*/cv::noArray());
    detector->detect(right, rightKeys, /*mask=*/cv::noArray());
    cv::Mat leftDescriptors;
    cv::Mat rightDescriptors;
    // Without key points there is nothing to describe. OpenCV would still
    // build its scale pyramid from the view's size, and for a view less than
    // four pixels high or wide that size gives a negative number of octaves
    // and a std::length_error instead of an empty result.
    if (!leftKeys.empty()) detector->compute(left, leftKeys, leftDescriptors);
    if (!rightKeys.empty()) detector->compute(right, rightKeys, rightDescriptors);

    std::vector<std::vector<cv::DMatch>> lists;
    // FLANN cannot index an empty train set, and with fewer than two right
    // descriptors no left key point can have two neighbours: the ratio test
    // would reject everything anyway, so the search is skipped and the empty
    // lists lead to the same outcome (0 printed, empty table).
    if (leftDescriptors.rows >= 1 && rightDescriptors.rows >= 2) {
        cv::Ptr<cv::DescriptorMatcher> matcher = cv::DescriptorMatcher::create("FlannBased");
        matcher->knnMatch(leftDescriptors, rightDescriptors, lists, /*k=*/2, /*mask=*/cv::noArray(),
                          /*compactResult=*/false);
    }

    std::vector<cv::DMatch> accepted;
    recordMatches(lists, leftKeys, rightKeys, scale, accepted);

    if (runSettings.showMatches == 2) {
        cv::Mat shown;
        cv::drawMatches(left, leftKeys, right, rightKeys, accepted, shown, /*matchColor=*/cv::Scalar::all(-1),
                        /*singlePointColor=*/cv::Scalar::all(-1), /*matchesMask=*/std::vector<char>(),
                        cv::DrawMatchesFlags::DEFAULT);
        cv::imshow("SIFT", shown);
    }
}
