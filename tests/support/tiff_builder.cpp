/*
 * Builds TIFF byte strings by hand for tests. tiffOfImage cuts a BGR image into RGB strips or
 * tiles, optionally deflates them, and lists their offsets and the byte counts that layout.counts
 * asks for. It then puts the directory entries in tag order and works out every size before it
 * fills in any offset. Last it joins the header, directory, out-of-entry values and pixel data in
 * the order layout.directoryFirst picks. oldStyleJpegTiff walks the segments of a JPEG, takes its
 * tables and scan, and wraps them behind a fixed 13-entry directory.
 */
#include "support/tiff_builder.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "support/test_support.h"

namespace {

struct Field {
    int tag;
    int type;  // 2 ASCII, 3 SHORT, 4 LONG
    std::vector<uint64_t> values;
    uint64_t valueAt = 0;  // where values that do not fit in the entry go
};

// Bytes per value: 2 for SHORT, 4 for LONG, 1 for anything else (ASCII here).
int typeBytes(int type) { return type == 3 ? 2 : type == 4 ? 4 : 1; }

// Over 4 bytes means the values cannot sit in the entry and need an offset, e.g. BitsPerSample
// {8,8,8} as SHORT is 6 bytes.
uint64_t valueBytes(const Field& field) { return field.values.size() * typeBytes(field.type); }

// The RGB bytes of rows [top, top + rows) and columns [left, left + columns)
// of image, zero beyond its edges (as a tile that overhangs the image is
// padded).
std::string rgbBlock(const cv::Mat& image, int left, int top, int columns, int rows) {
    std::string block;
    for (int y = top; y < top + rows; ++y) {
        for (int x = left; x < left + columns; ++x) {
            if (y >= image.rows || x >= image.cols) {
                block.append(3, '\0');
                continue;
            }
            // Written as R, G, B, the reverse of OpenCV's channel order.
            const cv::Vec3b& bgr = image.at<cv::Vec3b>(y, x);
            block += static_cast<char>(bgr[2]);
            block += static_cast<char>(bgr[1]);
            block += static_cast<char>(bgr[0]);
        }
    }
    return block;
}

std::string deflated(const std::string& raw) {
    // compressBound gives the worst-case size; compress2 lowers bytes to the size it actually
    // used, which the resize then keeps.
    uLongf bytes = compressBound(raw.size());
    std::string packed(bytes, '\0');
    compress2(reinterpret_cast<Bytef*>(&packed[0]), &bytes, reinterpret_cast<const Bytef*>(raw.data()), raw.size(),
              /*level=*/6);
    packed.resize(bytes);
    return packed;
}

// A 300-byte strip gives 150 with kHalf, and with kSecondShort 300 at index 0 but 100 at later
// ones. kMissing takes the true count here, but its entry is left out below.
uint64_t listedCount(TiffCounts counts, size_t index, uint64_t bytes) {
    switch (counts) {
        case TiffCounts::kZero: return 0;
        case TiffCounts::kHalf: return bytes / 2;
        case TiffCounts::kSecondShort: return index == 0 ? bytes : bytes / 3;
        default: return bytes;
    }
}

}  // namespace

