// The process entry of the windowed program.
#include "shell.hpp"

int main() {
  return ambrell::client_main();
}
