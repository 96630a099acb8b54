#include "app/run.hpp"

int main(int argc, char** argv) { return quarvo::app::run(argc, argv); }
