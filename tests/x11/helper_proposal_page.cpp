// Pages for the proposal's X11 tests, and the angles of a picture:
//   helper_proposal_page write OUT.bmp KIND HORIZONTAL VERTICAL   writes a generated page
//       (KIND: table or blank, 150 dpi) and prints the angles measured on it
//   helper_proposal_page measure FILE.bmp                          prints the angles measured
// Printed: "horizontal FOUND ANGLE vertical FOUND ANGLE" with FOUND 0 or 1 and the angles in
// degrees with %.17g; a picture that cannot be read ends with status 1.
#include "image/proposal/proposal.h"
#include "tests/image/synthetic_page.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void put16(uint8_t* at, uint16_t v) { memcpy(at, &v, 2); }
void put32(uint8_t* at, uint32_t v) { memcpy(at, &v, 4); }

void print(const PageAngles& a) {
    printf("horizontal %d %.17g vertical %d %.17g\n", a.horizontal_found ? 1 : 0, a.horizontal,
           a.vertical_found ? 1 : 0, a.vertical);
}

int write_page(const char* path, const char* kind, double horizontal, double vertical) {
    const synthetic::Kind k = strcmp(kind, "blank") == 0 ? synthetic::Kind::BLANK : synthetic::Kind::TABLE;
    const synthetic::Picture page = synthetic::make_page({k, 150, horizontal, vertical, synthetic::NOISE, 5});
    uint8_t header[54] = {};
    header[0] = 'B';
    header[1] = 'M';
    put32(header + 2, (uint32_t)(54 + page.pixels.size()));
    put32(header + 10, 54);
    put32(header + 14, 40);
    put32(header + 18, (uint32_t)page.width);
    put32(header + 22, (uint32_t)page.height);
    put16(header + 26, 1);
    put16(header + 28, 24);
    FILE* out = fopen(path, "wb");
    if (out == nullptr) return 1;
    const bool written = fwrite(header, 1, 54, out) == 54 &&
                         fwrite(page.pixels.data(), 1, page.pixels.size(), out) == page.pixels.size();
    if (fclose(out) != 0 || !written) return 1;
    print(measure_page(page.pixels.data(), page.width, page.height, page.stride, 3, proposal_workers()));
    return 0;
}

int measure(const char* path) {
    FILE* in = fopen(path, "rb");
    if (in == nullptr) return 1;
    std::vector<uint8_t> bytes;
    uint8_t block[65536];
    size_t got;
    while ((got = fread(block, 1, sizeof block, in)) > 0) bytes.insert(bytes.end(), block, block + got);
    fclose(in);
    if (bytes.size() < 54) return 1;
    int32_t width, height;
    memcpy(&width, &bytes[18], 4);
    memcpy(&height, &bytes[22], 4);
    const int64_t stride = (3 * (int64_t)width + 3) & ~(int64_t)3;
    if (width < 1 || height < 1 || (int64_t)bytes.size() < 54 + stride * height) return 1;
    print(measure_page(bytes.data() + 54, width, height, stride, 3, proposal_workers()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && strcmp(argv[1], "write") == 0) return write_page(argv[2], argv[3], atof(argv[4]), atof(argv[5]));
    if (argc == 3 && strcmp(argv[1], "measure") == 0) return measure(argv[2]);
    fprintf(stderr, "usage: helper_proposal_page write OUT KIND H V | measure FILE\n");
    return 2;
}
