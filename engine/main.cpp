// ZT32: the disk imaging engine.
//
// The engine's start-up (catalogue, console, command line, passes) is built on
// the shell library; until it is in place the program only reports that it
// cannot run yet.
#include <cstdio>

int main(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    std::fputs("ZT32: the engine start-up is not built yet.\n", stderr);
    return 255;
}
