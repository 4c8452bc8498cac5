// ccwrap entry: ccwrap <gcc arguments...>. Exits with gcc's status, 1 without arguments, and
// 255 (the failed start's -1 as an exit status) when gcc cannot be started.
#include "ccwrap/ccwrap.hpp"

#include <iostream>

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return pelidor::ccwrap::run(args, std::cout);
}
