/*
 * Passes the command line on and returns runPalimo()'s result as exit code.
 */
#include "router/app_entry.h"

int main(int argc, char *argv[])
{
    return runPalimo(argc, argv);
}
