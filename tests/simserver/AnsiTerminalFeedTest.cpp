/*
 * Feeds byte strings into pyx::AnsiTerminal and checks the resulting screen model. The model holds
 * rows of cells keyed by column, the cursor and saved position, the current pen, and the parser
 * state, which persists between Feed calls. UTF-8 and escape sequences may be split across feeds,
 * and incomplete or broken sequences become single-byte cells. Parameterized cases cover text,
 * control bytes and CSI cursor, erase and save commands. Other tests cover clamping, parameter
 * parsing, colour selection, resets and the 128-byte CSI cap.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pyx/simserver/AnsiTerminal.h"

namespace {

using pyx::AnsiTerminal;
using Color = AnsiTerminal::Color;
using Style = AnsiTerminal::Style;

// The cell texts of one row, in column order, as "column:text" items.
std::vector<std::string> RowTexts(const AnsiTerminal& terminal, size_t row) {
  std::vector<std::string> out;
  // A row the terminal has not created yields an empty list, so a missing row compares equal to an
  // empty one.
  if (row >= terminal.rows.size()) return out;
  for (const auto& [column, cell] : terminal.rows[row]) {
    out.push_back(std::to_string(column) + ":" + cell.text);
  }
  return out;
}

using Texts = std::vector<std::string>;

TEST(AnsiTerminalFeed, Utf8SequenceSplitAcrossFeeds) {
  AnsiTerminal terminal;
  // A lone lead byte is held back until its sequence completes, and an empty Feed leaves it
  // waiting.
  terminal.Feed("\xC3");
  EXPECT_TRUE(terminal.rows[0].empty()) << "the lead byte waits";
  terminal.Feed("");
  terminal.Feed("\xA9");
  EXPECT_EQ(RowTexts(terminal, 0), (Texts{"0:\xC3\xA9"}));
  EXPECT_EQ(terminal.cursorColumn, 1u);

  // Four bytes, one per Feed.
  for (const char c : std::string("\xF0\x9F\x98\x80")) terminal.Feed(std::string(1, c));
  EXPECT_EQ(RowTexts(terminal, 0), (Texts{"0:\xC3\xA9", "1:\xF0\x9F\x98\x80"}));
}

TEST(AnsiTerminalFeed, CutLeadFollowedByOtherByteIsFlushedAlone) {
  AnsiTerminal terminal;
  // When the next byte cannot continue a pending sequence, each held byte becomes its own cell,
  // drawn with the pen in force at that moment. The ESC arrives before 31m is applied, so both
  // cells are default and only B is red.
  terminal.Feed("\xC3");
  terminal.Feed("A");
  EXPECT_EQ(RowTexts(terminal, 0), (Texts{"0:\xC3", "1:A"}));

  AnsiTerminal three;
  three.Feed("\xE2\x82");
  three.Feed("\033[31mB");
  EXPECT_EQ(RowTexts(three, 0), (Texts{"0:\xE2", "1:\x82", "2:B"}));
  EXPECT_EQ(three.rows[0].at(2).style.foreground, Color::MakeBasic(1, false));
  EXPECT_TRUE(three.rows[0].at(0).style.IsDefault()) << "flushed with the pen of that time";
}

struct FeedCase {
  const char* name;
  std::string text;
  Texts row0;
  uint64_t cursorRow;
  uint64_t cursorColumn;
};

class FeedTextTest : public ::testing::TestWithParam<FeedCase> {};

// An ESC, a control byte or a non-ASCII byte abandons an unfinished CSI and is then handled as
// itself. A line feed still moves to row 1, and a UTF-8 lead byte is written as its own cell.
TEST_P(FeedTextTest, ProducesTheCells) {
  const FeedCase& c = GetParam();
  AnsiTerminal terminal;
  terminal.Feed(c.text);
  EXPECT_EQ(RowTexts(terminal, 0), c.row0);
  EXPECT_EQ(terminal.cursorRow, c.cursorRow);
  EXPECT_EQ(terminal.cursorColumn, c.cursorColumn);
  EXPECT_EQ(terminal.parserState, AnsiTerminal::ParserState::Ground);
}

// BackspaceAndReturn: abc leaves the cursor at 3, and two backspaces move it to 1, where X
// overwrites b. The return lets Y overwrite a, leaving column 1. CSI positions are one-based, so
// 1;5H lands on column 4 and 7G on column 6, while 0G acts as 1G. K erases from the cursor to the
// end, 1K from the start through the cursor, and 2K the whole line without moving the cursor.
INSTANTIATE_TEST_SUITE_P(
    Texts, FeedTextTest,
    ::testing::Values(
        FeedCase{"LoneFF", "\xFF", {"0:\xFF"}, 0, 1},
        FeedCase{"LoneContinuation", "\x80", {"0:\x80"}, 0, 1},
        FeedCase{"C0AndC1LeadsAreSingle", "\xC0\xC1\xF5", {"0:\xC0", "1:\xC1", "2:\xF5"}, 0, 3},
        FeedCase{"ThreeByteEuro", "\xE2\x82\xAC", {"0:\xE2\x82\xAC"}, 0, 1},
        FeedCase{"BrokenSequence", "\xE2\x41", {"0:\xE2", "1:A"}, 0, 2},
        FeedCase{"ControlBytesDropped",
                 "a\x01\x07\x0B\x0C\x7F"
                 "b",
                 {"0:a", "1:b"},
                 0,
                 2},
        FeedCase{"BackspaceAndReturn", "abc\b\bX\rY", {"0:Y", "1:X", "2:c"}, 0, 1},
        FeedCase{"BackspaceAtZero", "\bq", {"0:q"}, 0, 1},
        FeedCase{"LineFeed", "ab\ncd", {"0:a", "1:b"}, 1, 2},
        FeedCase{"TabToStop", "a\tb", {"0:a", "8:b"}, 0, 9},
        FeedCase{"EscParenDropsParenOnly", "\033(B", {"0:B"}, 0, 1},
        FeedCase{"PrivateModeIgnored", "\033[?25lZ", {"0:Z"}, 0, 1},
        FeedCase{"OscBell", "\033]0;title\x07Z", {"0:Z"}, 0, 1},
        FeedCase{"OscStringTerminator", "\033]2;t\033\\Z", {"0:Z"}, 0, 1},
        FeedCase{"CsiAbandonedByEscape", "\033[1\033[3CZ", {"3:Z"}, 0, 4},
        FeedCase{"CsiAbandonedByControl", "\033[5\nZ", {}, 1, 1},
        FeedCase{"Utf8AbortsCsi", "\033[2\xC3\xA9", {"0:\xC3", "1:\xA9"}, 0, 2},
        FeedCase{"CursorPosition", "\033[1;5HQ", {"4:Q"}, 0, 5},
        FeedCase{"ColumnAbsolute", "\033[7GQ\033[0GR", {"0:R", "6:Q"}, 0, 1},
        FeedCase{"ForwardBack", "\033[4C\033[2DQ", {"2:Q"}, 0, 3},
        FeedCase{"EraseLineDefaultMode", "abcd\033[3D\033[K", {"0:a"}, 0, 1},
        FeedCase{"EraseLineMode1", "abcd\033[2D\033[1K", {"3:d"}, 0, 2},
        FeedCase{"EraseLineMode2", "abcd\033[2K", {}, 0, 4},
        FeedCase{"NextLineAndPrevious", "\033[2EA\033[FB", {}, 1, 1},
        FeedCase{"SaveRestore", "ab\033[sxyz\033[uQ", {"0:a", "1:b", "2:Q", "3:y", "4:z"}, 0, 3},
        FeedCase{"EscSaveRestore", "ab\0337xyz\0338Q", {"0:a", "1:b", "2:Q", "3:y", "4:z"}, 0, 3},
        FeedCase{"UnknownFinalConsumed", "\033[3@Z\033[2LZ", {"0:Z", "1:Z"}, 0, 2}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(AnsiTerminalFeed, CursorPositionForms) {
  struct Case {
    const char* text;
    uint64_t row;
    uint64_t column;
  };
  // Row clamps to 1999 and column to 4095. Zero or missing parameters count as 1, an over-long
  // number is capped before clamping, and a leading > does not stop H from moving. rows grows so
  // the cursor row always exists.
  for (const Case& c :
       {Case{"\033[5;10H", 4, 9}, Case{"\033[H", 0, 0}, Case{"\033[0;0H", 0, 0},
        Case{"\033[3000;5000H", 1999, 4095}, Case{"\033[7H", 6, 0}, Case{"\033[7;0f", 6, 0},
        Case{"\033[;4H", 0, 3}, Case{"\033[99999999999;2H", 1999, 1}, Case{"\033[12d", 11, 0},
        Case{"\033[4000d", 1999, 0}, Case{"\033[5B\033[2A", 3, 0}, Case{"\033[>3;4H", 2, 3}}) {
    AnsiTerminal terminal;
    terminal.Feed(c.text);
    EXPECT_EQ(terminal.cursorRow, c.row) << c.text + 1;
    EXPECT_EQ(terminal.cursorColumn, c.column) << c.text + 1;
    EXPECT_GE(terminal.rows.size(), c.row + 1) << c.text + 1;
  }
}

TEST(AnsiTerminalFeed, ParseCsiParams) {
  using Params = std::vector<int32_t>;
  // Leading marker bytes are skipped. ;, :, <, = and space all separate parameters, an empty
  // parameter is 0, and a trailing separator adds a 0. Only the first seven digits of a number
  // count, so 123456789012 gives 1234567.
  EXPECT_EQ(AnsiTerminal::ParseCsiParams(""), Params{});
  EXPECT_EQ(AnsiTerminal::ParseCsiParams("?"), Params{});
  EXPECT_EQ(AnsiTerminal::ParseCsiParams(";"), (Params{0, 0}));
  EXPECT_EQ(AnsiTerminal::ParseCsiParams("?!>1;2"), (Params{1, 2}));
  EXPECT_EQ(AnsiTerminal::ParseCsiParams("38:2::1<4=5 6"), (Params{38, 2, 0, 1, 4, 5, 6}));
  EXPECT_EQ(AnsiTerminal::ParseCsiParams("1;"), (Params{1, 0}));
  EXPECT_EQ(AnsiTerminal::ParseCsiParams("123456789012"), (Params{1234567}));
  EXPECT_EQ(AnsiTerminal::ParseCsiParams("99999999999"), (Params{9999999}));
}

Style Pen(const char* text) {
  AnsiTerminal terminal;
  terminal.Feed(text);
  return terminal.pen;
}

TEST(AnsiTerminalFeed, SelectGraphicRendition) {
  Style boldRed;
  boldRed.bold = true;
  boldRed.foreground = Color::MakeBasic(1, false);
  EXPECT_EQ(Pen("\033[1;31m"), boldRed);
  EXPECT_TRUE(Pen("\033[1;31m\033[m").IsDefault());
  EXPECT_TRUE(Pen("\033[1;31m\033[0m").IsDefault());
  EXPECT_TRUE(Pen("\033[1;31m\033[;m").IsDefault());
  EXPECT_TRUE(Pen("\033[1;3;4;7m\033[22;23;24;27;39;49m\033[31;42m\033[39;49m").IsDefault());

  // With 5, a 38 or 48 takes one index, kept unclamped even at 300. With 2, it takes three
  // components. An incomplete form drops its selector, and what follows is read as ordinary codes,
  // so 38;2;1;4 gives bold and underline.
  EXPECT_EQ(Pen("\033[38;5;208m").foreground, Color::MakeIndexed(208));
  EXPECT_EQ(Pen("\033[48;5;300m").background, Color::MakeIndexed(300));
  EXPECT_TRUE(Pen("\033[38;5m").IsDefault());
  EXPECT_EQ(Pen("\033[38;2;1;2;3;48;2;4;5;6m").foreground, Color::MakeRgb(1, 2, 3));
  EXPECT_EQ(Pen("\033[38;2;1;2;3;48;2;4;5;6m").background, Color::MakeRgb(4, 5, 6));

  Style boldUnderline;
  boldUnderline.bold = true;
  boldUnderline.underline = true;
  EXPECT_EQ(Pen("\033[38;2;1;4m"), boldUnderline);

  EXPECT_EQ(Pen("\033[97;107m").foreground, Color::MakeBasic(7, true));
  EXPECT_EQ(Pen("\033[97;107m").background, Color::MakeBasic(7, true));
  EXPECT_EQ(Pen("\033[90;40m").background, Color::MakeBasic(0, false));
  EXPECT_TRUE(Pen("\033[5;38;48;98;108m").IsDefault()) << "unknown codes are ignored";
}

TEST(AnsiTerminalFeed, ClearOnProgramDisconnectKeepsPenAndSavedPosition) {
  AnsiTerminal terminal;
  // This sets a saved position of row 2, column 2 and a red background, then clears with 2J and H.
  // Only one empty row remains, but the pen and the saved position survive.
  terminal.Feed("\033[3;3H\033[s\033[41mline\nnext\033[10;10H");
  terminal.Feed("\033[2J\033[H");
  EXPECT_EQ(terminal.rows.size(), 1u);
  EXPECT_TRUE(terminal.rows[0].empty());
  EXPECT_EQ(terminal.cursorRow, 0u);
  EXPECT_EQ(terminal.cursorColumn, 0u);
  EXPECT_EQ(terminal.savedRow, 2u);
  EXPECT_EQ(terminal.savedColumn, 2u);
  EXPECT_EQ(terminal.pen.background, Color::MakeBasic(1, false));
}

TEST(AnsiTerminalFeed, EscCResetsScreenPenAndCursorNotSaved) {
  AnsiTerminal terminal;
  // ESC 7 saves row 4, column 4 before ESC c resets. The reset clears rows, cursor and pen but
  // leaves the saved position.
  terminal.Feed("\033[5;5H\0337\033[1;44mxyz\033c");
  EXPECT_EQ(terminal.rows.size(), 1u);
  EXPECT_TRUE(terminal.rows[0].empty());
  EXPECT_TRUE(terminal.pen.IsDefault());
  EXPECT_EQ(terminal.cursorRow, 0u);
  EXPECT_EQ(terminal.cursorColumn, 0u);
  EXPECT_EQ(terminal.savedRow, 4u);
  EXPECT_EQ(terminal.savedColumn, 4u);
}

TEST(AnsiTerminalFeed, LongCsiIsAbandoned) {
  AnsiTerminal terminal;
  // 128 parameter bytes are kept; the 129th abandons the sequence and is written as text.
  terminal.Feed("\033[" + std::string(128, '1') + "2m");
  EXPECT_EQ(RowTexts(terminal, 0), (Texts{"0:2", "1:m"}));
  EXPECT_TRUE(terminal.pen.IsDefault());

  AnsiTerminal exact;
  // 127 zeros plus 1 make exactly 128 parameter bytes, still within the cap, so the m applies
  // bold.
  exact.Feed("\033[" + std::string(127, '0') + "1m");
  EXPECT_TRUE(exact.pen.bold) << "128 parameter bytes still form a sequence";
  EXPECT_TRUE(exact.rows[0].empty());
}

TEST(AnsiTerminalFeed, SequencesContinueAcrossFeeds) {
  // The parser state and the partial CSI buffer carry over between Feed calls. ESC followed by a
  // backslash ends the OSC, and S at column 1 still has the red set by the split 31m.
  AnsiTerminal terminal;
  terminal.Feed("\033");
  EXPECT_EQ(terminal.parserState, AnsiTerminal::ParserState::Escape);
  terminal.Feed("[3");
  EXPECT_EQ(terminal.parserState, AnsiTerminal::ParserState::Csi);
  EXPECT_EQ(terminal.escapeBuffer, "3");
  terminal.Feed("1mR\033]");
  EXPECT_EQ(terminal.parserState, AnsiTerminal::ParserState::Osc);
  terminal.Feed("x\033");
  EXPECT_EQ(terminal.parserState, AnsiTerminal::ParserState::OscEscape);
  terminal.Feed("\\S");
  EXPECT_EQ(RowTexts(terminal, 0), (Texts{"0:R", "1:S"}));
  EXPECT_EQ(terminal.rows[0].at(1).style.foreground, Color::MakeBasic(1, false));
}

}  // namespace
