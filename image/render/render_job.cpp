// What both renderers share: where the rows of a render lie in the source, whether a render is
// under way, and how a render ends.
//
// Coordinate spaces:
//   output space  (i, j): column and stored row of the output, row 0 first in the file.
//   centred space (u, v): output space relative to the centre (hw, hh) = (W / 2, H / 2).
//   source space  (X, Y): position in the source, same orientation as output space.
// map() takes centred output coordinates to source space: tilt shear, rotation, calibration
// shear, back to picture coordinates. It is linear, so three points give start and steps.
#include "render_job.h"

#include "../../platform/win32.h"
#include "../../report/verify.h"
#include "../shell.h"

#include <cmath>

static bool under_way = false;

bool render_under_way() { return under_way; }

void mark_render_begun() { under_way = true; }

void mark_render_abandoned() { under_way = false; }

namespace {

struct Point {
    double x, y;
};

struct Mapping {
    double c, s;  // cos and sin of the rotation
    double t;     // tan of the tilt
    double k;     // tan of the calibration tilt
    double hw, hh;
};

// Centred output space -> source space.
Point map(const Mapping& m, double u, double v) {
    const double q = v + m.t * u;        // tilt: vertical shear
    const double x = m.c * u - m.s * q;  // rotation
    const double y = m.s * u + m.c * q;
    return Point{x + m.hw, y + m.k * x + m.hh};  // calibration shear, back to picture coordinates
}

}  // namespace

RowJob row_job(const RenderSource& source, double rotation, double tilt, double calibration) {
    Mapping m;
    m.t = tan(tilt * RADIANS_PER_DEGREE);
    m.c = cos(rotation * RADIANS_PER_DEGREE);
    m.s = sin(rotation * RADIANS_PER_DEGREE);
    m.k = tan(calibration * RADIANS_PER_DEGREE);
    const int32_t width = source.width, height = source.height;
    const int32_t hw = width / 2;
    const int32_t hh = height / 2;
    m.hw = hw;
    m.hh = hh;

    // Source space: column 0 of row 0, a picture width to the right, a picture height on.
    const Point p0 = map(m, -hw, -hh);
    const Point px = map(m, width - hw, -hh);
    const Point py = map(m, -hw, height - hh);
    RowJob job;
    job.source = source;
    job.start_x = p0.x;
    job.start_y = p0.y;
    job.step_x = (px.x - p0.x) / width;  // per output column
    job.step_y = (px.y - p0.y) / width;
    job.row_step_x = (py.x - p0.x) / height;  // per output row
    job.row_step_y = (py.y - p0.y) / height;
    return job;
}

void finish_render(bool stopped, NameParts& parts, String& name) {
    if (!stopped) {
        report_state().report_argument = parts.plain.text;
        verify(MoveFileA(name.text, parts.plain.text));
    }
    // The texts go now; the report must not point at them afterwards.
    report_state().report_argument = nullptr;
    parts.release();
    name.release();
    under_way = false;
}
