/*
 * Runs the application and reports success once it returns.
 */
#include "app/run.hpp"

int main() {
  vessaro::app::run();
  return 0;
}
