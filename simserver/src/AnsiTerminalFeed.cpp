// The text interpreter of the display terminal: printable characters (a UTF-8 sequence is one
// cell), a few control characters, two-byte escapes, control sequences (CSI) for cursor
// movement, erasing, cursor saving and rendition, and skipped OSC strings. A text may end
// anywhere; the state continues with the next Feed.

#include <algorithm>

#include "pyx/simserver/AnsiTerminal.h"

namespace pyx {
namespace {

// Control bytes that the ground state acts on.
constexpr uint8_t kBackspace = 0x08;
constexpr uint8_t kTabByte = 0x09;
constexpr uint8_t kLineFeedByte = 0x0A;
constexpr uint8_t kCarriageReturn = 0x0D;
constexpr uint8_t kEscape = 0x1B;
constexpr uint8_t kBell = 0x07;
constexpr uint8_t kDelete = 0x7F;
constexpr uint8_t kFirstPrintable = 0x20;
constexpr uint8_t kFirstHighByte = 0x80;
// A byte from 0x40 to 0x7E ends a control sequence. Bytes from 0x20 to 0x3F are collected in
// escapeBuffer as its parameters.
constexpr uint8_t kFirstCsiFinal = 0x40;
constexpr uint8_t kLastCsiFinal = 0x7E;
constexpr uint8_t kFirstCsiParam = 0x20;
constexpr uint8_t kLastCsiParam = 0x3F;

bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Takes the byte by reference so the view points at the caller's byte, and it is valid only while
// that byte lives.
std::string_view ByteText(const uint8_t& b) { return {reinterpret_cast<const char*>(&b), 1}; }

}  // namespace

// Only lead bytes 0xC2–0xF4 give a length. ASCII, continuation bytes, 0xC0, 0xC1 and anything
// above 0xF4 give 0 and are never treated as the start of a sequence.
size_t AnsiTerminal::Utf8SequenceLength(uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Returns the full length when every continuation byte is present. It returns cut = true when the
// text ends before the sequence is complete, and {0, false} for a non-lead byte or when a
// non-continuation byte arrives too early.
AnsiTerminal::Utf8Check AnsiTerminal::CheckUtf8Sequence(std::string_view text, size_t position) {
  const size_t n = Utf8SequenceLength(static_cast<uint8_t>(text[position]));
  if (n == 0) return {0, false};
  for (size_t i = 1; i < n; ++i) {
    if (position + i >= text.size()) return {0, true};
    if (!IsContinuation(static_cast<uint8_t>(text[position + i]))) return {0, false};
  }
  return {n, false};
}

// An unfinished sequence is not dropped: each of its bytes becomes its own one-byte cell.
void AnsiTerminal::FlushPendingUtf8() {
  for (const char c : pendingUtf8) {
    PutText(std::string_view(&c, 1));
  }
  pendingUtf8.clear();
}

// Returns how many bytes of `text` it consumed. A non-continuation byte flushes the pending bytes
// as separate cells and stops, so that byte is parsed normally. Reaching the needed length writes
// one cell. Running out of text leaves pendingUtf8 non-empty. Example: pending 0xE2 (needing 3)
// and text 0x82 0xAC … write one cell and return 2.
size_t AnsiTerminal::ContinuePendingUtf8(std::string_view text) {
  if (pendingUtf8.empty()) return 0;
  const size_t need = Utf8SequenceLength(static_cast<uint8_t>(pendingUtf8[0]));
  size_t used = 0;
  while (used < text.size()) {
    if (!IsContinuation(static_cast<uint8_t>(text[used]))) {
      FlushPendingUtf8();
      return used;
    }
    pendingUtf8 += text[used++];
    if (pendingUtf8.size() >= need) {
      PutText(pendingUtf8);
      pendingUtf8.clear();
      return used;
    }
  }
  return used;
}

// Bytes below 0x80, and every byte outside the ground state, go through HandleByte one at a time.
// Only a high byte in the ground state is checked as UTF-8.
void AnsiTerminal::Feed(std::string_view text) {
  size_t i = ContinuePendingUtf8(text);
  if (!pendingUtf8.empty()) {
    return;  // the text was used up while the sequence still waits for bytes
  }
  while (i < text.size()) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (parserState != ParserState::Ground || b < kFirstHighByte) {
      HandleByte(b);
      ++i;
      continue;
    }
    const Utf8Check check = CheckUtf8Sequence(text, i);
    if (check.length > 0) {
      PutText(text.substr(i, check.length));
      i += check.length;
    } else if (check.cut) {
      // A cut result means every byte after the lead was a continuation byte, so the stored tail
      // is only the unfinished sequence.
      pendingUtf8.assign(text.substr(i));
      return;
    } else {
      // An invalid high byte reaches HandleGroundByte, which prints it as a single-byte cell.
      HandleByte(b);
      ++i;
    }
  }
}

void AnsiTerminal::ResetParser() {
  parserState = ParserState::Ground;
  escapeBuffer.clear();
}

void AnsiTerminal::HandleByte(uint8_t b) {
  switch (parserState) {
    case ParserState::Ground:
      HandleGroundByte(b);
      break;
    case ParserState::Escape:
      HandleEscapeByte(b);
      break;
    case ParserState::Csi:
      HandleCsiByte(b);
      break;
    case ParserState::Osc:
    case ParserState::OscEscape:
      HandleOscByte(b);
      break;
  }
}

// Backspace and carriage return only move the cursor. Other bytes below 0x20 and DEL are ignored,
// and high bytes that get here are printed as one-byte cells.
void AnsiTerminal::HandleGroundByte(uint8_t b) {
  switch (b) {
    case kBackspace:
      if (cursorColumn > 0) --cursorColumn;
      return;
    case kTabByte:
      Tab();
      return;
    case kLineFeedByte:
      LineFeed();
      return;
    case kCarriageReturn:
      cursorColumn = 0;
      return;
    case kEscape:
      escapeBuffer.clear();
      parserState = ParserState::Escape;
      return;
    default:
      break;
  }
  if ((b >= kFirstPrintable && b < kDelete) || b >= kFirstHighByte) {
    PutText(ByteText(b));
  }
}

// The state returns to ground first, so any byte not listed ends the escape and is dropped. ESC c
// resets the screen, the pen and the cursor but leaves the saved cursor unchanged.
void AnsiTerminal::HandleEscapeByte(uint8_t b) {
  parserState = ParserState::Ground;
  switch (b) {
    case '7':
      SaveCursor();
      break;
    case '8':
      RestoreCursor();
      break;
    case '[':
      escapeBuffer.clear();
      parserState = ParserState::Csi;
      break;
    case ']':
      escapeBuffer.clear();
      parserState = ParserState::Osc;
      break;
    case 'c':
      ClearScreen();
      pen = Style{};
      cursorRow = 0;
      cursorColumn = 0;
      break;
    default:
      break;
  }
}

void AnsiTerminal::HandleCsiByte(uint8_t b) {
  if (b >= kFirstCsiFinal && b <= kLastCsiFinal) {
    // The parameters are moved out before ResetParser, which clears escapeBuffer.
    const std::string params = std::move(escapeBuffer);
    ResetParser();
    HandleCsiSequence(b, params);
    return;
  }
  // Once kMaxEscapeBytes are buffered, a further parameter byte also abandons the sequence and is
  // printed.
  if (b >= kFirstCsiParam && b <= kLastCsiParam && escapeBuffer.size() < kMaxEscapeBytes) {
    escapeBuffer += static_cast<char>(b);
    return;
  }
  // Anything else abandons the sequence and is read as ordinary text.
  ResetParser();
  HandleGroundByte(b);
}

// The content of an OSC string is discarded. The string ends on BEL, or on ESC plus whatever byte
// follows it, and that following byte is also consumed.
void AnsiTerminal::HandleOscByte(uint8_t b) {
  if (parserState == ParserState::OscEscape) {
    parserState = ParserState::Ground;
  } else if (b == kBell) {
    parserState = ParserState::Ground;
  } else if (b == kEscape) {
    parserState = ParserState::OscEscape;
  }
}

// Private markers at the front are skipped. Any non-digit separates fields, and an empty field
// gives 0. Example: "?1;;5" yields {1, 0, 5}, and an empty text yields no parameters. Digits stop
// adding once the value reaches kCsiParamGrowthLimit, so the value cannot keep growing.
std::vector<int32_t> AnsiTerminal::ParseCsiParams(std::string_view text) {
  while (!text.empty() && (text.front() == '>' || text.front() == '?' || text.front() == '!')) {
    text.remove_prefix(1);
  }
  std::vector<int32_t> params;
  if (text.empty()) return params;
  int32_t value = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      if (value < kCsiParamGrowthLimit) value = value * 10 + (c - '0');
    } else {
      params.push_back(value);
      value = 0;
    }
  }
  params.push_back(value);
  return params;
}

