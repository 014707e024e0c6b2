/*
 * Keeps an in-memory copy of a character screen: `rows` is a vector of sparse maps from column to
 * Cell, and each cell holds a text and the Style it was written with. Cursor moves and writes are
 * clamped to kLastRow and kLastColumn, and EnsureRow adds rows only as deep as the cursor has
 * reached, so `rows` never holds more than kLastRow + 1 entries. A line feed on the last row
 * scrolls by dropping the first row. Render turns the cells back into ANSI output that rebuilds
 * the screen, the saved cursor and the pen, and ForEachRun hands the same runs of cells to a
 * visitor.
 */
#include "pyx/simserver/AnsiTerminal.h"

#include <algorithm>

namespace pyx {
namespace {

// Clears the receiver's whole screen and homes its cursor, so each Render starts from a blank
// screen.
constexpr std::string_view kResetAndHome = "\033[2J\033[H";
constexpr std::string_view kResetRendition = "\033[0m";
constexpr std::string_view kSaveCursor = "\033[s";

// Matches bytes of the form 10xxxxxx.
bool IsContinuationByte(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

// Two neighbouring cells must not be sent as one byte stream when the first holds a lone UTF-8
// lead byte and the second starts with a continuation byte: a receiver would join them into
// one character. Such a pair is split into two runs, each with its own cursor position.
bool WouldJoin(const AnsiTerminal::Cell& previous, const AnsiTerminal::Cell& next) {
  return previous.text.size() == 1 &&
         AnsiTerminal::Utf8SequenceLength(static_cast<uint8_t>(previous.text[0])) > 1 &&
         !next.text.empty() && IsContinuationByte(next.text[0]);
}

}  // namespace

std::unique_ptr<AnsiTerminal> AnsiTerminal::Create() { return std::make_unique<AnsiTerminal>(); }

// Starts with one empty row so that rows[0] exists before anything is written.
AnsiTerminal::AnsiTerminal() : rows(1) {}

AnsiTerminal::~AnsiTerminal() = default;

// Handlers in AnsiTerminalFeed assign cursorColumn directly, so the cursor can sit out of range.
// Anything that indexes rows[cursorRow] calls this first, which also creates the row if it is
// missing.
void AnsiTerminal::ClampCursor() {
  cursorRow = std::min(cursorRow, kLastRow);
  cursorColumn = std::min(cursorColumn, kLastColumn);
  EnsureRow(cursorRow);
}

void AnsiTerminal::AddRow() { rows.emplace_back(); }

// Appends empty rows until `row` exists, capped at kLastRow. Example: with one row, row 3 adds
// three rows and size becomes 4.
void AnsiTerminal::EnsureRow(uint64_t row) {
  const uint64_t wanted = std::min(row, kLastRow) + 1;
  while (rows.size() < wanted) {
    AddRow();
  }
}

// Writes outside the screen are dropped without error. A cell for which IsBlank holds is removed
// rather than stored, so the maps keep only cells that Render has to send.
void AnsiTerminal::SetCell(uint64_t row, uint64_t column, Cell cell) {
  if (row > kLastRow || column > kLastColumn) {
    return;
  }
  EnsureRow(row);
  Row& cells = rows[row];
  const auto key = static_cast<int64_t>(column);
  if (cell.IsBlank()) {
    cells.erase(key);
  } else {
    cells.insert_or_assign(key, std::move(cell));
  }
}

// Stores the text as a single cell with the current pen. At the last column the cursor does not
// advance, so later text overwrites that cell instead of wrapping.
void AnsiTerminal::PutText(std::string_view text) {
  ClampCursor();
  SetCell(cursorRow, cursorColumn, Cell{std::string(text), pen});
  cursorColumn = std::min(cursorColumn + 1, kLastColumn);
}

void AnsiTerminal::SetCursorPosition(uint64_t row, uint64_t column) {
  cursorRow = std::min(row, kLastRow);
  cursorColumn = std::min(column, kLastColumn);
  EnsureRow(cursorRow);
}

void AnsiTerminal::SetRow(uint64_t row) {
  cursorRow = std::min(row, kLastRow);
  EnsureRow(cursorRow);
}

void AnsiTerminal::SetColumn(uint64_t column) { cursorColumn = std::min(column, kLastColumn); }

// Adds the offset in signed 64-bit arithmetic before clamping, so a move above the top stops at 0.
// Example: row 2 and n = -5 give -3, which clamps to 0.
void AnsiTerminal::MoveRows(int32_t n) {
  const int64_t target = static_cast<int64_t>(std::min(cursorRow, kLastRow)) + n;
  cursorRow = static_cast<uint64_t>(std::clamp<int64_t>(target, 0, kLastRow));
  EnsureRow(cursorRow);
}

void AnsiTerminal::MoveColumns(int32_t n) {
  const int64_t target = static_cast<int64_t>(std::min(cursorColumn, kLastColumn)) + n;
  cursorColumn = static_cast<uint64_t>(std::clamp<int64_t>(target, 0, kLastColumn));
}

// Clamps first so the saved position always lies on the screen.
void AnsiTerminal::SaveCursor() {
  ClampCursor();
  savedRow = cursorRow;
  savedColumn = cursorColumn;
}

void AnsiTerminal::RestoreCursor() {
  cursorRow = std::min(savedRow, kLastRow);
  cursorColumn = std::min(savedColumn, kLastColumn);
  EnsureRow(cursorRow);
}

void AnsiTerminal::LineFeed() {
  if (cursorRow < kLastRow) {
    ++cursorRow;
    EnsureRow(cursorRow);
  } else {
    // Scroll: every row moves up by one and an empty row takes the bottom.
    rows.erase(rows.begin());
    AddRow();
    cursorRow = kLastRow;
    // The saved row moves up with the scrolled text so a restore returns to the same line. A save
    // on row 0 stays at 0.
    savedRow = savedRow > 0 ? savedRow - 1 : 0;
  }
  cursorColumn = 0;
}

void AnsiTerminal::Tab() {
  ClampCursor();
  // Finds the next multiple of kTabWidth, capped at the last column, and fills the gap with space
  // cells in the pen's style. Example: with a width of 8, column 5 gives stop 8 and three spaces.
  // Each PutText advances by one while the cursor is below stop, so the loop ends.
  const uint64_t stop = std::min(cursorColumn / kTabWidth * kTabWidth + kTabWidth, kLastColumn);
  while (cursorColumn < stop) {
    PutText(" ");
  }
}

// Mode 0 removes the cells from the cursor to the end of the row. Mode 1 overwrites columns 0
// through the cursor with spaces in the pen's style. Mode 2 empties the row, and other modes do
// nothing.
void AnsiTerminal::EraseInLine(int32_t mode) {
  ClampCursor();
  Row& cells = rows[cursorRow];
  switch (mode) {
    case 0:
      cells.erase(cells.lower_bound(static_cast<int64_t>(cursorColumn)), cells.end());
      break;
    case 1:
      for (uint64_t column = 0; column <= cursorColumn; ++column) {
        SetCell(cursorRow, column, Cell{" ", pen});
      }
      break;
    case 2:
      cells.clear();
      break;
    default:
      break;
  }
}

// Modes 0 and 1 empty the rows below or above the cursor and keep them as entries. Modes 2 and 3
// clear everything but leave the cursor where it is.
void AnsiTerminal::EraseInDisplay(int32_t mode) {
  ClampCursor();
  switch (mode) {
    case 0:
      EraseInLine(0);
      for (uint64_t row = cursorRow + 1; row < rows.size(); ++row) {
        rows[row].clear();
      }
      break;
    case 1:
      for (uint64_t row = 0; row < cursorRow && row < rows.size(); ++row) {
        rows[row].clear();
      }
      EraseInLine(1);
      break;
    case 2:
    case 3:
      ClearScreen();
      break;
    default:
      break;
  }
}

// Frees the row storage and keeps one empty row so `rows` is never empty. The cursor is left in
// place, and a later EnsureRow recreates its row.
void AnsiTerminal::ClearScreen() {
  rows.clear();
  rows.shrink_to_fit();
  AddRow();
}

void AnsiTerminal::ClearScreenAndHome() {
  ClearScreen();
  cursorRow = 0;
  cursorColumn = 0;
}

// Converts 0-based positions into the 1-based cursor-position sequence. Example: row 0, column 4
// produces "\033[1;5H".
void AnsiTerminal::AppendCursorPosition(std::string& out, uint64_t row, uint64_t column) {
  out += "\033[";
  out += std::to_string(row + 1);
  out += ';';
  out += std::to_string(column + 1);
  out += 'H';
}

// A Basic color is its base code plus its index. Indexed and Rgb colors use the 38/48 extended
// forms, and Default yields an empty string, which BuildSgrSequence skips.
std::string AnsiTerminal::ColorToSgr(const Color& color, bool foreground) {
  switch (color.kind) {
    case ColorKind::Basic: {
      const int32_t base = color.bright ? (foreground ? kSgrBrightForeground : kSgrBrightBackground)
                                        : (foreground ? kSgrForeground : kSgrBackground);
      // Widened so that an out-of-range stored index cannot overflow.
      return std::to_string(int64_t{base} + color.index);
    }
    case ColorKind::Indexed:
      return (foreground ? "38;5;" : "48;5;") + std::to_string(color.index);
    case ColorKind::Rgb:
      return (foreground ? "38;2;" : "48;2;") + std::to_string(color.red) + ';' +
             std::to_string(color.green) + ';' + std::to_string(color.blue);
    case ColorKind::Default:
    default:
      return {};
  }
}

// Joins attribute codes and color codes with ';'. A default style returns an empty string, so no
// sequence is sent for it. Example: bold with indexed foreground 196 gives "\033[1;38;5;196m".
std::string AnsiTerminal::BuildSgrSequence(const Style& style) {
  std::string items;
  auto add = [&items](std::string_view item) {
    if (item.empty()) return;
    if (!items.empty()) items += ';';
    items += item;
  };
  if (style.bold) add("1");
  if (style.italic) add("3");
  if (style.underline) add("4");
  if (style.reverse) add("7");
  add(ColorToSgr(style.foreground, true));
  add(ColorToSgr(style.background, false));
  if (items.empty()) {
    return {};
  }
  return "\033[" + items + "m";
}

// Groups each row's cells into runs. A run continues only while the next key is exactly the
// previous column + 1, the style equals the first cell's style, and WouldJoin is false. A gap in
// the columns starts a new run because it needs a new cursor position. onRun receives the
// half-open range [first, it).
template <typename OnRun>
void AnsiTerminal::WalkRuns(OnRun&& onRun) const {
  for (uint64_t row = 0; row < rows.size(); ++row) {
    const Row& cells = rows[row];
    auto it = cells.begin();
    while (it != cells.end()) {
      const auto first = it;
      auto previous = it++;
      while (it != cells.end() && it->first == previous->first + 1 &&
             it->second.style == first->second.style && !WouldJoin(previous->second, it->second)) {
        previous = it++;
      }
      onRun(row, first, it);
    }
  }
}

// Each run gets its own cursor position. A style change is preceded by a rendition reset so that
// attributes of the earlier style do not carry over, and `emitted` starts as the default style to
// match the initial reset. The tail places and saves the saved cursor, then moves to the live
// cursor and sets the pen, so text sent afterwards continues as this model would.
std::string AnsiTerminal::Render() const {
  std::string out;
  out += kResetAndHome;
  out += kResetRendition;
  Style emitted;
  WalkRuns([&](uint64_t row, Row::const_iterator first, Row::const_iterator last) {
    AppendCursorPosition(out, row, static_cast<uint64_t>(first->first));
    const Style& style = first->second.style;
    if (style != emitted) {
      out += kResetRendition;
      out += BuildSgrSequence(style);
      emitted = style;
    }
    for (auto it = first; it != last; ++it) {
      out += it->second.text;
    }
  });
  out += kResetRendition;
  AppendCursorPosition(out, savedRow, savedColumn);
  out += kSaveCursor;
  AppendCursorPosition(out, cursorRow, cursorColumn);
  out += BuildSgrSequence(pen);
  return out;
}

// Either callback may be empty. onRun gets the row, the starting column, the cell count and the
// style, and onCellText is then called once per cell of that run.
void AnsiTerminal::ForEachRun(const RunVisitor& visitor) const {
  WalkRuns([&](uint64_t row, Row::const_iterator first, Row::const_iterator last) {
    if (visitor.onRun) {
      visitor.onRun(row, first->first, static_cast<size_t>(std::distance(first, last)),
                    first->second.style);
    }
    for (auto it = first; it != last; ++it) {
      if (visitor.onCellText) visitor.onCellText(it->second.text);
    }
  });
}

}  // namespace pyx
