#pragma once

// The simulated server's copy of the robot program's character display: a sparse screen of
// styled cells, a cursor and a pen, fed with ANSI/VT text and rendered back into one ANSI text
// that rebuilds the screen on an empty terminal. No lock of its own: the owner serialises
// every call.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pyx {

class AnsiTerminal {
 public:
  // The screen is one 2000 x 4096 area; positions beyond it are clamped, cells dropped.
  static constexpr uint64_t kMaxRows = 2000;
  static constexpr uint64_t kMaxColumns = 4096;
  static constexpr uint64_t kLastRow = kMaxRows - 1;
  static constexpr uint64_t kLastColumn = kMaxColumns - 1;
  static constexpr uint64_t kTabWidth = 8;
  // Parameter bytes kept for one control sequence; one more abandons the sequence.
  static constexpr size_t kMaxEscapeBytes = 128;
  // A parameter grows by another digit only while below this, so none exceeds 9999999.
  static constexpr int32_t kCsiParamGrowthLimit = 1000000;
  // Rendition codes of the eight basic colours: base + colour index.
  static constexpr int32_t kBasicColors = 8;
  static constexpr int32_t kSgrForeground = 30;
  static constexpr int32_t kSgrBackground = 40;
  static constexpr int32_t kSgrBrightForeground = 90;
  static constexpr int32_t kSgrBrightBackground = 100;

  enum class ColorKind : int32_t { Default = 0, Basic = 1, Indexed = 2, Rgb = 3 };

  struct Color {
    ColorKind kind = ColorKind::Default;
    int32_t index = 0;  // basic colour 0-7 or palette index
    bool bright = false;
    int32_t red = 0;
    int32_t green = 0;
    int32_t blue = 0;

    static Color MakeBasic(int32_t basicIndex, bool isBright) {
      return {ColorKind::Basic, basicIndex, isBright, 0, 0, 0};
    }
    static Color MakeIndexed(int32_t paletteIndex) {
      return {ColorKind::Indexed, paletteIndex, false, 0, 0, 0};
    }
    static Color MakeRgb(int32_t r, int32_t g, int32_t b) {
      return {ColorKind::Rgb, 0, false, r, g, b};
    }
    bool operator==(const Color&) const = default;
  };

  struct Style {
    Color foreground;
    Color background;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool reverse = false;

    bool IsDefault() const { return *this == Style{}; }
    bool operator==(const Style&) const = default;
  };

  struct Cell {
    std::string text = " ";  // one byte, or every byte of one UTF-8 sequence
    Style style;

    bool IsBlank() const { return text == " " && style.IsDefault(); }
    bool operator==(const Cell&) const = default;
  };

  // Column to cell; blank cells are not stored.
  using Row = std::map<int64_t, Cell>;

  enum class ParserState : int32_t { Ground = 0, Escape = 1, Csi = 2, Osc = 3, OscEscape = 4 };

  // Reports the runs of the screen as Render cuts them: first the run, then each cell's text.
  struct RunVisitor {
    std::function<void(uint64_t row, int64_t firstColumn, size_t cells, const Style& style)> onRun;
    std::function<void(std::string_view text)> onCellText;
  };

  struct Utf8Check {
    size_t length = 0;  // bytes of a whole sequence, 0 when none starts here
    bool cut = false;   // the text ends inside the sequence
  };

  // One empty row, cursor and saved position (0, 0), default pen, interpreter in Ground.
  static std::unique_ptr<AnsiTerminal> Create();
  AnsiTerminal();
  ~AnsiTerminal();
  AnsiTerminal(const AnsiTerminal&) = delete;
  AnsiTerminal& operator=(const AnsiTerminal&) = delete;

  // Owner's operations.
  void Feed(std::string_view text);
  std::string Render() const;

  // Screen operations.
  void AddRow();
  void EnsureRow(uint64_t row);
  void SetCell(uint64_t row, uint64_t column, Cell cell);
  void PutText(std::string_view text);
  void SetCursorPosition(uint64_t row, uint64_t column);
  void SetRow(uint64_t row);
  void SetColumn(uint64_t column);
  void MoveRows(int32_t n);
  void MoveColumns(int32_t n);
  void SaveCursor();
  void RestoreCursor();
  void LineFeed();
  void Tab();
  void EraseInLine(int32_t mode);
  void EraseInDisplay(int32_t mode);
  void ClearScreen();
  void ClearScreenAndHome();
  static void AppendCursorPosition(std::string& out, uint64_t row, uint64_t column);
  static std::string BuildSgrSequence(const Style& style);
  static std::string ColorToSgr(const Color& color, bool foreground);
  void ForEachRun(const RunVisitor& visitor) const;

  // Interpreter operations.
  void HandleByte(uint8_t b);
  void HandleGroundByte(uint8_t b);
  void HandleEscapeByte(uint8_t b);
  void HandleCsiByte(uint8_t b);
  void HandleOscByte(uint8_t b);
  void HandleCsiSequence(uint8_t finalByte, std::string_view params);
  static std::vector<int32_t> ParseCsiParams(std::string_view text);
  static int32_t CsiParam(const std::vector<int32_t>& params, size_t index, int32_t fallback);
  void ApplySgr(const std::vector<int32_t>& params);
  static bool ParseExtendedColor(const std::vector<int32_t>& params, size_t& index, Color& color);
  static size_t Utf8SequenceLength(uint8_t lead);
  static Utf8Check CheckUtf8Sequence(std::string_view text, size_t position);
  void FlushPendingUtf8();
  size_t ContinuePendingUtf8(std::string_view text);
  void ResetParser();

  std::vector<Row> rows;
  Style pen;
  uint64_t cursorRow = 0;
  uint64_t cursorColumn = 0;
  uint64_t savedRow = 0;
  uint64_t savedColumn = 0;
  ParserState parserState = ParserState::Ground;
  std::string escapeBuffer;
  std::string pendingUtf8;

 private:
  void ClampCursor();
  // Walks the runs of every non-empty row: onRun(row, cells [first, last)) for each run.
  template <typename OnRun>
  void WalkRuns(OnRun&& onRun) const;
};

}  // namespace pyx
