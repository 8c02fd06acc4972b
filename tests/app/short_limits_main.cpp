// The program with short time limits for the SMTP client, so that tests of silent servers
// take a second instead of half a minute. Built for the tests only.
#include "app/mervale.h"

int main(int argc, char** argv) {
    Mervale::time_limits limits;
    limits.connect_ms = 1000;
    limits.reply_ms = 1000;
    Mervale application(limits);
    return application.run(argc, argv);
}
