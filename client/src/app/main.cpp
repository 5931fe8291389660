// The process entry of the windowed program.
#include "app/window.hpp"

int main() {
  return ambrell::client_main();
}
