/*
 * Passes the command line unchanged to tavit_main, whose result becomes the exit status.
 */
#include "frontend/entry.h"

int main(int argc, char** argv)
{
    return tavit_main(argc, argv);
}
