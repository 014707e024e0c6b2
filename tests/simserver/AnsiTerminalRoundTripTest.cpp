// Properties over generated display texts: feeding a text in two fragments, cut at any byte, gives
// the same terminal as feeding it whole; rendering a screen and feeding the result to a fresh
// terminal rebuilds the same screen; the 2000 x 4096 bounds always hold.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "pyx/simserver/AnsiTerminal.h"

namespace {

using pyx::AnsiTerminal;

// What a viewer sees: the non-empty rows, the cursor, the saved position and the pen.
struct Screen {
  // Keyed by row index and holding only non-empty rows, so two terminals that differ only in how
  // many trailing empty rows they keep still compare equal.
  std::map<size_t, AnsiTerminal::Row> rows;
  uint64_t cursorRow = 0;
  uint64_t cursorColumn = 0;
  uint64_t savedRow = 0;
  uint64_t savedColumn = 0;
  AnsiTerminal::Style pen;
  bool operator==(const Screen&) const = default;
};

// Leaves out parser state, escape buffer and pending UTF-8 bytes. Tests that need those compare
// them directly.
Screen ScreenOf(const AnsiTerminal& terminal) {
  Screen screen;
  for (size_t row = 0; row < terminal.rows.size(); ++row) {
    if (!terminal.rows[row].empty()) screen.rows[row] = terminal.rows[row];
  }
  screen.cursorRow = terminal.cursorRow;
  screen.cursorColumn = terminal.cursorColumn;
  screen.savedRow = terminal.savedRow;
  screen.savedColumn = terminal.savedColumn;
  screen.pen = terminal.pen;
  return screen;
}

// ASSERT_* inside this void helper returns only from the helper, so a failing check stops the
// remaining checks here but not the calling test.
void ExpectWithinBounds(const AnsiTerminal& terminal) {
  ASSERT_FALSE(terminal.rows.empty());
  ASSERT_LE(terminal.rows.size(), AnsiTerminal::kMaxRows);
  ASSERT_LE(terminal.cursorRow, AnsiTerminal::kLastRow);
  ASSERT_LE(terminal.cursorColumn, AnsiTerminal::kLastColumn);
  ASSERT_LE(terminal.savedRow, AnsiTerminal::kLastRow);
  ASSERT_LE(terminal.savedColumn, AnsiTerminal::kLastColumn);
  ASSERT_LE(terminal.escapeBuffer.size(), AnsiTerminal::kMaxEscapeBytes);
  ASSERT_LT(terminal.pendingUtf8.size(), 4u);
  for (const auto& row : terminal.rows) {
    if (row.empty()) continue;
    // Column keys are signed, so the lower bound of 0 is a real check.
    ASSERT_GE(row.begin()->first, 0);
    ASSERT_LE(row.rbegin()->first, static_cast<int64_t>(AnsiTerminal::kLastColumn));
    for (const auto& [column, cell] : row) {
      ASSERT_FALSE(cell.IsBlank()) << "blank cells are not stored";
    }
  }
}

// Builds display texts from the fragments a robot program writes, plus malformed input.
class TextGenerator {
 public:
  // A fixed seed makes every run generate the same texts, so a failure reported by round and cut
  // can be reproduced.
  explicit TextGenerator(uint32_t start) : rng_(start) {}

  std::string Make(size_t fragments) {
    std::string text;
    for (size_t i = 0; i < fragments; ++i) AppendFragment(text);
    return text;
  }

 private:
  // Returns a value in [0, n). n must be non-zero.
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  std::string Num(uint32_t n) { return std::to_string(Below(n)); }
  // Mostly small positions, sometimes beyond the screen.
  std::string Position() {
    // Cases 0 to 2 each come up one time in ten: values around 2000, around 4096 and a huge
    // number. The rest are 0 to 23.
    switch (Below(10)) {
      case 0:
        return std::to_string(1990 + Below(20));
      case 1:
        return std::to_string(4090 + Below(10));
      case 2:
        return "99999999";
      default:
        return Num(24);
    }
  }

