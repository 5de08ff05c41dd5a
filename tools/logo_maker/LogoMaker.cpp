// Draws the dialog's logo, the word mark "KELO ORBIT 3" in white on the panel's red, and writes
// it as a 499 by 111 pixel, 8-bit RGB PNG, or at a whole multiple of that size for screens of
// higher density (drawn anew there, not enlarged). The letters are strokes along lines and arcs,
// so the picture needs no font and comes out the same on every machine.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>
#include <wx/image.h>

namespace {

constexpr int kWidth = 499; // at scale 1
constexpr int kHeight = 111;
constexpr int kLargestScale = 4;
constexpr int kSamples = 4; // per pixel and axis, for smooth edges
constexpr unsigned char kRed[3] = {0xB3, 0x15, 0x15};

// The layout centres the logo in a panel narrower than the picture, so the word mark keeps to
// the middle: the picture's outer columns are plain red.
constexpr double kMarkWidth = 370;
constexpr double kHeavy = 0.2;      // stroke width of "KELO", in cap heights
constexpr double kLight = 0.11;     // stroke width of "ORBIT 3"
constexpr double kLetterGap = 0.24; // in cap heights
constexpr double kWordGap = 0.5;

struct Point
{
    double x, y;
};

// Letters are drawn in cap-height units: x to the right from the letter's left stroke, y up
// from the baseline; a stroke is a polyline through these points.
using Stroke = std::vector<Point>;

struct Glyph
{
    double width;
    std::vector<Stroke> strokes;
};

Stroke Line(Point a, Point b)
{
    return {a, b};
}

// An arc of the ellipse around `c`, from angle `from` to `to` in degrees (counter-clockwise
// positive, 0 pointing right).
Stroke Arc(Point c, double rx, double ry, double from, double to)
{
    constexpr int kSteps = 48;
    Stroke s;
    for (int i = 0; i <= kSteps; ++i) {
        const double a = (from + (to - from) * i / kSteps) * std::numbers::pi / 180;
        s.push_back({c.x + rx * std::cos(a), c.y + ry * std::sin(a)});
    }
    return s;
}

Glyph Letter(char c)
{
    switch (c) {
    case 'K':
        return {0.6, {Line({0, 0}, {0, 1}), Line({0.6, 1}, {0, 0.36}), Line({0.2, 0.57}, {0.62, 0})}};
    case 'E':
        return {0.5,
                {Line({0.5, 1}, {0, 1}), Line({0, 1}, {0, 0}), Line({0, 0}, {0.5, 0}),
                 Line({0, 0.5}, {0.42, 0.5})}};
    case 'L':
        return {0.46, {Line({0, 1}, {0, 0}), Line({0, 0}, {0.46, 0})}};
    case 'O':
        return {0.78, {Arc({0.39, 0.5}, 0.39, 0.5, 0, 360)}};
    case 'R': {
        Stroke bowl = Line({0, 0.48}, {0.3, 0.48});
        const Stroke round = Arc({0.3, 0.74}, 0.26, 0.26, -90, 90);
        bowl.insert(bowl.end(), round.begin(), round.end());
        bowl.push_back({0, 1});
        return {0.56, {Line({0, 0}, {0, 1}), bowl, Line({0.3, 0.48}, {0.58, 0})}};
    }
    case 'B': {
        Stroke upper = Line({0, 0.52}, {0.3, 0.52});
        const Stroke upperRound = Arc({0.3, 0.76}, 0.24, 0.24, -90, 90);
        upper.insert(upper.end(), upperRound.begin(), upperRound.end());
        upper.push_back({0, 1});
        Stroke lower = Line({0, 0}, {0.3, 0});
        const Stroke lowerRound = Arc({0.3, 0.26}, 0.26, 0.26, -90, 90);
        lower.insert(lower.end(), lowerRound.begin(), lowerRound.end());
        lower.push_back({0, 0.52});
        return {0.56, {Line({0, 0}, {0, 1}), upper, lower}};
    }
    case 'I':
        return {0, {Line({0, 0}, {0, 1})}};
    case 'T':
        return {0.58, {Line({0, 1}, {0.58, 1}), Line({0.29, 1}, {0.29, 0})}};
    case '3':
        return {0.54, {Arc({0.27, 0.76}, 0.24, 0.24, 150, -90), Arc({0.27, 0.26}, 0.27, 0.26, 90, -150)}};
    default:
        return {0, {}};
    }
}

struct Word
{
    const char* text;
    double stroke;
};

// Coverage in samples, one byte per sample, set where any stroke passes. Strokes are given at
// scale 1; the canvas holds the picture at its own scale.
class CCanvas
{
public:
    explicit CCanvas(int scale)
        : m_width(kWidth * scale), m_height(kHeight * scale), m_scale(scale),
          m_cover(std::size_t(m_width * kSamples) * m_height * kSamples, 0)
    { }

