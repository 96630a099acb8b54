#include "app/lifecycle.hpp"
#include "app/run.hpp"

int main(int argc, char** argv) {
  // The process ends here without running static destructors: runtime threads may still be
  // finishing their work, and everything the program keeps is already on disk.
  quarvo::app::exit_now(quarvo::app::run(argc, argv));
}
