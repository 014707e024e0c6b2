/*
 * Unit tests for the terminal's screen model and its Render output. Expected render strings are
 * built with the terminal's own AppendCursorPosition and BuildSgrSequence, so they pin down the
 * layout and not the spelling of each sequence. That layout is a clear-and-home prologue, then
 * runs of cells, then a reset, the saved position, a save, the cursor and the pen. The remaining
 * tests call SetCell, PutText, LineFeed, Tab, the erase modes and the cursor methods directly.
 * They check the 2000 x 4096 clamps, how scrolling shifts the saved row, and that blank cells are
 * not stored.
 */
#include <gtest/gtest.h>

#include <string>

#include "pyx/simserver/AnsiTerminal.h"

namespace {

using pyx::AnsiTerminal;
using Color = AnsiTerminal::Color;
using Style = AnsiTerminal::Style;
using Cell = AnsiTerminal::Cell;

// Arguments are zero-based. The NewTerminal expectation shows Pos(0, 0) is "\033[1;1H".
std::string Pos(uint64_t row, uint64_t column) {
  std::string out;
  AnsiTerminal::AppendCursorPosition(out, row, column);
  return out;
}

const std::string kPrologue = "\033[2J\033[H\033[0m";

// The closing part of a render: reset, saved position, save, cursor, pen.
std::string Epilogue(uint64_t savedRow, uint64_t savedColumn, uint64_t row, uint64_t column,
                     const Style& pen = {}) {
  // The saved position is written and then saved with "\033[s", so a terminal fed this output
  // restores savedRow and savedColumn before moving to the real cursor. The default pen adds
  // nothing, because its SGR string is empty.
  return "\033[0m" + Pos(savedRow, savedColumn) + "\033[s" + Pos(row, column) +
         AnsiTerminal::BuildSgrSequence(pen);
}

Style Red() {
  Style style;
  // Basic colour 1, not bright, which BuildSgrSequence turns into 31 (see BoldRedOnBlue).
  style.foreground = Color::MakeBasic(1, false);
  return style;
}

TEST(AnsiTerminalRender, NewTerminal) {
  const auto terminal = AnsiTerminal::Create();
  EXPECT_EQ(terminal->rows.size(), 1u);
  // A new terminal holds one empty row, so its render is the prologue, an epilogue at 1;1 and no
  // pen sequence.
  EXPECT_EQ(terminal->Render(), "\033[2J\033[H\033[0m\033[0m\033[1;1H\033[s\033[1;1H");
}

TEST(AnsiTerminalRender, DefaultTextIsOneRunWithoutRendition) {
  AnsiTerminal terminal;
  terminal.PutText("a");
  terminal.PutText("b");
  // Default-styled cells need no SGR. Two PutText calls leave the cursor at column 2.
  EXPECT_EQ(terminal.Render(), kPrologue + Pos(0, 0) + "ab" + Epilogue(0, 0, 0, 2));
}

TEST(AnsiTerminalRender, GapSplitsRunsButRenditionIsSentOnce) {
  AnsiTerminal terminal;
  for (const uint64_t column : {0u, 1u, 3u}) {
    terminal.SetCell(0, column, Cell{"x", Red()});
  }
  // Columns 0 and 1 form one run and the gap at 2 starts another. The second run needs only a
  // cursor move, since the style is unchanged. SetCell does not move the cursor, so it ends at (0,
  // 0).
  EXPECT_EQ(terminal.Render(), kPrologue + Pos(0, 0) + "\033[0m\033[31m" + "xx" + Pos(0, 3) + "x" +
                                   Epilogue(0, 0, 0, 0));
}

TEST(AnsiTerminalRender, DefaultRunAfterColouredRunOnlyResets) {
  AnsiTerminal terminal;
  terminal.SetCell(2, 5, Cell{"r", Red()});
  terminal.SetCell(2, 6, Cell{"d", Style{}});
  terminal.SetCell(4, 0, Cell{"e", Style{}});
  terminal.SetCursorPosition(7, 9);
  terminal.pen = Red();
  // The default cell after the red one gets a bare reset. The run at (4, 0) gets no SGR because
  // the style is already default. The red pen appears only in the epilogue.
  EXPECT_EQ(terminal.Render(), kPrologue + Pos(2, 5) + "\033[0m\033[31mr" + Pos(2, 6) + "\033[0m" +
                                   "d" + Pos(4, 0) + "e" + Epilogue(0, 0, 7, 9, Red()));
}

struct SgrCase {
  const char* name;
  Style style;
  std::string expected;
};

Style Make(bool bold, bool italic, bool underline, bool reverse, Color fg, Color bg) {
  Style style;
  style.bold = bold;
  style.italic = italic;
  style.underline = underline;
  style.reverse = reverse;
  style.foreground = fg;
  style.background = bg;
  return style;
}

class SgrTest : public ::testing::TestWithParam<SgrCase> {};

TEST_P(SgrTest, BuildsTheSequence) {
  EXPECT_EQ(AnsiTerminal::BuildSgrSequence(GetParam().style), GetParam().expected);
}

// The expected strings show the order: the flags as 1;3;4;7, then foreground, then background.
// Bright basic colours use 90 and 100. Indexed and RGB values pass through unchanged, including
// 300 and -2. An unknown ColorKind of 9 gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Styles, SgrTest,
    ::testing::Values(
        SgrCase{"Default", Style{}, ""},
        SgrCase{
            "BoldRedOnBlue",
            Make(true, false, false, false, Color::MakeBasic(1, false), Color::MakeBasic(4, false)),
            "\033[1;31;44m"},
        SgrCase{"AllFlags", Make(true, true, true, true, {}, {}), "\033[1;3;4;7m"},
        SgrCase{
            "Bright",
            Make(false, false, false, false, Color::MakeBasic(7, true), Color::MakeBasic(0, true)),
            "\033[97;100m"},
        SgrCase{"IndexedUnclamped",
                Make(false, false, false, false, Color::MakeIndexed(300), Color::MakeIndexed(5)),
                "\033[38;5;300;48;5;5m"},
        SgrCase{"Rgb", Make(false, false, true, false, {}, Color::MakeRgb(1, -2, 300)),
                "\033[4;48;2;1;-2;300m"},
        SgrCase{"UnknownKindIsEmpty",
                Make(false, false, false, false,
                     Color{static_cast<AnsiTerminal::ColorKind>(9), 1, false, 0, 0, 0}, {}),
                ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(AnsiTerminalScreen, SetCellDropsOutsideAndErasesBlank) {
  AnsiTerminal terminal;
  // Row 2000 and column 4096 are each one past the limit. They are dropped without adding rows.
  terminal.SetCell(2000, 0, Cell{"x", Style{}});
  terminal.SetCell(0, 4096, Cell{"x", Style{}});
  EXPECT_EQ(terminal.rows.size(), 1u);
  EXPECT_TRUE(terminal.rows[0].empty());

  // Writing to row 1999 grows the row vector to 2000 entries.
  terminal.SetCell(1999, 4095, Cell{"x", Style{}});
  EXPECT_EQ(terminal.rows.size(), 2000u);
  EXPECT_EQ(terminal.rows[1999].at(4095).text, "x");
  terminal.SetCell(1999, 4095, Cell{" ", Red()});
  EXPECT_EQ(terminal.rows[1999].at(4095).style, Red()) << "a styled space is stored";
  terminal.SetCell(1999, 4095, Cell{});
  EXPECT_TRUE(terminal.rows[1999].empty()) << "a blank cell removes the entry";
}

TEST(AnsiTerminalScreen, PutTextStopsAtTheLastColumn) {
  AnsiTerminal terminal;
  // At column 4095 writing does not advance the cursor, so the next character overwrites the same
  // cell.
  terminal.SetCursorPosition(3, 4095);
  terminal.PutText("a");
  EXPECT_EQ(terminal.cursorColumn, 4095u);
  terminal.PutText("b");
  EXPECT_EQ(terminal.cursorColumn, 4095u);
  ASSERT_EQ(terminal.rows[3].size(), 1u);
  EXPECT_EQ(terminal.rows[3].at(4095).text, "b");
}

TEST(AnsiTerminalScreen, PutTextClampsAStrayCursor) {
  AnsiTerminal terminal;
  // Fields are set past the limits directly. PutText clamps them to (1999, 4095) before writing
  // and adds rows up to 2000.
  terminal.cursorRow = 5000;
  terminal.cursorColumn = 99999;
  terminal.PutText("z");
  EXPECT_EQ(terminal.cursorRow, 1999u);
  EXPECT_EQ(terminal.cursorColumn, 4095u);
  EXPECT_EQ(terminal.rows.size(), 2000u);
  EXPECT_EQ(terminal.rows[1999].at(4095).text, "z");
}

TEST(AnsiTerminalScreen, LineFeedScrollsAtTheLastRow) {
  AnsiTerminal terminal;
  terminal.SetCell(0, 0, Cell{"0", Style{}});
  terminal.SetCell(1, 0, Cell{"1", Style{}});
  terminal.SetCell(1999, 0, Cell{"L", Style{}});
  terminal.SetCursorPosition(1999, 7);
  terminal.savedRow = 1;
  terminal.savedColumn = 3;
  // At the last row the top row is dropped and the rest shift up one, keeping 2000 rows. The
  // column returns to 0 and the saved row drops from 1 to 0.
  terminal.LineFeed();
  EXPECT_EQ(terminal.rows.size(), 2000u);
  EXPECT_EQ(terminal.rows[0].at(0).text, "1");
  EXPECT_EQ(terminal.rows[1998].at(0).text, "L");
  EXPECT_TRUE(terminal.rows[1999].empty());
  EXPECT_EQ(terminal.cursorRow, 1999u);
  EXPECT_EQ(terminal.cursorColumn, 0u);
  EXPECT_EQ(terminal.savedRow, 0u);
  EXPECT_EQ(terminal.savedColumn, 3u);
  // Row 0 held the former row 1, which was empty, so a second shift leaves it empty.
  terminal.LineFeed();
  EXPECT_EQ(terminal.savedRow, 0u) << "the saved row does not go below 0";
  EXPECT_TRUE(terminal.rows[0].empty());
}

TEST(AnsiTerminalScreen, LineFeedBelowTheLastRowAddsARow) {
  AnsiTerminal terminal;
  terminal.SetColumn(9);
  terminal.LineFeed();
  EXPECT_EQ(terminal.cursorRow, 1u);
  EXPECT_EQ(terminal.cursorColumn, 0u);
  EXPECT_EQ(terminal.rows.size(), 2u);
}

struct TabCase {
  uint64_t from;
  uint64_t first;
  uint64_t last;  // columns written, inclusive; first > last: none
  uint64_t cursor;
};

TEST(AnsiTerminalScreen, TabWritesPenBlanksToTheNextStop) {
  // Stops are every 8 columns. From 5 the tab writes columns 5 to 7 and lands on 8. From 4094 it
  // writes only 4094. From 4095 it writes nothing and stays, which {4095, 1, 0} encodes as first >
  // last.
  for (const TabCase& c : {TabCase{5, 5, 7, 8}, TabCase{8, 8, 15, 16}, TabCase{0, 0, 7, 8},
                           TabCase{4094, 4094, 4094, 4095}, TabCase{4095, 1, 0, 4095}}) {
    AnsiTerminal terminal;
    terminal.pen = Red();
    terminal.SetCursorPosition(0, c.from);
    terminal.Tab();
    EXPECT_EQ(terminal.cursorColumn, c.cursor) << c.from;
    const size_t written = c.first > c.last ? 0 : c.last - c.first + 1;
    ASSERT_EQ(terminal.rows[0].size(), written) << c.from;
    if (written > 0) {
      EXPECT_EQ(terminal.rows[0].begin()->first, static_cast<int64_t>(c.first));
      EXPECT_EQ(terminal.rows[0].rbegin()->first, static_cast<int64_t>(c.last));
    }
  }
  // With the default pen a tab erases what it passes over.
  AnsiTerminal terminal;
  terminal.SetCell(0, 2, Cell{"x", Style{}});
  terminal.Tab();
  // The blank cells a tab writes with the default pen remove stored cells, as SetCell does with a
  // blank.
  EXPECT_TRUE(terminal.rows[0].empty());
}

class EraseTest : public ::testing::Test {
 protected:
  // Rows 0 to 3 with cells at columns 0 to 9; cursor at (1, 4).
  void SetUp() override {
    for (uint64_t row = 0; row < 4; ++row) {
      for (uint64_t column = 0; column < 10; ++column) {
        terminal.SetCell(row, column, Cell{"x", Style{}});
      }
    }
    terminal.SetCursorPosition(1, 4);
  }
  // Cells per row, in row order. The fixture starts at {10, 10, 10, 10}.
  std::vector<size_t> Counts() const {
    std::vector<size_t> counts;
    for (const auto& row : terminal.rows) counts.push_back(row.size());
    return counts;
  }
  AnsiTerminal terminal;
};

TEST_F(EraseTest, InLineModes) {
  terminal.EraseInLine(0);
  // Mode 0 clears from the cursor to the line end, so row 1 keeps columns 0 to 3. The unknown mode
  // 7 changes nothing.
  EXPECT_EQ(Counts(), (std::vector<size_t>{10, 4, 10, 10}));
  terminal.EraseInLine(7);
  EXPECT_EQ(Counts(), (std::vector<size_t>{10, 4, 10, 10}));
  terminal.SetCursorPosition(2, 4);
  // Mode 1 clears from the line start through the cursor, so columns 0 to 4 go and 5 to 9 remain.
  terminal.EraseInLine(1);
  EXPECT_EQ(Counts(), (std::vector<size_t>{10, 4, 5, 10}));
  EXPECT_EQ(terminal.rows[2].begin()->first, 5);
  terminal.EraseInLine(2);
  EXPECT_EQ(Counts(), (std::vector<size_t>{10, 4, 0, 10}));
}

TEST_F(EraseTest, InLineModeOneStoresPenBlanks) {
  Style redBackground;
  redBackground.background = Color::MakeBasic(1, false);
  terminal.pen = redBackground;
  // A non-default pen makes mode 1 store pen blanks in columns 0 to 4 instead of removing them, so
  // the count stays 10.
  terminal.EraseInLine(1);
  ASSERT_EQ(terminal.rows[1].size(), 10u);
  for (int64_t column = 0; column <= 4; ++column) {
    EXPECT_EQ(terminal.rows[1].at(column), (Cell{" ", redBackground})) << column;
  }
  EXPECT_EQ(terminal.rows[1].at(5).text, "x");
}

TEST_F(EraseTest, InDisplayModes) {
  // From (1, 4), mode 0 leaves 4 cells in row 1 and clears rows 2 and 3 entirely.
  terminal.EraseInDisplay(0);
  EXPECT_EQ(Counts(), (std::vector<size_t>{10, 4, 0, 0}));
  terminal.SetCursorPosition(2, 0);
  for (uint64_t column = 0; column < 10; ++column) terminal.SetCell(2, column, Cell{"y", {}});
  terminal.SetCursorPosition(2, 3);
  // From (2, 3), mode 1 clears rows 0 and 1 and columns 0 to 3 of row 2, leaving 6 cells. The
  // unknown mode 9 changes nothing.
  terminal.EraseInDisplay(1);
  EXPECT_EQ(Counts(), (std::vector<size_t>{0, 0, 6, 0}));
  terminal.EraseInDisplay(9);
  EXPECT_EQ(Counts(), (std::vector<size_t>{0, 0, 6, 0}));
}

TEST_F(EraseTest, ClearScreenKeepsCursorAndRowsComeBack) {
  terminal.savedRow = 3;
  // Mode 2 shrinks the screen to one empty row but keeps the cursor and the saved position. A
  // later write at row 500 grows the rows back to 501.
  terminal.EraseInDisplay(2);
  EXPECT_EQ(terminal.rows.size(), 1u);
  EXPECT_TRUE(terminal.rows[0].empty());
  EXPECT_EQ(terminal.cursorRow, 1u);
  EXPECT_EQ(terminal.cursorColumn, 4u);
  EXPECT_EQ(terminal.savedRow, 3u);
  terminal.SetCell(500, 0, Cell{"x", {}});
  EXPECT_EQ(terminal.rows.size(), 501u);
  terminal.EraseInDisplay(3);
  EXPECT_EQ(terminal.rows.size(), 1u);
  terminal.ClearScreenAndHome();
  EXPECT_EQ(terminal.cursorRow, 0u);
  EXPECT_EQ(terminal.cursorColumn, 0u);
}

TEST(AnsiTerminalScreen, CursorOperationsSaturate) {
  AnsiTerminal terminal;
  // Moves saturate at both ends. Moving down also grows the rows to 2000, and the INT32 extremes
  // do not overflow the column.
  terminal.MoveRows(-5);
  EXPECT_EQ(terminal.cursorRow, 0u);
  terminal.MoveRows(5000);
  EXPECT_EQ(terminal.cursorRow, 1999u);
  EXPECT_EQ(terminal.rows.size(), 2000u);
  terminal.MoveColumns(INT32_MAX);
  EXPECT_EQ(terminal.cursorColumn, 4095u);
  terminal.MoveColumns(INT32_MIN);
  EXPECT_EQ(terminal.cursorColumn, 0u);
  terminal.SetCursorPosition(UINT64_MAX, UINT64_MAX);
  EXPECT_EQ(terminal.cursorRow, 1999u);
  EXPECT_EQ(terminal.cursorColumn, 4095u);
  // Saves (1999, 4095). The later SetRow and SetColumn calls do not affect what RestoreCursor
  // brings back.
  terminal.SaveCursor();
  terminal.SetRow(3);
  terminal.SetColumn(UINT64_MAX);
  EXPECT_EQ(terminal.cursorRow, 3u);
  EXPECT_EQ(terminal.cursorColumn, 4095u);
  terminal.SetColumn(2);
  terminal.RestoreCursor();
  EXPECT_EQ(terminal.cursorRow, 1999u);
  EXPECT_EQ(terminal.cursorColumn, 4095u);
}

TEST(AnsiTerminalScreen, ForEachRunReportsRunsAndTexts) {
  AnsiTerminal terminal;
  terminal.SetCell(0, 0, Cell{"a", {}});
  terminal.SetCell(0, 1, Cell{"\xC3\xA9", {}});
  terminal.SetCell(0, 2, Cell{"c", Red()});
  terminal.SetCell(3, 7, Cell{"d", Red()});
  std::string log;
  // The first callback reports each run's row, start column, cell count and style. The second
  // receives each cell's text. The cell count counts cells, not bytes, so the two-byte cell makes
  // the first run 2. A style change and a new row each start a new run.
  terminal.ForEachRun(
      {[&](uint64_t row, int64_t column, size_t cells, const Style& style) {
         log.append("[").append(std::to_string(row)).append(",");
         log.append(std::to_string(column)).append(",").append(std::to_string(cells));
         log.append(style.IsDefault() ? ",d]" : ",s]");
       },
       [&](std::string_view text) { log += text; }});
  EXPECT_EQ(log, "[0,0,2,d]a\xC3\xA9[0,2,1,s]c[3,7,1,s]d");
}

}  // namespace