    int Width() const { return m_width; }
    int Height() const { return m_height; }

    void Segment(Point a, Point b, double width)
    {
        const double unit = double(m_scale) * kSamples;
        const double r = width / 2 * unit;
        a = {a.x * unit, a.y * unit};
        b = {b.x * unit, b.y * unit};
        const int x0 = std::max(0, int(std::floor(std::min(a.x, b.x) - r)));
        const int x1 = std::min(m_width * kSamples - 1, int(std::ceil(std::max(a.x, b.x) + r)));
        const int y0 = std::max(0, int(std::floor(std::min(a.y, b.y) - r)));
        const int y1 = std::min(m_height * kSamples - 1, int(std::ceil(std::max(a.y, b.y) + r)));
        const double dx = b.x - a.x, dy = b.y - a.y;
        const double length2 = dx * dx + dy * dy;
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) {
                const double px = x + 0.5, py = y + 0.5;
                double t = length2 > 0 ? ((px - a.x) * dx + (py - a.y) * dy) / length2 : 0;
                t = std::clamp(t, 0.0, 1.0);
                const double ex = a.x + t * dx - px, ey = a.y + t * dy - py;
                if (ex * ex + ey * ey <= r * r)
                    m_cover[std::size_t(y) * m_width * kSamples + x] = 1;
            }
    }

    // Share of a pixel's samples that a stroke covers, 0 to 1.
    double Coverage(int x, int y) const
    {
        int n = 0;
        for (int j = 0; j < kSamples; ++j)
            for (int i = 0; i < kSamples; ++i)
                n += m_cover[std::size_t(y * kSamples + j) * m_width * kSamples + x * kSamples + i];
        return double(n) / (kSamples * kSamples);
    }

private:
    int m_width, m_height, m_scale;
    std::vector<unsigned char> m_cover;
};

// In cap heights, from the first stroke's outer edge to the last one's.
double WordWidth(const Word& word)
{
    double width = 0;
    for (const char* c = word.text; *c; ++c)
        width += Letter(*c).width + (c[1] ? kLetterGap : 0);
    return width + word.stroke;
}

} // namespace

int main(int argc, char** argv)
{
    const int scale = argc == 3 ? std::atoi(argv[2]) : 1;
    if ((argc != 2 && argc != 3) || scale < 1 || scale > kLargestScale) {
        std::fprintf(stderr, "usage: %s OUTPUT.png [SCALE 1 to %d]\n", argc > 0 ? argv[0] : "orbit_make_logo",
                     kLargestScale);
        return 2;
    }
    const Word words[] = {{"KELO", kHeavy}, {"ORBIT", kLight}, {"3", kLight}};
    double units = kWordGap * (std::size(words) - 1);
    for (const Word& w : words)
        units += WordWidth(w);
    const double capHeight = kMarkWidth / units;
    const double baseline = (kHeight + capHeight) / 2;

    CCanvas canvas(scale);
    double left = (kWidth - kMarkWidth) / 2;
    for (const Word& w : words) {
        const double stroke = w.stroke * capHeight;
        double x = left + stroke / 2;
        for (const char* c = w.text; *c; ++c) {
            const Glyph g = Letter(*c);
            for (const Stroke& s : g.strokes)
                for (std::size_t i = 1; i < s.size(); ++i)
                    canvas.Segment({x + s[i - 1].x * capHeight, baseline - s[i - 1].y * capHeight},
                                   {x + s[i].x * capHeight, baseline - s[i].y * capHeight}, stroke);
            x += (g.width + kLetterGap) * capHeight;
        }
        left += (WordWidth(w) + kWordGap) * capHeight;
    }

    wxImage image(canvas.Width(), canvas.Height(), false);
    for (int y = 0; y < canvas.Height(); ++y)
        for (int x = 0; x < canvas.Width(); ++x) {
            const double c = canvas.Coverage(x, y);
            auto mix = [c](unsigned char base) {
                return (unsigned char)std::lround(base + (255 - base) * c);
            };
            image.SetRGB(x, y, mix(kRed[0]), mix(kRed[1]), mix(kRed[2]));
        }
    wxImage::AddHandler(new wxPNGHandler);
    image.SetOption(wxIMAGE_OPTION_PNG_FORMAT, wxPNG_TYPE_COLOUR);
    image.SetOption(wxIMAGE_OPTION_PNG_BITDEPTH, 8);
    if (!image.SaveFile(argv[1], wxBITMAP_TYPE_PNG)) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
