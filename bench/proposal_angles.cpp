// The angles the proposal measures on many generated pages and on the pictures given, printed
// to the last bit, so that two builds' outputs can be compared with diff: a change meant to
// make the proposal cheaper must leave every line as it was.
//
//   proposal_angles [PICTURE ...] > angles.txt
#include "image/codec/picture.h"
#include "image/proposal/proposal.h"
#include "tests/image/synthetic_page.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Seventeen significant digits tell any two different doubles apart, so a change in the last bit
// shows up in a diff. The angle is printed even when its found flag is 0.
void print(const char* what, const PageAngles& a) {
    printf("%s: h %d %.17g v %d %.17g\n", what, a.horizontal_found ? 1 : 0, a.horizontal, a.vertical_found ? 1 : 0,
           a.vertical);
}

}  // namespace

int main(int argc, char** argv) {
    const int workers = proposal_workers();
    using synthetic::Kind;
    const Kind kinds[] = {Kind::TEXT,        Kind::TWO_COLUMNS, Kind::TABLE, Kind::PHOTO,     Kind::SPARSE,
                          Kind::HANDWRITING, Kind::BLANK,       Kind::NOISE, Kind::PHOTO_ONLY};
    const int dpis[] = {100, 150, 300};
    // Only the pair of zeros has equal angles; the other four pairs give sheared pages.
    const double angles[][2] = {{-6.9, -6.5}, {-1.23, -0.48}, {0.0, 0.0}, {0.42, 1.33}, {4.9, 5.6}};
    const auto& flaw_sets = synthetic::FLAW_SETS;
    // Each page takes the next seed, from 300 to 434 over 9 kinds, 3 resolutions and 5 angle
    // pairs. Inserting or reordering an entry shifts the seeds of the pages after it, so their
    // lines no longer compare with an earlier output.
    uint64_t seed = 300;
    for (Kind kind : kinds)
        for (int dpi : dpis)
            for (size_t a = 0; a < sizeof angles / sizeof angles[0]; ++a) {
                // The resolution shifts the choice, so one angle pair meets different flaws: for a
                // = 1 the index before the modulo is 3 at 100 dpi, 4 at 150 and 7 at 300.
                const unsigned flaws = flaw_sets[(a + (size_t)dpi / 50) % (sizeof flaw_sets / sizeof flaw_sets[0])];
                const synthetic::PageRecipe recipe{kind, dpi, angles[a][1], angles[a][0], flaws, seed++};
                const synthetic::Picture page = synthetic::make_page(recipe);
                char what[160];
                snprintf(what, sizeof what, "%s %d dpi h %+.2f v %+.2f flaws %u", synthetic::kind_name(kind), dpi,
                         recipe.horizontal, recipe.vertical, flaws);
                print(what, measure_page(page.pixels.data(), page.width, page.height, page.stride, 3, workers));
                // Output sent to a file is buffered, so this lets finished pages show up while the
                // run goes on.
                fflush(stdout);
            }
    for (int i = 1; i < argc; ++i) {
        char message[512];
        Picture picture;
        // An unreadable picture ends the run, leaving the ones after it unmeasured.
        if (read_picture_file(argv[i], picture, message, sizeof message) != PictureRead::READ) {
            fprintf(stderr, "proposal_angles: %s: %s\n", argv[i], message);
            return 1;
        }
        // Rows are laid out with four-byte padding: width 101 gives 303 bytes, rounded up to 304.
        const int64_t stride = (3 * (int64_t)picture.width + 3) & ~(int64_t)3;
        std::vector<uint8_t> rows((size_t)(stride * picture.height));
        for (int32_t row = 0; row < picture.height; ++row) picture_bgr_row(picture, row, rows.data() + row * stride);
        print(argv[i], measure_page(rows.data(), picture.width, picture.height, stride, 3, workers));
        release_picture(picture);
    }
    return 0;
}
