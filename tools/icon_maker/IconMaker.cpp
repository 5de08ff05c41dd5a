// Draws the program's icon, a white orbit with a moon on the panel's red, and writes it as a
// Windows icon file with 16, 32 and 48 pixel images at 4, 8 and 32 bits per pixel, or as the
// PNG images of a Linux desktop's icon theme, from 16 to 256 pixels: one drawing for both.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <wx/image.h>
#include <wx/init.h>

namespace {

// Channels and alpha run from 0 to 255 and stay doubles, so averaging in Render loses nothing
// before the writers round them.
struct Rgba
{
    double r, g, b, a;
};

constexpr Rgba kRed{0xB3, 0x15, 0x15, 255};
constexpr Rgba kWhite{255, 255, 255, 255};

// Coverage of each shape at one point of an icon of size s.
Rgba Shade(double x, double y, double s)
{
    const double c = s / 2;
    const double corner = s * 0.18;
    // Rounded square background.
    const double dx = std::max(std::abs(x - c) - (c - corner), 0.0);
    const double dy = std::max(std::abs(y - c) - (c - corner), 0.0);
    // dx and dy are zero beside the straight edges and grow past the centre of a corner's circle.
    // At s = 32 that centre lies 10.24 from the middle on both axes and the radius is 5.76: the
    // point (0.125, 0.125) gives dx = dy = 5.635, a distance of about 7.97, and so is transparent.
    if (std::hypot(dx, dy) > corner)
        return {0, 0, 0, 0};
    const double d = std::hypot(x - c, y - c);
    const double outer = s * 0.36, inner = s * 0.25;
    // The moon's centre is about 0.304 s from the middle, between the ring's radii, so the moon
    // overlaps the ring and bulges past it. y grows downward, so the minus puts it at the upper
    // right.
    const double moonX = c + s * 0.215, moonY = c - s * 0.215;
    if ((d <= outer && d >= inner) || std::hypot(x - moonX, y - moonY) <= s * 0.1)
        return kWhite;
    return kRed;
}

std::vector<Rgba> Render(int s)
{
    std::vector<Rgba> pixels(std::size_t(s * s));
    constexpr int kSamples = 4;
    for (int y = 0; y < s; ++y)
        for (int x = 0; x < s; ++x) {
            Rgba sum{0, 0, 0, 0};
            for (int j = 0; j < kSamples; ++j)
                for (int i = 0; i < kSamples; ++i) {
                    // The half step centres the samples in their cells, at 0.125, 0.375, 0.625 and
                    // 0.875 of the pixel on both axes.
                    const Rgba p = Shade(x + (i + 0.5) / kSamples, y + (j + 0.5) / kSamples, s);
                    // Weighting by alpha keeps the black of transparent samples from darkening the
                    // pixels along the rounded corners.
                    sum.r += p.r * p.a / 255;
                    sum.g += p.g * p.a / 255;
                    sum.b += p.b * p.a / 255;
                    sum.a += p.a;
                }
            const double n = kSamples * kSamples;
            const double a = sum.a / n;
            // Divides the alpha weight out again. With 8 of 16 samples red and the rest
            // transparent, sum.r / n is 89.5 and a is 127.5, which gives back the full red of 179.
            // A pixel without coverage is handled apart, as it would divide by zero.
            pixels[std::size_t(y * s + x)] =
                a > 0 ? Rgba{sum.r / n * 255 / a, sum.g / n * 255 / a, sum.b / n * 255 / a, a}
                      : Rgba{0, 0, 0, 0};
        }
    return pixels;
}

// Palettes: blends from the red to white, then black for transparent pixels.
std::vector<Rgba> Palette(int colours)
{
    std::vector<Rgba> palette;
    const int steps = colours - 1;
    for (int i = 0; i < steps; ++i) {
        // For 16 colours steps is 15 and t is i / 14, so entry 0 is the pure red, entry 14 pure
        // white and entry 15 the black added below.
        const double t = double(i) / (steps - 1);
        palette.push_back({kRed.r + (kWhite.r - kRed.r) * t, kRed.g + (kWhite.g - kRed.g) * t,
                           kRed.b + (kWhite.b - kRed.b) * t, 255});
    }
    palette.push_back({0, 0, 0, 255});
    return palette;
}

int Nearest(const std::vector<Rgba>& palette, const Rgba& p)
{
    int best = 0;
    double bestDistance = 1e30;
    // Stops before the last entry, so an opaque pixel can't be given the index kept for
    // transparent ones. On a tie the lower index wins.
    for (int i = 0; i + 1 < int(palette.size()); ++i) {
        const double d = std::pow(palette[i].r - p.r, 2) + std::pow(palette[i].g - p.g, 2) +
                         std::pow(palette[i].b - p.b, 2);
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return best;
}

// Low byte first, the order icon files use; Put32 builds on it by writing the low half first.
void Put16(std::vector<uint8_t>& out, unsigned v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>& out, unsigned v)
{
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// One image in the icon file's layout: header, palette, colour rows and mask rows, bottom up.
std::vector<uint8_t> Image(int s, int bits)
{
    const auto pixels = Render(s);
    const int colours = bits < 32 ? 1 << bits : 0;
    // At 32 bits colours is 0: no palette is written, and the pixel loop doesn't look at this one.
    const auto palette = Palette(colours ? colours : 2);
    // Rows are padded to a multiple of four bytes. 48 pixels at 4 bits fill 24 bytes exactly,
    // while a 16 pixel mask row needs 2 bytes and takes 4.
    const int rowBytes = ((s * bits + 31) / 32) * 4;
    const int maskBytes = ((s + 31) / 32) * 4;
    std::vector<uint8_t> out;
    Put32(out, 40);
    Put32(out, unsigned(s));
    // The header of an image inside an icon gives twice the height, because it counts the colour
    // rows and the mask rows together.
    Put32(out, unsigned(s * 2));
    Put16(out, 1);
    Put16(out, unsigned(bits));
    Put32(out, 0);
    Put32(out, unsigned((rowBytes + maskBytes) * s));
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, unsigned(colours));
    Put32(out, 0);
    for (int i = 0; i < colours; ++i) {
        // Palette entries are stored blue, green, red and a zero byte; the 32-bit pixels below use
        // the same colour order with alpha last.
        out.push_back(uint8_t(std::lround(palette[i].b)));
        out.push_back(uint8_t(std::lround(palette[i].g)));
        out.push_back(uint8_t(std::lround(palette[i].r)));
        out.push_back(0);
    }
    for (int y = s - 1; y >= 0; --y) {
        std::vector<uint8_t> row(std::size_t(rowBytes), 0);
        for (int x = 0; x < s; ++x) {
            const Rgba& p = pixels[std::size_t(y * s + x)];
            if (bits == 32) {
                row[std::size_t(x * 4 + 0)] = uint8_t(std::lround(p.b));
                row[std::size_t(x * 4 + 1)] = uint8_t(std::lround(p.g));
                row[std::size_t(x * 4 + 2)] = uint8_t(std::lround(p.r));
                row[std::size_t(x * 4 + 3)] = uint8_t(std::lround(p.a));
                continue;
            }
            // The threshold must match the one in the mask loop: a masked pixel has to be black,
            // or its colour would be combined with the screen behind it.
            const int index = p.a < 128 ? colours - 1 : Nearest(palette, p);
            // At 4 bits two pixels share a byte, the left one in the high half: indices 3 and 5
            // give 0x35. The OR relies on the row starting as zeros.
            if (bits == 8)
                row[std::size_t(x)] = uint8_t(index);
            else
                row[std::size_t(x / 2)] |= uint8_t(x % 2 ? index : index << 4);
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    // A set bit marks a transparent pixel, leftmost pixel in the highest bit: x = 10 sets 0x20 in
    // byte 1. The mask is written at 32 bits too, since the layout includes it there as well.
    for (int y = s - 1; y >= 0; --y) {
        std::vector<uint8_t> row(std::size_t(maskBytes), 0);
        for (int x = 0; x < s; ++x)
            if (pixels[std::size_t(y * s + x)].a < 128)
                row[std::size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

// The icon file, as Windows reads it.
std::vector<uint8_t> IconFile()
{
    struct Entry
    {
        int size, bits;
        std::vector<uint8_t> data;
    };
    // The images are built before the directory is written, because the directory needs their
    // sizes.
    std::vector<Entry> entries;
    for (int bits : {4, 8, 32})
        for (int size : {16, 32, 48})
            entries.push_back({size, bits, Image(size, bits)});
    std::vector<uint8_t> file;
    Put16(file, 0);
    Put16(file, 1);
    Put16(file, unsigned(entries.size()));
    // Image data starts after the 6-byte file header and a 16-byte directory entry per image: 6 +
    // 16 * 9 = 150. The first image takes 296 bytes, so the second starts at 446.
    unsigned offset = unsigned(6 + 16 * entries.size());
    for (const auto& e : entries) {
        file.push_back(uint8_t(e.size));
        file.push_back(uint8_t(e.size));
        // This byte holds the number of colours and can't express 256, so it is 0 for 8 bits as
        // well as for 32.
        file.push_back(uint8_t(e.bits == 4 ? 16 : 0));
        file.push_back(0);
        Put16(file, 1);
        Put16(file, unsigned(e.bits));
        Put32(file, unsigned(e.data.size()));
        Put32(file, offset);
        offset += unsigned(e.data.size());
    }
    // Must follow the directory's order, as the offsets were added up in that order.
    for (const auto& e : entries)
        file.insert(file.end(), e.data.begin(), e.data.end());
    return file;
}

bool WriteIconFile(const char* path)
{
    const auto file = IconFile();
    std::FILE* out = std::fopen(path, "wb");
    // The result of fclose counts too, since buffered bytes may reach the disk only then.
    if (!out || std::fwrite(file.data(), 1, file.size(), out) != file.size() || std::fclose(out) != 0) {
        std::perror(path);
        return false;
    }
    return true;
}

// The sizes a desktop's icon theme looks for.
constexpr int kThemeSizes[] = {16, 24, 32, 48, 64, 128, 256};

// Writes <folder>/<s>x<s>/apps/<name>.png for each size, in RGBA.
bool WriteThemeIcons(const std::filesystem::path& folder, const std::string& name)
{
    wxInitializer toolkit;
    // wxImage takes ownership of the handler and deletes it when the library is shut down, here
    // when toolkit leaves scope.
    wxImage::AddHandler(new wxPNGHandler);
    for (int s : kThemeSizes) {
        const auto pixels = Render(s);
        wxImage image(s, s, false);
        // SetAlpha needs the alpha channel to exist first. Both buffers may start uninitialised,
        // because the loop sets all the pixels.
        image.InitAlpha();
        for (int y = 0; y < s; ++y)
            for (int x = 0; x < s; ++x) {
                const Rgba& p = pixels[std::size_t(y * s + x)];
                image.SetRGB(x, y, (unsigned char)std::lround(p.r), (unsigned char)std::lround(p.g),
                             (unsigned char)std::lround(p.b));
                image.SetAlpha(x, y, (unsigned char)std::lround(p.a));
            }
        const auto dir = folder / (std::to_string(s) + "x" + std::to_string(s)) / "apps";
        std::error_code error;
        std::filesystem::create_directories(dir, error);
        const auto path = dir / (name + ".png");
        // A folder that already exists is no error. After a failure the remaining sizes are
        // skipped and the files already written stay.
        if (error || !image.SaveFile(path.string(), wxBITMAP_TYPE_PNG)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return false;
        }
    }
    return true;
}

} // namespace

// Returns 0 on success, 1 when writing fails and 2 for wrong arguments. A lone argument is taken
// as the output path whatever it says.
int main(int argc, char** argv)
{
    const char* self = argc > 0 ? argv[0] : "orbit_make_icon";
    if (argc == 2)
        return WriteIconFile(argv[1]) ? 0 : 1;
    if (argc == 4 && std::strcmp(argv[1], "--theme") == 0)
        return WriteThemeIcons(argv[2], argv[3]) ? 0 : 1;
    std::fprintf(stderr, "usage: %s OUTPUT.ico\n       %s --theme FOLDER NAME\n", self, self);
    return 2;
}
