// Build tool: draws the product mark on its dark tile. The 32 x 32 window
// icon is drawn at build time into a C++ source (so the program carries the
// pixels, not an image decoder); the bundle icons in app/icons are drawn by
// the same code once, by hand, and committed:
//
//   qv_icons --window-icon OUT.cpp   the compiled-in 32 x 32 RGBA pixels
//   qv_icons --bundle DIR            32x32.png, 128x128.png, 128x128@2x.png,
//                                    icon.icns and icon.ico
//   qv_icons --check DIR             fails unless DIR holds exactly those
//
// Geometry is given on the 32-pixel grid and scaled for larger sizes; every
// pixel is the average of a grid of samples, which gives the anti-aliased
// edges of the tile and the rounded corners of the squares.

#include <zlib.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Rgb {
  double r, g, b;
};

constexpr Rgb from_hex(std::uint32_t v) {
  return {static_cast<double>((v >> 16) & 0xFF), static_cast<double>((v >> 8) & 0xFF),
          static_cast<double>(v & 0xFF)};
}

constexpr Rgb TILE = from_hex(0x08090a);
constexpr std::array<Rgb, 9> SQUARES = {
    from_hex(0x9b7bff), from_hex(0x4d9dff), from_hex(0x2fc6e8), from_hex(0x22cca0), from_hex(0x8bd93c),
    from_hex(0xffd23f), from_hex(0xff9f1c), from_hex(0xff6a4d), from_hex(0xff6fb5),
};

// On the 32-pixel grid. The tile starts a quarter pixel into its first row
// and column, which leaves those at three-quarters alpha; it ends exactly on
// a pixel edge.
constexpr double TILE_START = 3.25;
constexpr double TILE_END = 29.0;
constexpr double TILE_RADIUS = 5.0;
constexpr std::array<double, 3> SQUARE_STARTS = {9.0, 14.0, 19.0};
constexpr double SQUARE_SIZE = 4.0;
// A quarter circle of this radius covers about 81 % of a corner pixel.
constexpr double SQUARE_RADIUS = 0.94;

bool in_rounded_rect(double x, double y, double x0, double y0, double x1, double y1, double r) {
  if (x < x0 || x >= x1 || y < y0 || y >= y1) return false;
  const double cx = x < x0 + r ? x0 + r : (x > x1 - r ? x1 - r : x);
  const double cy = y < y0 + r ? y0 + r : (y > y1 - r ? y1 - r : y);
  const double dx = x - cx;
  const double dy = y - cy;
  return dx * dx + dy * dy <= r * r;
}

// Straight (not premultiplied) RGBA, rows top to bottom.
std::vector<std::uint8_t> draw(int size) {
  const double scale = size / 32.0;
  const int samples = size <= 32 ? 64 : 16;
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4, 0);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      int covered = 0;
      double r = 0, g = 0, b = 0;
      for (int sy = 0; sy < samples; ++sy) {
        for (int sx = 0; sx < samples; ++sx) {
          // Sample positions on the 32-pixel grid.
          const double x = (px + (sx + 0.5) / samples) / scale;
          const double y = (py + (sy + 0.5) / samples) / scale;
          if (!in_rounded_rect(x, y, TILE_START, TILE_START, TILE_END, TILE_END, TILE_RADIUS)) continue;
          ++covered;
          Rgb c = TILE;
          const bool in_grid = x >= SQUARE_STARTS[0] && y >= SQUARE_STARTS[0] &&
                               x < SQUARE_STARTS[2] + SQUARE_SIZE && y < SQUARE_STARTS[2] + SQUARE_SIZE;
          for (int row = 0; in_grid && row < 3; ++row) {
            for (int col = 0; col < 3; ++col) {
              const double x0 = SQUARE_STARTS[col];
              const double y0 = SQUARE_STARTS[row];
              if (in_rounded_rect(x, y, x0, y0, x0 + SQUARE_SIZE, y0 + SQUARE_SIZE, SQUARE_RADIUS)) {
                c = SQUARES[row * 3 + col];
              }
            }
          }
          r += c.r, g += c.g, b += c.b;
        }
      }
      if (covered == 0) continue;
      auto* p = &rgba[(static_cast<std::size_t>(py) * size + px) * 4];
      p[0] = static_cast<std::uint8_t>(std::lround(r / covered));
      p[1] = static_cast<std::uint8_t>(std::lround(g / covered));
      p[2] = static_cast<std::uint8_t>(std::lround(b / covered));
      p[3] = static_cast<std::uint8_t>(std::lround(255.0 * covered / (samples * samples)));
    }
  }
  return rgba;
}

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "qv_icons: " << message << '\n';
  std::exit(1);
}

