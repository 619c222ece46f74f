// batch_pages FOLDER FORMAT DPI COUNT: the batch benchmark's pages, A4 at DPI as FORMAT (bmp,
// png or tif), generated with known angles: text, tables, two columns and photos in turn, with
// light noise or a slight blur, each turned by an angle within +-4 degrees (no shear, which the
// peers cannot measure). FOLDER/truth.csv gives each page's angles (name,horizontal,vertical).
// The same pages on every run.
#include "image/codec/picture.h"
#include "tests/image/synthetic_page.h"

#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const uint8_t* rows_of(void* context, int32_t file_row) { return ((const Picture*)context)->row(file_row); }

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool written = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && written;
}

// The page (blue, green, red, bottom row first) as a picture of RGB rows, top row first.
bool write_page(const synthetic::Picture& page, PictureFormat format, int dpi, const std::string& path) {
    Picture p;
    p.format = format;
    p.width = page.width;
    p.height = page.height;
    p.channels = 3;
    p.depth = 8;
    p.dpi_x = p.dpi_y = dpi;
    p.kind.bmp_bits = 24;
    p.kind.tiff_compression = COMPRESSION_LZW;
    p.kind.tiff_predictor = 2;
    p.kind.tiff_photometric = PHOTOMETRIC_RGB;
    p.bottom_up = format == PictureFormat::BMP;
    char message[256];
    if (!allocate_pixels(p, message, sizeof message)) return false;
    for (int32_t y = 0; y < page.height; ++y) {
        const uint8_t* in = page.pixels.data() + (size_t)(p.bottom_up ? y : page.height - 1 - y) * page.stride;
        uint8_t* out = p.row(y);
        for (int32_t x = 0; x < page.width; ++x) {
            out[3 * x] = in[3 * x + 2];
            out[3 * x + 1] = in[3 * x + 1];
            out[3 * x + 2] = in[3 * x];
        }
    }
    std::vector<uint8_t> bytes;
    const bool written = write_picture(p, rows_of, &p, bytes, message, sizeof message) == PictureWrite::WRITTEN;
    release_picture(p);
    if (!written) fprintf(stderr, "batch_pages: %s: %s\n", path.c_str(), message);
    return written && write_file(path, bytes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: batch_pages FOLDER FORMAT(bmp|png|tif) DPI COUNT\n");
        return 2;
    }
    const std::string folder = argv[1], extension = argv[2];
    const int dpi = atoi(argv[3]), count = atoi(argv[4]);
    const PictureFormat format = extension == "bmp"   ? PictureFormat::BMP
                                 : extension == "png" ? PictureFormat::PNG
                                 : extension == "tif" ? PictureFormat::TIFF
                                                      : PictureFormat::NONE;
    if (format == PictureFormat::NONE || dpi < 50 || dpi > 1200 || count < 1) {
        fprintf(stderr, "batch_pages: bad arguments\n");
        return 2;
    }
    const synthetic::Kind kinds[] = {synthetic::Kind::TEXT, synthetic::Kind::TABLE, synthetic::Kind::TWO_COLUMNS,
                                     synthetic::Kind::PHOTO};
    std::string truth = "name,horizontal,vertical\n";
    synthetic::Random random(2027);
    for (int i = 0; i < count; ++i) {
        const double angle = std::round((random.unit() * 8 - 4) * 1000) / 1000;
        const unsigned flaws = i % 2 == 0 ? synthetic::NOISE : synthetic::BLUR;
        const synthetic::Picture page = synthetic::make_page(
            {kinds[i % 4], dpi, angle, angle, flaws, (uint64_t)(100 + i)});
        char name[64];
        snprintf(name, sizeof name, "page%03d.%s", i, extension.c_str());
        if (!write_page(page, format, dpi, folder + "/" + name)) return 1;
        char line[128];
        snprintf(line, sizeof line, "%s,%.3f,%.3f\n", name, angle, angle);
        truth += line;
    }
    std::vector<uint8_t> bytes(truth.begin(), truth.end());
    return write_file(folder + "/truth.csv", bytes) ? 0 : 1;
}
