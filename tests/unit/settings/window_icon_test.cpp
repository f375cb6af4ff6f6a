/*
 * Checks the embedded window icon pixel by pixel: a transparent border, an opaque tile of one
 * colour whose top row and left column are partly covered and whose corners are rounded, and a 3
 * by 3 grid of 4 by 4 coloured squares. Each square's corner pixels blend its colour into the
 * tile's. at() reads the flat RGBA array as rows of four-byte pixels; the other helpers give the
 * expected colours and square positions that the three tests compare against.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "settings.h"

namespace main_ {
namespace {

struct Pixel {
  int r, g, b, a;
};

// Row-major lookup at four bytes per pixel: with the 32-pixel rows the tests assume, pixel (2,1)
// starts at byte (1*32+2)*4 = 136.
Pixel at(int x, int y) {
  const std::uint8_t* p = &WINDOW_ICON_RGBA[(y * WINDOW_ICON_SIZE + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// Colour of the opaque tile wherever no square or rounded corner lies.
constexpr Pixel TILE{8, 9, 10, 255};
constexpr std::array<Pixel, 9> SQUARES = {{
    {0x9b, 0x7b, 0xff, 255}, {0x4d, 0x9d, 0xff, 255}, {0x2f, 0xc6, 0xe8, 255},
    {0x22, 0xcc, 0xa0, 255}, {0x8b, 0xd9, 0x3c, 255}, {0xff, 0xd2, 0x3f, 255},
    {0xff, 0x9f, 0x1c, 255}, {0xff, 0x6a, 0x4d, 255}, {0xff, 0x6f, 0xb5, 255},
}};
// Left and top edge of each square column and row. Squares are 4 wide with one-pixel gaps, so they
// cover 9..12, 14..17 and 19..22 on each axis.
constexpr std::array<int, 3> STARTS = {9, 14, 19};

void expect_pixel(int x, int y, Pixel want) {
  const Pixel got = at(x, y);
  EXPECT_TRUE(got.r == want.r && got.g == want.g && got.b == want.b && got.a == want.a)
      << "(" << x << "," << y << ") is " << got.r << "," << got.g << "," << got.b << "," << got.a;
}

// Gives the square index row*3+col, or -1 on the tile. For example, (15,20) lies in column 1
// (14..17) and row 2 (19..22), so it returns 7.
int square_at(int x, int y) {
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      if (x >= STARTS[col] && x < STARTS[col] + 4 && y >= STARTS[row] && y < STARTS[row] + 4) return row * 3 + col;
    }
  }
  return -1;
}

TEST(WindowIcon, IsTransparentOutsideTheTile) {
  static_assert(sizeof WINDOW_ICON_RGBA == 4096);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // The 26 by 26 block from 3 to 28 is the tile, covered by the other tests; everything around
      // it must have alpha 0.
      if (x >= 3 && x <= 28 && y >= 3 && y <= 28) continue;
      EXPECT_EQ(at(x, y).a, 0) << x << "," << y;
    }
  }
}

TEST(WindowIcon, TileIsOpaqueInsideWithSoftTopAndLeftEdgesAndRoundCorners) {
  for (int y = 4; y <= 28; ++y) {
    for (int x = 4; x <= 28; ++x) {
      // The four 5 by 5 blocks at 4..8 and 24..28 are where rounding may lower alpha. They are
      // skipped here, as are the squares, and are checked by the corner samples below.
      const bool near_corner = (x < 9 || x > 23) && (y < 9 || y > 23);
      if (near_corner || square_at(x, y) >= 0) continue;
      expect_pixel(x, y, TILE);
    }
  }
  // The top row and left column are three-quarters covered.
  for (int i = 9; i <= 22; ++i) {
    // 191 is three quarters of 255 (191.25), with a tolerance of 8 for rounding.
    EXPECT_NEAR(at(i, 3).a, 191, 8) << i;
    EXPECT_NEAR(at(3, i).a, 191, 8) << i;
    // The bottom row and right column stay fully opaque, so only the top and left edges are
    // softened.
    EXPECT_EQ(at(i, 28).a, 255) << i;
    EXPECT_EQ(at(28, i).a, 255) << i;
  }
  // Rounded corners: the corner pixels are mostly transparent, with partial
  // alpha between them and the opaque inside.
  for (auto [x, y] : {std::pair{3, 3}, std::pair{28, 3}, std::pair{3, 28}, std::pair{28, 28}}) {
    EXPECT_LT(at(x, y).a, 64) << x << "," << y;
  }
  // Along the top-left diagonal, alpha rises from under 64 at (3,3) to full at (8,8).
  EXPECT_GT(at(5, 5).a, 64);
  EXPECT_LT(at(4, 4).a, 255);
  EXPECT_EQ(at(8, 8).a, 255);
}

TEST(WindowIcon, NineSquaresHaveTheirColoursWithMixedCorners) {
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      const Pixel colour = SQUARES[row * 3 + col];
      const int x0 = STARTS[col];
      const int y0 = STARTS[row];
      for (int dy = 0; dy < 4; ++dy) {
        for (int dx = 0; dx < 4; ++dx) {
          // Only the four pixels where dx and dy are both 0 or 3 are blended; the other twelve
          // must be exactly the square's colour.
          const bool corner = (dx == 0 || dx == 3) && (dy == 0 || dy == 3);
          if (!corner) {
            expect_pixel(x0 + dx, y0 + dy, colour);
            continue;
          }
          const Pixel got = at(x0 + dx, y0 + dy);
          EXPECT_EQ(got.a, 255);
          // Share of the square's colour in the mix, per channel with enough
          // contrast to tell.
          const int want[] = {colour.r, colour.g, colour.b};
          const int have[] = {got.r, got.g, got.b};
          const int tile[] = {TILE.r, TILE.g, TILE.b};
          for (int ch = 0; ch < 3; ++ch) {
            // The share divides by the gap between square and tile, so a gap under 40 would
            // magnify rounding. For the first square's red channel, 0x9b is 155 against 8, a gap
            // of 147, so the expected red is about 8+0.81*147 ≈ 127.
            if (std::abs(want[ch] - tile[ch]) < 40) continue;
            // A share of 0 means pure tile colour and 1 means pure square colour.
            const double share = static_cast<double>(have[ch] - tile[ch]) / (want[ch] - tile[ch]);
            EXPECT_NEAR(share, 0.81, 0.04) << "square " << row * 3 + col << " corner " << dx << "," << dy;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace main_