  void AppendFragment(std::string& text) {
    static const char* const kUtf8[] = {
        "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC3",        "\xE2\x82", "\x80", "\xBF",
        "\xFF",     "\xC0\xAF",     "\xF4\x8F\xBF\xBF", "\xED\xA0\x80"};
    static const char* const kControls[] = {"\n", "\r", "\t", "\b", "\x07", "\x00", "\x7F"};
    // Below(16) picks one of 16 cases. Cases 0 to 3 share four sixteenths, so plain printable text
    // is the most common fragment.
    switch (Below(16)) {
      case 0:
      case 1:
      case 2:
      case 3: {
        const uint32_t n = 1 + Below(8);
        // 0x20 + Below(0x5F) spans 0x20 to 0x7E, the printable ASCII range.
        for (uint32_t i = 0; i < n; ++i) text += static_cast<char>(0x20 + Below(0x5F));
        break;
      }
      case 4:
        text += kUtf8[Below(std::size(kUtf8))];
        break;
      case 5:
        // The count of 1 takes exactly one byte from the entry, so the "\x00" entry appends a NUL
        // byte instead of nothing.
        text += std::string(kControls[Below(std::size(kControls))], 1);
        break;
      case 6: {  // rendition
        static const char* const kCodes[] = {"0",     "1",     "3",     "4",    "7",  "22",
                                             "23",    "24",    "27",    "39",   "49", "",
                                             "38;5;", "48;5;", "38;2;", "48;2;"};
        text += "\033[";
        const uint32_t n = 1 + Below(3);
        for (uint32_t i = 0; i < n; ++i) {
          if (i > 0) text += ';';
          switch (Below(5)) {
            case 0:
              text += std::to_string(30 + Below(8));
              break;
            case 1:
              text += std::to_string(40 + Below(8));
              break;
            case 2:
              text += std::to_string(90 + Below(8));
              break;
            case 3:
              text += std::to_string(100 + Below(8));
              break;
            default: {
              const std::string code = kCodes[Below(std::size(kCodes))];
              text += code;
              // Num(300) yields indexes up to 299, past the 0 to 255 range. The SGR test shows
              // such values are kept unclamped.
              if (code == "38;5;" || code == "48;5;") text += Num(300);
              if (code == "38;2;" || code == "48;2;")
                text += Num(256) + ";" + Num(256) + ";" + Num(256);
              break;
            }
          }
        }
        text += 'm';
        break;
      }
      case 7:
        text += "\033[" + Position() + ";" + Position() + (Below(2) ? "H" : "f");
        break;
      case 8: {
        static const char kMoves[] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'd'};
        // In one draw out of four the count is left empty, exercising the default count.
        text += "\033[" + (Below(4) == 0 ? std::string() : Num(12)) + kMoves[Below(8)];
        break;
      }
      case 9:
        text += "\033[" + Num(4) + (Below(2) ? "K" : "J");
        break;
      case 10: {
        static const char* const kSaves[] = {"\033[s", "\033[u", "\0337", "\0338"};
        text += kSaves[Below(4)];
        break;
      }
      case 11:
        // An OSC sequence ended by BEL or by ESC backslash, which the terminal must consume
        // without drawing.
        text += Below(2) ? "\033]0;title\x07" : "\033]2;x\033\\";
        break;
      case 12:
        if (Below(8) == 0) text += "\033c";
        break;
      case 13: {  // odd sequences: private modes, intermediates, unknown finals, stray escapes
        static const char* const kOdd[] = {"\033[?25l", "\033(B", "\033[1;2 q", "\033[>c",
                                           "\033[3@",   "\033",   "\033[",      "\033[12;"};
        text += kOdd[Below(std::size(kOdd))];
        break;
      }
      case 14:  // many line feeds: scrolling at the last row
        if (Below(6) == 0) text += "\033[1999;1H" + std::string(1 + Below(3), '\n') + "z";
        break;
      default:
        text += "\033[" + Num(3) + "G";
        break;
    }
  }

  std::mt19937 rng_;
};

