/*
 * Runs one verifier and exits with the status run() returns.
 */
#include "app/mervale.h"

int main(int argc, char** argv) {
    Mervale application;
    return application.run(argc, argv);
}