std::string tiffOfImage(const cv::Mat& image, const TiffLayout& layout) {
    const bool little = !layout.bigEndian;
    std::vector<std::string> pieces;
    const bool tiled = layout.tileSide > 0;
    const int rowsPerStrip = layout.rowsPerStrip > 0 ? layout.rowsPerStrip : image.rows;
    if (tiled) {
        // Tiles keep full tileSide rows and columns, so a 40x20 image with side 16 gives 3 by 2
        // tiles, zero-padded past the edges.
        for (int top = 0; top < image.rows; top += layout.tileSide) {
            for (int left = 0; left < image.cols; left += layout.tileSide) {
                pieces.push_back(rgbBlock(image, left, top, layout.tileSide, layout.tileSide));
            }
        }
    } else {
        for (int top = 0; top < image.rows; top += rowsPerStrip) {
            // The last strip holds only what remains: 32 rows at 10 per strip gives 10, 10, 10, 2.
            pieces.push_back(rgbBlock(image, 0, top, image.cols, std::min(rowsPerStrip, image.rows - top)));
        }
    }
    if (layout.compression == 8) {
        for (std::string& piece : pieces) piece = deflated(piece);
    }
    std::vector<uint64_t> counts;
    // Counts are taken after deflating, so they describe the bytes actually stored.
    for (size_t k = 0; k < pieces.size(); ++k) counts.push_back(listedCount(layout.counts, k, pieces[k].size()));

    std::vector<Field> fields = {
        {256, 4, {static_cast<uint64_t>(image.cols)}},
        {257, 4, {static_cast<uint64_t>(image.rows)}},
        {258, 3, {8, 8, 8}},
        {259, 3, {static_cast<uint64_t>(layout.compression)}},
        {262, 3, {2}},  // RGB
    };
    // 64 ASCII bytes whose offset is later pointed past the end of the file; they are never
    // stored, so the size sums below skip tag 270.
    if (layout.tagPastEnd) fields.push_back({270, 2, std::vector<uint64_t>(64, 'x')});
    // Offsets start as zeros and are filled in once dataAt is known.
    fields.push_back({tiled ? 324 : 273, 4, std::vector<uint64_t>(pieces.size(), 0)});
    fields.push_back({277, 3, {3}});
    if (!tiled) fields.push_back({278, 4, {static_cast<uint64_t>(rowsPerStrip)}});
    if (layout.counts != TiffCounts::kMissing && !tiled) fields.push_back({279, 4, counts});
    fields.push_back({284, 3, {1}});
    if (tiled) {
        fields.push_back({322, 3, {static_cast<uint64_t>(layout.tileSide)}});
        fields.push_back({323, 3, {static_cast<uint64_t>(layout.tileSide)}});
        if (layout.counts != TiffCounts::kMissing) fields.push_back({325, 4, counts});
    }
    // TIFF readers expect the directory entries in ascending tag order.
    std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.tag < b.tag; });

    // Sizes first: the directory, the values that do not fit in an entry,
    // the pixel data.
    const uint64_t directoryBytes = 2 + 12 * fields.size() + 4;
    uint64_t valuesBytes = 0;
    for (const Field& field : fields) {
        // Rounded up to an even size to match the padding added when the values are written.
        if (valueBytes(field) > 4 && field.tag != 270) valuesBytes += (valueBytes(field) + 1) / 2 * 2;
    }
    uint64_t dataBytes = 0;
    for (const std::string& piece : pieces) dataBytes += piece.size();
    // Past the 8-byte header, either straight away or after all the pixel data.
    const uint64_t directoryAt = layout.directoryFirst ? 8 : 8 + dataBytes;
    uint64_t dataAt = layout.directoryFirst ? 8 + directoryBytes + valuesBytes : 8;
    // The out-of-entry values always follow the directory directly, in both layouts.
    uint64_t valueAt = directoryAt + directoryBytes;
    const uint64_t fileBytes = 8 + directoryBytes + valuesBytes + dataBytes;

    for (Field& field : fields) {
        // Each piece starts where the one before it ended, in the order they were cut.
        if (field.tag == (tiled ? 324 : 273)) {
            for (size_t k = 0; k < pieces.size(); ++k) {
                field.values[k] = dataAt;
                dataAt += pieces[k].size();
            }
        }
    }
    std::string directory;
    std::string values;
    appendNumber(directory, fields.size(), 2, little);
    for (Field& field : fields) {
        appendNumber(directory, static_cast<unsigned long long>(field.tag), 2, little);
        appendNumber(directory, static_cast<unsigned long long>(field.type), 2, little);
        appendNumber(directory, field.values.size(), 4, little);
        std::string packed;
        for (const uint64_t value : field.values) appendNumber(packed, value, typeBytes(field.type), little);
        // Values of 4 bytes or fewer sit in the entry itself, left-aligned and padded with zeros.
        if (packed.size() <= 4) {
            packed.resize(4, '\0');
            directory += packed;
        } else if (field.tag == 270) {
            appendNumber(directory, fileBytes + 4096, 4, little);  // past the end of the file
        } else {
            appendNumber(directory, valueAt, 4, little);
            // Keeps the next value at an even offset, as valuesBytes assumed.
            if (packed.size() % 2 != 0) packed += '\0';
            values += packed;
            valueAt += packed.size();
        }
    }
    appendNumber(directory, 0, 4, little);  // no next directory

    // The byte-order mark, the number 42 in that order, then the first directory's offset.
    std::string tiff = little ? "II" : "MM";
    appendNumber(tiff, 42, 2, little);
    appendNumber(tiff, directoryAt, 4, little);
    std::string data;
    for (const std::string& piece : pieces) data += piece;
    tiff += layout.directoryFirst ? directory + values + data : data + directory + values;
    return tiff;
}