// Each of the 60 texts is cut at every byte offset from 0 to its length inclusive, so one half is
// empty at the two ends. Parser state, escape buffer and pending UTF-8 bytes are compared as well
// as the screen, so a cut inside an escape sequence or a multi-byte character must carry over
// exactly.
TEST(AnsiTerminalProperties, SplitFeedEqualsWholeFeed) {
  TextGenerator generator(4242);
  for (int round = 0; round < 60; ++round) {
    const std::string text = generator.Make(40);
    AnsiTerminal whole;
    whole.Feed(text);
    ExpectWithinBounds(whole);
    const Screen expected = ScreenOf(whole);
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      AnsiTerminal split;
      split.Feed(std::string_view(text).substr(0, cut));
      ExpectWithinBounds(split);
      split.Feed(std::string_view(text).substr(cut));
      ASSERT_EQ(ScreenOf(split), expected) << "round " << round << ", cut at byte " << cut;
      ASSERT_EQ(split.parserState, whole.parserState);
      ASSERT_EQ(split.escapeBuffer, whole.escapeBuffer);
      ASSERT_EQ(split.pendingUtf8, whole.pendingUtf8);
    }
  }
}

// The second Render must reproduce the first byte for byte, so the output of Render is a fixed
// point: rendering a rebuilt screen gives the same text again.
TEST(AnsiTerminalProperties, RenderRebuildsTheScreen) {
  TextGenerator generator(777);
  for (int round = 0; round < 400; ++round) {
    const std::string text = generator.Make(60);
    AnsiTerminal original;
    original.Feed(text);
    ExpectWithinBounds(original);
    const std::string rendered = original.Render();

    AnsiTerminal rebuilt;
    rebuilt.Feed(rendered);
    ExpectWithinBounds(rebuilt);
    ASSERT_EQ(ScreenOf(rebuilt), ScreenOf(original)) << "round " << round;
    ASSERT_EQ(rebuilt.Render(), rendered);
  }
}

// A lone lead byte followed by a cell that holds a continuation byte must not merge into one
// character on the receiving side.
TEST(AnsiTerminalProperties, LoneLeadBeforeContinuationStaysTwoCells) {
  AnsiTerminal original;
  // x goes to column 0 and the lone 0xA9 byte to column 1. The carriage return goes back to column
  // 0, where the lone 0xC3 overwrites x, and the cursor-forward sequence ends it there. Rendering
  // puts the two cells side by side, which is the case being tested.
  original.Feed("x\xA9\r\xC3\033[C");
  ASSERT_EQ(original.rows[0].size(), 2u);
  EXPECT_EQ(original.rows[0].at(0).text, "\xC3");
  EXPECT_EQ(original.rows[0].at(1).text, "\xA9");
  AnsiTerminal rebuilt;
  rebuilt.Feed(original.Render());
  EXPECT_EQ(ScreenOf(rebuilt), ScreenOf(original));
}

TEST(AnsiTerminalProperties, BoundsHoldAtTheEdges) {
  AnsiTerminal terminal;
  // A background pen makes the blanks written by the erase and the tabs below stored cells rather
  // than removals.
  terminal.Feed("\033[41m");
  // Fill the last row and column from every direction, then scroll far past the bottom.
  terminal.Feed("\033[9999;9999HA\033[9999C\033[9999BB\033[1K\t\tC");
  terminal.Feed(std::string(2500, '\n'));
  // Twenty x's from a column near the right edge run past 4095. The later ones overwrite the last
  // column, so it ends holding x. The E and F moves then push the cursor down to the last row and
  // back up to row 0.
  terminal.Feed("\033[2000;4090H" + std::string(20, 'x') + "\033[9999E" + "\033[9999F");
  ExpectWithinBounds(terminal);
  EXPECT_EQ(terminal.rows.size(), AnsiTerminal::kMaxRows);
  ASSERT_FALSE(terminal.rows[1999].empty());
  EXPECT_EQ(terminal.rows[1999].rbegin()->first, 4095);
  EXPECT_EQ(terminal.rows[1999].at(4095).text, "x");
  EXPECT_EQ(terminal.cursorRow, 0u);
}

}  // namespace
