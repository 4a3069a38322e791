#include <string>
#include <vector>

#include "platform/platform.h"
#include "service/startup.h"

int main(int argc, char** argv) {
  tavix::platform::initConsole();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tavix::runMain("tavix-updater", args);
}
