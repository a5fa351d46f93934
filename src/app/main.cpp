// The connector's entry point. It takes no command-line arguments.
#include "app/main.hpp"

int main() { vemra::run_connector(); }
