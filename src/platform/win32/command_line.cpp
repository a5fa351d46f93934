#include "platform/win32/command_line.hpp"

#include "platform/win32/utf.hpp"

namespace vemra::platform::win32 {
namespace {

// The program's name is parsed by other rules than the arguments: a quoted
// name runs to the next quote with no escapes, and a path cannot hold one.
void append_program(std::wstring& line, const std::wstring& program) {
  if (!program.empty() && program.find_first_of(L" \t") == std::wstring::npos) {
    line += program;
    return;
  }
  line += L'"';
  line += program;
  line += L'"';
}

// Backslashes are literal except before a quote, where each pair gives one
// backslash and an odd one escapes the quote.
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  // Doubled, so the closing quote is not escaped by them.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

}  // namespace

std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring line;
  append_program(line, widen(argv.at(0)));
  for (std::size_t i = 1; i < argv.size(); ++i) {
    line += L' ';
    append_argument(line, widen(argv[i]));
  }
  return line;
}

}  // namespace vemra::platform::win32
