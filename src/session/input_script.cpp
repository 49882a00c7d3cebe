#include "session/input_script.h"

#include <cerrno>
#include <cstdlib>
#include <istream>
#include <sstream>

namespace zelmorvant {
namespace {

constexpr std::uint32_t kHighestMask = 0x7FFF;

bool convertWhole(const std::string& token, int base, std::uint64_t& out) {
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(token.c_str(), &end, base);
  if (errno == ERANGE || end != token.c_str() + token.size()) return false;
  out = value;
  return true;
}

}  // namespace

bool readInputScript(std::istream& stream, std::vector<InputEvent>& events, std::string& error) {
  events.clear();
  error.clear();
  std::string line;
  std::uint64_t lineNumber = 0;
  bool haveEvent = false;
  while (std::getline(stream, line)) {
    ++lineNumber;
    if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);

    std::istringstream fields(line);
    std::string stepText, maskText, extra;
    if (!(fields >> stepText)) continue;

    std::uint64_t step = 0, mask = 0;
    const bool valid = (fields >> maskText) && !(fields >> extra) && stepText[0] != '-' && maskText[0] != '-' &&
                       convertWhole(stepText, 10, step) && convertWhole(maskText, 16, mask) &&
                       mask <= kHighestMask && (!haveEvent || step > events.back().step);
    if (!valid) {
      events.clear();
      error = "Invalid input event at line " + std::to_string(lineNumber);
      return false;
    }
    events.push_back({step, static_cast<std::uint32_t>(mask)});
    haveEvent = true;
  }
  return true;
}

}  // namespace zelmorvant
