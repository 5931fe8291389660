// The process entry of the windowed program.
#include "app/client_core.hpp"
#include "app/window.hpp"

int main() {
  return ambrell::client_main(ambrell::client_core());
}
