// The program: it takes no arguments and reads none.
#include "shell/run.hpp"

int main() { return tarvo::shell::run(); }
