// Display text from the robot program: fed in two fragments at a cut chosen by the input, then
// rendered and rebuilt on a fresh terminal, which must render the same text. The screen stays
// within 2000 x 4096 positions whatever the input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pyx/simserver/AnsiTerminal.h"

namespace {

// Every input byte writes at most a few cells, except an erase to the line start, which writes
// up to a whole row of 4096. This cap keeps the worst input (about 150 such rows, rebuilt once
// more from the render) to a few hundred megabytes and about a second under the sanitizers.
constexpr size_t kMaxInput = 1024;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

void CheckBounds(const pyx::AnsiTerminal& terminal) {
  using T = pyx::AnsiTerminal;
  Check(!terminal.rows.empty() && terminal.rows.size() <= T::kMaxRows);
  Check(terminal.cursorRow <= T::kLastRow && terminal.cursorColumn <= T::kLastColumn);
  Check(terminal.savedRow <= T::kLastRow && terminal.savedColumn <= T::kLastColumn);
  Check(terminal.escapeBuffer.size() <= T::kMaxEscapeBytes);
  Check(terminal.pendingUtf8.size() < 4);
  for (const auto& row : terminal.rows) {
    if (row.empty()) continue;
    Check(row.begin()->first >= 0);
    Check(row.rbegin()->first <= static_cast<int64_t>(T::kLastColumn));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = text.empty() ? 0 : data[0] % (text.size() + 1);

  const auto terminal = pyx::AnsiTerminal::Create();
  terminal->Feed(text.substr(0, cut));
  CheckBounds(*terminal);
  terminal->Feed(text.substr(cut));
  CheckBounds(*terminal);
  const std::string rendered = terminal->Render();

  const auto rebuilt = pyx::AnsiTerminal::Create();
  rebuilt->Feed(rendered);
  CheckBounds(*rebuilt);
  Check(rebuilt->Render() == rendered);
  return 0;
}
