/* Embeds Python, runs one script, finalises the interpreter and starts it
 * again, as many times as asked:  restart SCRIPT ROUNDS.  A script failure
 * ends the program with status 2; a crash shows as a signal. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s SCRIPT ROUNDS\n", argv[0]);
        return 64;
    }
    int rounds = atoi(argv[2]);
    for (int round = 0; round < rounds; ++round) {
        FILE* script = fopen(argv[1], "r");
        if (!script) {
            perror(argv[1]);
            return 66;
        }
        Py_Initialize();
        int failed = PyRun_SimpleFileExFlags(script, argv[1], 1, NULL);
        if (Py_FinalizeEx() < 0 || failed) return 2;
    }
    return 0;
}
