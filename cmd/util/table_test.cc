/*
 * Compares whole rendered tables with literal text, covering column widths, empty input and
 * styling.
 */
#include "cmd/util/table.h"

#include <gtest/gtest.h>

namespace vennic::cmdutil {
namespace {

TEST(Render, FitsColumnsToWidestCell) {
  // "café" has to be padded as four characters; counting its five bytes would shift that row's
  // right border.
  std::string got = Render({"APP ID", "NAME", "RAM"}, {{"1a2b", "café", "512"}, {"9f", "blog-long", "-"}});
  EXPECT_EQ(got,
            "┌────────┬───────────┬─────┐\n"
            "│ APP ID │ NAME      │ RAM │\n"
            "├────────┼───────────┼─────┤\n"
            "│ 1a2b   │ café      │ 512 │\n"
            "│ 9f     │ blog-long │ -   │\n"
            "└────────┴───────────┴─────┘");
}

TEST(Render, EmptyCellsAndNoRows) {
  EXPECT_EQ(Render({"A", "STATUS"}, {{"x", ""}}),
            "┌───┬────────┐\n│ A │ STATUS │\n├───┼────────┤\n│ x │        │\n└───┴────────┘");
  // Without rows, the line under the header is followed directly by the bottom border.
  EXPECT_EQ(Render({"A"}, {}), "┌───┐\n│ A │\n├───┤\n└───┘");
}

TEST(Render, StylesBorderFaintAndHeaderBold) {
  // Each border piece carries its own reset, so the bold of a header cell does not spill into the
  // bar beside it.
  Styles on{true};
  EXPECT_EQ(Render({"A"}, {{"b"}}, on),
            "\x1b[2m┌───┐\x1b[0m\n"
            "\x1b[2m│\x1b[0m\x1b[1m A \x1b[0m\x1b[2m│\x1b[0m\n"
            "\x1b[2m├───┤\x1b[0m\n"
            "\x1b[2m│\x1b[0m b \x1b[2m│\x1b[0m\n"
            "\x1b[2m└───┘\x1b[0m");
}

}  // namespace
}  // namespace vennic::cmdutil
