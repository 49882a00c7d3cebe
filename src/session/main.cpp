#include <cstdio>

#include "session/version.h"

int main(int argc, char** argv) {
  std::printf("Zelmorvant %s\n", zelmorvant::versionString());
  return 0;
}