void put_u32_be(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void put_u16_le(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void put_u32_le(std::string& out, std::uint32_t v) {
  put_u16_le(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put_u16_le(out, static_cast<std::uint16_t>(v >> 16));
}

void png_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32_be(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32_be(out, static_cast<std::uint32_t>(
                      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

std::string png(int size) {
  const auto rgba = draw(size);
  std::string raw;
  for (int y = 0; y < size; ++y) {
    raw.push_back('\0');  // filter type: none
    raw.append(reinterpret_cast<const char*>(&rgba[static_cast<std::size_t>(y) * size * 4]),
               static_cast<std::size_t>(size) * 4);
  }
  uLongf packed_size = compressBound(raw.size());
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                raw.size(), Z_BEST_COMPRESSION) != Z_OK) {
    fail("deflate failed");
  }
  packed.resize(packed_size);
  std::string ihdr;
  put_u32_be(ihdr, static_cast<std::uint32_t>(size));
  put_u32_be(ihdr, static_cast<std::uint32_t>(size));
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
  std::string out = "\x89PNG\r\n\x1A\n";
  png_chunk(out, "IHDR", ihdr);
  png_chunk(out, "IDAT", packed);
  png_chunk(out, "IEND", "");
  return out;
}

// Apple icon family: entries of PNG data, each with its OSType.
std::string icns() {
  const std::pair<const char*, int> entries[] = {
      {"icp4", 16}, {"icp5", 32}, {"ic11", 32 * 2}, {"ic07", 128}, {"ic08", 256}, {"ic13", 256}, {"ic09", 512},
  };
  std::string body;
  for (const auto& [type, size] : entries) {
    const std::string data = png(size);
    body += std::string(type, 4);
    put_u32_be(body, static_cast<std::uint32_t>(data.size() + 8));
    body += data;
  }
  std::string out = "icns";
  put_u32_be(out, static_cast<std::uint32_t>(body.size() + 8));
  return out + body;
}

// Windows icon: a directory of PNG-compressed images.
std::string ico() {
  const int sizes[] = {16, 24, 32, 48, 64, 256};
  const std::uint16_t count = std::size(sizes);
  std::string header;
  put_u16_le(header, 0);
  put_u16_le(header, 1);
  put_u16_le(header, count);
  std::string directory;
  std::string images;
  std::uint32_t offset = 6 + 16u * count;
  for (int size : sizes) {
    const std::string data = png(size);
    directory.push_back(static_cast<char>(size == 256 ? 0 : size));
    directory.push_back(static_cast<char>(size == 256 ? 0 : size));
    directory.push_back('\0');  // no palette
    directory.push_back('\0');
    put_u16_le(directory, 1);   // colour planes
    put_u16_le(directory, 32);  // bits per pixel
    put_u32_le(directory, static_cast<std::uint32_t>(data.size()));
    put_u32_le(directory, offset);
    offset += static_cast<std::uint32_t>(data.size());
    images += data;
  }
  return header + directory + images;
}

void write(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out.flush()) fail("cannot write " + path);
}

std::string window_icon_source() {
  const auto rgba = draw(32);
  std::ostringstream o;
  o << "// Generated by qv_icons; do not edit.\n#include \"settings.h\"\n\nnamespace main_ {\n\n"
       "const std::uint8_t WINDOW_ICON_RGBA[WINDOW_ICON_SIZE * WINDOW_ICON_SIZE * 4] = {";
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    o << (i % 16 == 0 ? "\n    " : " ") << static_cast<unsigned>(rgba[i]) << ',';
  }
  o << "\n};\n\n}  // namespace main_\n";
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[1] : "";
  if (mode == "--window-icon") {
    const std::string source = window_icon_source();
    std::ifstream existing(argv[2], std::ios::binary);
    std::ostringstream s;
    if (existing) s << existing.rdbuf();
    if (!existing || s.str() != source) write(argv[2], source);
  } else if (mode == "--bundle" || mode == "--check") {
    const std::string dir = argv[2];
    const std::pair<std::string, std::string> files[] = {
        {"32x32.png", png(32)},       {"128x128.png", png(128)}, {"128x128@2x.png", png(256)},
        {"icon.icns", icns()},        {"icon.ico", ico()},
    };
    int stale = 0;
    for (const auto& [name, data] : files) {
      if (mode == "--bundle") {
        write(dir + "/" + name, data);
        continue;
      }
      std::ifstream in(dir + "/" + name, std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      if (!in || s.str() != data) {
        std::cerr << "qv_icons: " << dir << "/" << name << " differs from what the drawing code makes\n";
        ++stale;
      }
    }
    if (stale) return 1;
  } else {
    fail("usage: qv_icons --window-icon OUT.cpp | --bundle DIR | --check DIR");
  }
  return 0;
}
