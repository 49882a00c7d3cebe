#include "session/entry.h"

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "session/cart_parser.h"
#include "session/session_options.h"

namespace zelmorvant {
namespace {

// The emulator runs ahead of the desktop when the system lets it; an ordinary
// user may not raise its priority, and that is fine.
void raisePriority() { (void)setpriority(PRIO_PROCESS, 0, -5); }

bool readWholeFile(const std::string& path, std::vector<std::uint8_t>& bytes) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

}  // namespace

int runEmulatorRole(const std::vector<std::string>& args) {
  raisePriority();
  printBanner(std::cout);

  SessionOptions options;
  std::string error;
  if (!parseSessionOptions({args.begin() + 1, args.end()}, options, error)) {
    std::cout.flush();
    std::cerr << error;
    return 1;
  }

  std::cout << "[Loader] Opening digiBLAST Cartridge: " << options.cartridgePath << '\n';
  std::vector<std::uint8_t> image;
  if (!readWholeFile(options.cartridgePath, image)) {
    std::cout.flush();
    std::cerr << "[Error] Failed to load cartridge: " << options.cartridgePath << '\n';
    return 1;
  }
  CartParser::printInfo(CartParser::parse(image), std::cout);
  return 0;
}

}  // namespace zelmorvant
