/*
 * Program entry: passes the arguments to KvEncodeMain and exits with its status.
 */
#include "cli/kvencode.h"

int main(int argc, char** argv) { return KvEncodeMain(argc, argv); }