// A parameter of 0 counts as absent, so both give the fallback.
int32_t AnsiTerminal::CsiParam(const std::vector<int32_t>& params, size_t index, int32_t fallback) {
  if (index < params.size() && params[index] != 0) return params[index];
  return fallback;
}

void AnsiTerminal::HandleCsiSequence(uint8_t finalByte, std::string_view text) {
  const std::vector<int32_t> params = ParseCsiParams(text);
  // Because n is at least 1, minusOne turns a 1-based parameter into a 0-based position.
  const int32_t n = CsiParam(params, 0, 1);  // at least 1
  const auto minusOne = static_cast<uint64_t>(n - 1);
  switch (finalByte) {
    case 'A':
      MoveRows(-n);
      break;
    case 'B':
      MoveRows(n);
      break;
    case 'C':
      MoveColumns(n);
      break;
    case 'D':
      MoveColumns(-n);
      break;
    case 'E':
      MoveRows(n);
      cursorColumn = 0;
      break;
    case 'F':
      MoveRows(-n);
      cursorColumn = 0;
      break;
    case 'G':
      cursorColumn = std::min(minusOne, kLastColumn);
      break;
    case 'H':
    case 'f':
      // Without parameters the cursor goes home. Otherwise the row and column default to 1 each,
      // and SetCursorPosition clamps them. Example: "5;10H" moves the cursor to row 4, column 9.
      if (params.empty()) {
        SetCursorPosition(0, 0);
      } else {
        const int32_t column = CsiParam(params, 1, 1);
        SetCursorPosition(minusOne, static_cast<uint64_t>(column - 1));
      }
      break;
    case 'J':
      EraseInDisplay(CsiParam(params, 0, 0));
      break;
    case 'K':
      // Both an absent parameter and 0 give mode 0.
      EraseInLine(params.empty() ? 0 : params[0]);
      break;
    case 'd':
      SetRow(minusOne);
      break;
    case 'm':
      ApplySgr(params);
      break;
    case 's':
      SaveCursor();
      break;
    case 'u':
      RestoreCursor();
      break;
    default:
      break;
  }
}

