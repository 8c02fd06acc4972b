// The program with short time limits for the SMTP client, so that tests of silent servers
// take a second instead of half a minute. Built for the tests only. The wait for another
// request's check of a domain stays shorter than a reply may take, as in the real program.
#include "app/mervale.h"

int main(int argc, char** argv) {
    Mervale::time_limits limits;
    limits.connect_ms = 1000;
    limits.reply_ms = 1000;
    limits.domain_wait_ms = 300;
    Mervale application(limits);
    return application.run(argc, argv);
}