std::string oldStyleJpegTiff(const std::string& jpeg) {
    std::string quantisation;
    std::string dcTable;
    std::string acTable;
    std::string scan;
    uint64_t width = 0;
    uint64_t height = 0;
    const auto byteAt = [&jpeg](size_t at) { return static_cast<unsigned char>(jpeg[at]); };
    // Starts past the 2-byte start marker and stops at the first byte that is not 0xFF. The length
    // counts its own 2 bytes, hence length - 2.
    for (size_t at = 2; at + 4 <= jpeg.size() && byteAt(at) == 0xFF;) {
        const unsigned char marker = byteAt(at + 1);
        const size_t length = (static_cast<size_t>(byteAt(at + 2)) << 8) | byteAt(at + 3);
        const std::string segment = jpeg.substr(at + 4, length - 2);
        // Skips the table's precision/id byte and keeps 64 one-byte entries of the first table.
        if (marker == 0xDB && quantisation.empty()) quantisation = segment.substr(1, 64);
        if (marker == 0xC4) {
            // One segment may hold several tables. Each has a class/id byte, 16 code counts and as
            // many values as those counts add up to. A high nibble of 0 marks DC, and only the
            // first of each kind is kept.
            for (size_t k = 0; k + 17 <= segment.size();) {
                size_t values = 0;
                for (size_t c = 1; c <= 16; ++c) values += static_cast<unsigned char>(segment[k + c]);
                std::string& table = (static_cast<unsigned char>(segment[k]) >> 4) == 0 ? dcTable : acTable;
                if (table.empty()) table = segment.substr(k + 1, 16 + values);
                k += 17 + values;
            }
        }
        if (marker == 0xC0) {
            // Byte 0 is the sample precision; height and width follow, big-endian.
            height = (static_cast<uint64_t>(static_cast<unsigned char>(segment[1])) << 8) |
                     static_cast<unsigned char>(segment[2]);
            width = (static_cast<uint64_t>(static_cast<unsigned char>(segment[3])) << 8) |
                    static_cast<unsigned char>(segment[4]);
        }
        if (marker == 0xDA) {
            // The scan runs from just past the scan header up to the last end-of-image marker.
            const size_t start = at + 2 + length;
            scan = jpeg.substr(start, jpeg.rfind("\xFF\xD9") - start);
            break;
        }
        at += 2 + length;
    }
    // Directory first, then the tables and the scan, each at an even offset.
    const int entries = 13;
    // Blobs begin after the header and a directory of 13 entries: 8 + 2 + 156 + 4 = 170.
    uint64_t next = 8 + 2 + 12 * entries + 4;
    std::string blobs;
    std::vector<uint64_t> at;
    for (const std::string* blob : {&quantisation, &dcTable, &acTable, &scan}) {
        at.push_back(next + blobs.size());
        blobs += *blob;
        if (blobs.size() % 2 != 0) blobs += '\0';
    }
    const std::vector<Field> fields = {
        {256, 4, {width}},  {257, 4, {height}}, {258, 3, {8}},
        {259, 3, {6}},  // old-style JPEG
        {262, 3, {1}},      {273, 4, {at[3]}},  {277, 3, {1}},
        {278, 4, {height}}, {279, 4, {scan.size()}},
        {512, 3, {1}},  // baseline process
        {519, 4, {at[0]}},  {520, 4, {at[1]}},  {521, 4, {at[2]}},
    };
    std::string tiff = "II";
    appendNumber(tiff, 42, 2, true);
    appendNumber(tiff, 8, 4, true);
    appendNumber(tiff, fields.size(), 2, true);
    for (const Field& field : fields) {
        appendNumber(tiff, static_cast<unsigned long long>(field.tag), 2, true);
        appendNumber(tiff, static_cast<unsigned long long>(field.type), 2, true);
        // Each field holds one value. A SHORT takes 2 bytes plus 2 of padding to fill the 4-byte
        // field.
        appendNumber(tiff, 1, 4, true);
        appendNumber(tiff, field.values[0], typeBytes(field.type), true);
        if (field.type == 3) appendNumber(tiff, 0, 2, true);
    }
    appendNumber(tiff, 0, 4, true);
    return tiff + blobs;
}
