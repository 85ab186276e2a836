// Process entry of the zelvan executable: hands the command line to Zv_Main.
#include "zelvan.h"

#include <cstdio>

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::fputs("zelvan: the run time is not built yet\n", stderr);
    return 2;
}