// `index` points at the 38 or 48. "5;n" needs index + 2 to exist and "2;r;g;b" needs index + 4. On
// success `index` moves to the last value used, so the caller's ++i reads the next code. Example:
// {38, 5, 196, 1} sets indexed 196, leaves index at 2, and code 1 then sets bold. On failure
// `index` is unchanged, and the following values are read as codes.
bool AnsiTerminal::ParseExtendedColor(const std::vector<int32_t>& params, size_t& index,
                                      Color& color) {
  const size_t count = params.size();
  if (index + 2 >= count) return false;
  if (params[index + 1] == 5) {
    color = Color::MakeIndexed(params[index + 2]);
    index += 2;
    return true;
  }
  if (params[index + 1] == 2 && index + 4 < count) {
    color = Color::MakeRgb(params[index + 2], params[index + 3], params[index + 4]);
    index += 4;
    return true;
  }
  return false;
}

void AnsiTerminal::ApplySgr(const std::vector<int32_t>& params) {
  // An empty list comes from "ESC[m" and resets the pen, the same as code 0.
  if (params.empty()) {
    pen = Style{};
    return;
  }
  for (size_t i = 0; i < params.size(); ++i) {
    const int32_t code = params[i];
    auto basic = [code](int32_t base) { return code >= base && code < base + kBasicColors; };
    // The four basic color ranges are tested before the single codes. Codes that match nothing are
    // ignored.
    if (basic(kSgrForeground)) {
      pen.foreground = Color::MakeBasic(code - kSgrForeground, false);
    } else if (basic(kSgrBackground)) {
      pen.background = Color::MakeBasic(code - kSgrBackground, false);
    } else if (basic(kSgrBrightForeground)) {
      pen.foreground = Color::MakeBasic(code - kSgrBrightForeground, true);
    } else if (basic(kSgrBrightBackground)) {
      pen.background = Color::MakeBasic(code - kSgrBrightBackground, true);
    } else {
      switch (code) {
        case 0:
          pen = Style{};
          break;
        case 1:
          pen.bold = true;
          break;
        case 3:
          pen.italic = true;
          break;
        case 4:
          pen.underline = true;
          break;
        case 7:
          pen.reverse = true;
          break;
        case 22:
          pen.bold = false;
          break;
        case 23:
          pen.italic = false;
          break;
        case 24:
          pen.underline = false;
          break;
        case 27:
          pen.reverse = false;
          break;
        case 39:
          pen.foreground = Color{};
          break;
        case 49:
          pen.background = Color{};
          break;
        case 38:
        case 48: {
          Color color;
          if (ParseExtendedColor(params, i, color)) {
            (code == 38 ? pen.foreground : pen.background) = color;
          }
          break;
        }
        default:
          break;
      }
    }
  }
}

}  // namespace pyx
