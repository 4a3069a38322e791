/*
 * Prepares the console, then passes the arguments to runMain and returns its result.
 */
#include <string>
#include <vector>

#include "platform/platform.h"
#include "service/startup.h"

int main(int argc, char** argv) {
  tavix::platform::initConsole();
  return tavix::runMain("tavix-updater", tavix::platform::commandLineArguments(argc, argv));
}
